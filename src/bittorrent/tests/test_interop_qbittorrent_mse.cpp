// Message stream encryption against qbittorrent-nox (libtorrent 2.0) on loopback:
// 256 MiB downloaded from and seeded to a qBittorrent that takes only encrypted
// peers, by an engine session that encrypts what it dials and refuses plain
// peers, each copy compared byte for byte. Encrypted seeding to libtorrent is
// where a request queue kept exactly to our advertised limit showed: over RC4
// the answered blocks were counted late and the peer was dropped every 32 MiB.
#include <cstdlib>

#include <gtest/gtest.h>

#include "bittorrent/mse.hpp"
#include "bittorrent/torrent_create.hpp"
#include "qbittorrent_peer.hpp"
#include "support/engine_peers.hpp"
#include "support/programs.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/session/session.hpp"
#include "swarmkeep/torrent_handle.hpp"

namespace {

namespace fs = std::filesystem;
namespace ss = swarmkeep::session;
namespace tc = bittorrent::torrent_create;
using bittorrent::testing::Engines;
using bittorrent::testing::finished;
using bittorrent::testing::loopback;
using bittorrent::testing::TempDir;
using fw_test::QbittorrentOptions;
using fw_test::QbittorrentPeer;
using fw_test::QbittorrentTorrent;
using namespace std::chrono_literals;

// FW_TEST_LOG (a filter such as "debug") shows the engine's log on the console.
[[maybe_unused]] const bool g_log_installed = [] {
    if (const char* text = std::getenv("FW_TEST_LOG")) {
        if (auto filter = swarmkeep::log::Filter::parse(text)) {
            return swarmkeep::log::install(*filter, {.console = true});
        }
    }
    return false;
}();

constexpr std::uint64_t k_mib = 1u << 20;
// Generous for a loaded machine running the sanitizer build; a transfer that
// moves no byte for a minute has stopped for good.
constexpr auto transfer_bound = std::chrono::seconds(400);
constexpr auto stall_bound = std::chrono::seconds(60);

// Encrypts what it dials and serves encrypted peers only, over TCP.
ss::SessionOptions encrypting_options() {
    auto o = bittorrent::testing::loopback_session_options();
    o.ipv4_only = true;
    o.disable_trackers = true;
    o.outgoing_stream_transform = std::make_shared<bittorrent::mse::MseTransform>();
    o.incoming_stream_transform = std::make_shared<bittorrent::mse::IncomingMseTransform>(true);
    return o;
}

class QbittorrentMse : public testing::Test {
protected:
    void SetUp() override {
        if (!QbittorrentPeer::installed()) {
            GTEST_SKIP() << "qbittorrent-nox is not installed";
        }
        std::string why;
        qbt = QbittorrentPeer::start(
            {.protocol = QbittorrentOptions::Protocol::tcp, .encryption = QbittorrentOptions::Encryption::required},
            why);
        ASSERT_TRUE(qbt) << why;
    }
    void TearDown() override { qbt.reset(); }

    // 256 MiB in two files below folder/payload, pieces of 1 MiB, and its .torrent.
    void make_payload(const fs::path& folder) {
        ASSERT_TRUE(fw_test::write_pseudo_random_file(folder / "payload" / "whole.bin", 250 * k_mib, 61));
        ASSERT_TRUE(fw_test::write_pseudo_random_file(folder / "payload" / "tail" / "rest.bin", 6 * k_mib, 62));
        tc::TorrentCreateOptions create;
        create.source = folder / "payload";
        create.piece_size = 1u << 20;
        create.created_by = "test";
        auto bytes = tc::create(create);
        ASSERT_TRUE(bytes) << bytes.error().chain();
        torrent_bytes = std::make_shared<const swarmkeep_bencode::ByteBuffer>(std::move(*bytes));
        torrent_file = dir.path() / "payload.torrent";
        ASSERT_TRUE(tc::write_torrent_file(torrent_file, *torrent_bytes));
    }
    swarmkeep::TorrentHandle add(ss::Session& session, const fs::path& folder, bool have_data) {
        return engines.add(session, ss::AddTorrentFileBytes{torrent_bytes}, folder, have_data,
                           {loopback(qbt->peer_port())});
    }

    TempDir dir;
    fs::path qbt_data = dir.path() / "qbt";
    Engines engines{dir.path() / "sessions"};
    std::shared_ptr<const swarmkeep_bencode::ByteBuffer> torrent_bytes;
    fs::path torrent_file;
    std::unique_ptr<QbittorrentPeer> qbt;
};

TEST_F(QbittorrentMse, DownloadsAQuarterGibibyteFromAPeerThatRequiresEncryption) {
    make_payload(qbt_data);
    auto hash = qbt->add_torrent(torrent_file, qbt_data);
    ASSERT_TRUE(hash) << hash.error();
    ASSERT_TRUE(qbt->wait_for(
        *hash, [](const QbittorrentTorrent& t) { return t.complete(); }, 120s))
        << qbt->diagnostics(*hash);

    auto session = engines.start(encrypting_options());
    ASSERT_TRUE(session);
    auto t = add(*session, dir.path() / "leech", false);
    ASSERT_TRUE(t);
    const auto received = [&] {
        const auto live = t.live();
        return live ? live->have_bytes : 0;
    };
    ASSERT_TRUE(fw_test::wait_while_progressing([&] { return finished(t); }, received, stall_bound, transfer_bound))
        << "received " << received() << " bytes\n"
        << qbt->diagnostics(*hash);
    EXPECT_EQ(fw_test::compare_trees(qbt_data / "payload", dir.path() / "leech" / "payload"), "");
}

TEST_F(QbittorrentMse, SeedsAQuarterGibibyteToAPeerThatRequiresEncryption) {
    make_payload(dir.path() / "seed");
    auto hash = qbt->add_torrent(torrent_file, qbt_data);
    ASSERT_TRUE(hash) << hash.error();
    ASSERT_TRUE(qbt->wait_for(
        *hash, [](const QbittorrentTorrent& t) { return t.downloading(); }, 60s))
        << qbt->diagnostics(*hash);

    auto session = engines.start(encrypting_options());
    ASSERT_TRUE(session);
    auto t = add(*session, dir.path() / "seed", true);
    ASSERT_TRUE(t);
    const auto row = [&] { return qbt->torrent(*hash).value_or(QbittorrentTorrent{}); };
    ASSERT_TRUE(fw_test::wait_while_progressing([&] { return row().complete(); }, [&] { return row().completed; },
                                                stall_bound, transfer_bound))
        << "sent " << (t.live() ? t.live()->uploaded_bytes : 0) << " bytes\n"
        << qbt->diagnostics(*hash);
    EXPECT_EQ(fw_test::compare_trees(dir.path() / "seed" / "payload", qbt_data / "payload"), "");
}

}  // namespace
