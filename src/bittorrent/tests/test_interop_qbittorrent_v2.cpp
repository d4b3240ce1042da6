// A v2-only torrent made by our creator, seeded by one of our engine sessions to
// qbittorrent-nox (libtorrent 2.0), added there from the .torrent and from a v2
// magnet link, each copy compared byte for byte. libtorrent lays such a torrent
// out with every file padded to whole pieces, the last one too, and asks for
// blocks past the last file's end: the whole block where it ends, and when it
// ends on a block boundary every block of the padded piece. Past the ends of the
// other files it asks for whole blocks too, which our layout covers with padding.
// Files here end off the block and piece boundaries, a middle one on a block
// boundary, and in one case the last one on a block boundary. A hybrid torrent,
// whose v1 side has no padding after its last file, is asked for only up to its
// end.
#include <cstdlib>

#include <gtest/gtest.h>

#include "bittorrent/torrent_create.hpp"
#include "bittorrent/v2.hpp"
#include "bittorrent/v2_engine.hpp"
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
using bittorrent::testing::TempDir;
using bittorrent::testing::wait_until;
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

constexpr std::uint32_t k_piece = 128 * 1024;
// A transfer that moves no byte for half a minute has stopped for good (the
// fault this guards against: a leecher that stalls short of the end).
constexpr auto stall_bound = std::chrono::seconds(30);
constexpr auto transfer_bound = std::chrono::seconds(120);

struct V2Case {
    const char* name;
    bool by_magnet;
    std::uint64_t last_file_size;
    // A hybrid torrent instead: its v1 side carries padding files between the
    // files and none after the last one.
    bool hybrid = false;
};

class QbittorrentV2 : public testing::TestWithParam<V2Case> {
protected:
    void SetUp() override {
        if (!QbittorrentPeer::installed()) {
            GTEST_SKIP() << "qbittorrent-nox is not installed";
        }
        std::string why;
        qbt = QbittorrentPeer::start({.protocol = QbittorrentOptions::Protocol::tcp}, why);
        ASSERT_TRUE(qbt) << why;
    }
    void TearDown() override { qbt.reset(); }

    // Several files in file-tree (name) order: one longer than a piece and off
    // every boundary, one ending on a block boundary, one shorter than a block,
    // and the last one.
    void make_payload(std::uint64_t last_size, bool hybrid) {
        const fs::path payload = dir.path() / "seed" / "payload";
        std::uint64_t seed = 71;
        for (const auto& [name, size] :
             std::vector<std::pair<std::string, std::uint64_t>>{{"alpha.bin", 3 * k_piece + 4321},
                                                                {"beta/block.bin", 3 * 16384},
                                                                {"beta/tiny.bin", 777},
                                                                {"zeta.bin", last_size}}) {
            ASSERT_TRUE(fw_test::write_pseudo_random_file(payload / name, size, seed++));
        }
        tc::TorrentCreateOptions create;
        create.source = payload;
        create.piece_size = k_piece;
        create.version = hybrid ? tc::TorrentVersion::Hybrid : tc::TorrentVersion::V2;
        create.created_by = "test";
        auto bytes = tc::create(create);
        ASSERT_TRUE(bytes) << bytes.error().chain();
        torrent_bytes = std::move(*bytes);
        torrent_file = dir.path() / "payload.torrent";
        ASSERT_TRUE(tc::write_torrent_file(torrent_file, torrent_bytes));
        const auto v2 = bittorrent::v2::parse_torrent_v2(torrent_bytes);
        ASSERT_TRUE(v2 && v2->has_value());
        ASSERT_EQ((*v2)->info.has_v1, hybrid);
        v2_hex = (*v2)->info.info_hash_v2.to_hex();
    }

    // Seeded as the service adds a .torrent.
    swarmkeep::TorrentHandle seed(ss::Session& session) {
        ss::AddParams params;
        params.output_folder = (dir.path() / "seed").string();
        params.append_default_sub_folder = true;
        params.allow_overwrite = true;
        auto prepared = bittorrent::v2::prepare_torrent_add(torrent_bytes, params);
        EXPECT_TRUE(prepared) << prepared.error().chain();
        if (!prepared) {
            return {};
        }
        auto added = swarmkeep::runtime::block_on(engines.runtime(), session.add_torrent(*prepared, params));
        EXPECT_TRUE(added) << added.error().chain();
        if (!added || !std::holds_alternative<ss::AddedTorrent>(*added)) {
            return {};
        }
        return std::get<ss::AddedTorrent>(*added).handle;
    }

    TempDir dir;
    fs::path qbt_data = dir.path() / "qbt";
    Engines engines{dir.path() / "sessions"};
    swarmkeep_bencode::ByteBuffer torrent_bytes;
    fs::path torrent_file;
    std::string v2_hex;
    std::unique_ptr<QbittorrentPeer> qbt;
};

TEST_P(QbittorrentV2, DownloadsAV2TorrentFromUsCompletely) {
    make_payload(GetParam().last_file_size, GetParam().hybrid);
    // qBittorrent knows a v2 torrent, a hybrid one too, by the first 20 bytes of its v2 hash.
    const std::string id = v2_hex.substr(0, 40);
    const auto hash = GetParam().by_magnet
                          ? qbt->add_magnet("magnet:?xt=urn:btmh:1220" + v2_hex + "&dn=payload", qbt_data, id)
                          : qbt->add_torrent(torrent_file, qbt_data, id);
    ASSERT_TRUE(hash) << hash.error() << "\n"
                      << qbt->get("/api/v2/torrents/info").value_or("") << "\n"
                      << qbt->diagnostics();

    auto session = engines.start(bittorrent::testing::loopback_session_options());
    ASSERT_TRUE(session);
    auto t = seed(*session);
    ASSERT_TRUE(t);
    ASSERT_TRUE(wait_until([&] { return finished(t); }, 60s));
    // qBittorrent dials us, and dials again whenever it drops the connection.
    const auto told = qbt->add_peers(*hash, {"127.0.0.1:" + std::to_string(session->listen_addr()->port())});
    ASSERT_TRUE(told) << told.error();

    const auto row = [&] { return qbt->torrent(*hash).value_or(QbittorrentTorrent{}); };
    ASSERT_TRUE(fw_test::wait_while_progressing([&] { return row().complete(); }, [&] { return row().completed; },
                                                stall_bound, transfer_bound))
        << "sent " << (t.live() ? t.live()->uploaded_bytes : 0) << " bytes\n"
        << qbt->diagnostics(*hash);
    EXPECT_EQ(fw_test::compare_trees(dir.path() / "seed" / "payload", qbt_data / "payload"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Sources, QbittorrentV2,
    testing::Values(V2Case{"FromTheTorrentFileLastFileOffTheBlocks", false, 4 * k_piece + 65536 + 12241},
                    V2Case{"FromAMagnetLastFileOffTheBlocks", true, 2 * k_piece + 9999},
                    V2Case{"FromTheTorrentFileLastFileOnABlockBoundary", false, k_piece + 3 * 16384},
                    V2Case{"HybridFromTheTorrentFileLastFileOffTheBlocks", false, 4 * k_piece + 65536 + 12241, true}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
