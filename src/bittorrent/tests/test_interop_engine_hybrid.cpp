// A hybrid (v1 and v2) torrent made by our creator, with files that do not end
// on piece boundaries so that the v1 side carries padding files: one of our
// engine sessions downloads it from another, and aria2c and webtorrent, which read
// only the v1 side, download it from us; all byte for byte.
#include <gtest/gtest.h>

#include "bittorrent/torrent_create.hpp"
#include "bittorrent/v2.hpp"
#include "bittorrent/v2_engine.hpp"
#include "bittorrent/v2_hashes.hpp"
#include "one_peer_tracker.hpp"
#include "support/engine_peers.hpp"
#include "support/programs.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "swarmkeep/hash_source.hpp"
#include "swarmkeep/session/session.hpp"
#include "swarmkeep/torrent_metadata.hpp"

namespace {

namespace fs = std::filesystem;
namespace ss = swarmkeep::session;
namespace tc = bittorrent::torrent_create;
using bittorrent::testing::Child;
using bittorrent::testing::Engines;
using bittorrent::testing::finished;
using bittorrent::testing::free_tcp_port;
using bittorrent::testing::have_program;
using bittorrent::testing::read_file;
using bittorrent::testing::read_text;
using bittorrent::testing::TempDir;
using bittorrent::testing::wait_until;
using bittorrent::testing::write_random_file;
using tracker_test::OnePeerTracker;
using namespace std::chrono_literals;

// Sizes chosen off the 32 KiB piece boundaries, with a file smaller than a piece
// and one of a single byte.
const std::vector<std::pair<std::string, std::size_t>> k_files = {
    {"alpha.bin", 300001}, {"nested/beta.bin", 1}, {"nested/gamma.bin", 20000}, {"zeta.bin", 500000}};

class HybridTransfer : public testing::Test {
protected:
    void SetUp() override {
        std::uint64_t seed = 31;
        for (const auto& [name, size] : k_files) {
            write_random_file(dir.path() / "seed" / "payload" / name, size, seed++);
        }
        tc::TorrentCreateOptions create;
        create.source = dir.path() / "seed" / "payload";
        create.piece_size = 32768;
        create.version = tc::TorrentVersion::Hybrid;
        auto bytes = tc::create(create);
        ASSERT_TRUE(bytes) << bytes.error().chain();
        torrent_bytes = std::make_shared<const swarmkeep_bencode::ByteBuffer>(std::move(*bytes));
        torrent_file = dir.path() / "payload.torrent";
        ASSERT_TRUE(tc::write_torrent_file(torrent_file, *torrent_bytes));

        // Both sides of the file are there: the v1 one pads, the v2 one names the same hash.
        const auto v1 = swarmkeep_bencode::parse_torrent(*torrent_bytes);
        ASSERT_TRUE(v1) << v1.error().chain();
        ASSERT_TRUE(v1->info_hash_v2);
        std::size_t padding = 0;
        for (const auto& f : v1->info.files) {
            padding += f.attributes.padding ? 1 : 0;
        }
        EXPECT_EQ(padding, k_files.size() - 1);
        const auto v2 = bittorrent::v2::parse_torrent_v2(*torrent_bytes);
        ASSERT_TRUE(v2) << v2.error().chain();
        ASSERT_TRUE(v2->has_value());
        EXPECT_EQ((*v2)->info.info_hash_v2, *v1->info_hash_v2);
        v1_hash = v1->info_hash.to_hex();
    }

    ss::AddSource source() const { return ss::AddTorrentFileBytes{torrent_bytes}; }

    swarmkeep::TorrentHandle seed(ss::Session& session) {
        auto t = engines.add(session, source(), dir.path() / "seed", true);
        EXPECT_TRUE(t && wait_until([&] { return finished(t); }, 30s));
        return t;
    }

    void expect_payload_in(const fs::path& folder) {
        for (const auto& [name, size] : k_files) {
            EXPECT_EQ(read_file(folder / "payload" / name), read_file(dir.path() / "seed" / "payload" / name)) << name;
        }
    }

    TempDir dir;
    Engines engines{dir.path() / "downloads"};
    std::shared_ptr<const swarmkeep_bencode::ByteBuffer> torrent_bytes;
    fs::path torrent_file;
    std::string v1_hash;
};

TEST_F(HybridTransfer, OneOfOurEnginesDownloadsItFromAnother) {
    // The size shown is the files' bytes: the v1 side's padding is no data.
    std::uint64_t real_bytes = 0;
    for (const auto& [name, size] : k_files) {
        real_bytes += size;
    }
    auto seeder = engines.start(bittorrent::testing::loopback_session_options());
    ASSERT_TRUE(seeder);
    const auto seeding = seed(*seeder);
    ASSERT_TRUE(seeding);
    EXPECT_EQ(seeding.stats().total_bytes, real_bytes);
    EXPECT_EQ(seeding.stats().progress_bytes, real_bytes);
    auto leecher = engines.start(bittorrent::testing::loopback_session_options());
    ASSERT_TRUE(leecher);
    auto t = engines.add(*leecher, source(), dir.path() / "leech", false, {*seeder->listen_addr()});
    ASSERT_TRUE(t);
    EXPECT_EQ(t.stats().total_bytes, real_bytes);
    ASSERT_TRUE(wait_until([&] { return finished(t); }, 60s));
    const auto done = t.stats();
    EXPECT_EQ(done.total_bytes, real_bytes);
    EXPECT_EQ(done.progress_bytes, done.total_bytes);
    EXPECT_EQ(t.progress().total_bytes, real_bytes);
    EXPECT_EQ(t.progress().progress_bytes, real_bytes);
    expect_payload_in(dir.path() / "leech");
    // Padding is alignment only: none of it reaches the disk as data of a file.
    std::size_t files_on_disk = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir.path() / "leech")) {
        files_on_disk += e.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(files_on_disk, k_files.size());
}

// Which hash each of two engines knows the torrent by: a peer may name a hybrid
// torrent by either, and either side may answer with the other (an engine known
// by the v2 hash moves a v2-capable peer that named the v1 one to v2).
struct KnownBy {
    const char* name;
    bool seeder_by_v2;
    bool leecher_by_v2;
};

class HybridHandshake : public HybridTransfer, public testing::WithParamInterface<KnownBy> {
protected:
    // Added from the .torrent as the service adds it (hash answers, the v2 bit in
    // handshakes), known by the first 20 bytes of its v2 hash when by_v2.
    swarmkeep::TorrentHandle add_known_by(ss::Session& session, const fs::path& folder, bool have_data, bool by_v2,
                                          std::vector<swarmkeep_dualstack_sockets::SocketAddr> peers = {}) {
        ss::AddParams params;
        params.output_folder = folder.string();
        params.append_default_sub_folder = true;
        params.allow_overwrite = have_data;
        if (!peers.empty()) {
            params.initial_peers = std::move(peers);
        }
        auto prepared = bittorrent::v2::prepare_torrent_add(*torrent_bytes, params);
        EXPECT_TRUE(prepared) << prepared.error().chain();
        if (!prepared) {
            return {};
        }
        if (by_v2) {
            const auto v1 = swarmkeep_bencode::parse_torrent(*torrent_bytes).value();
            params.info_hash_override = *swarmkeep_bencode::Id20::from_bytes(v1.info_hash_v2->bytes().first(20));
        }
        auto added = swarmkeep::runtime::block_on(engines.runtime(), session.add_torrent(*prepared, params));
        EXPECT_TRUE(added) << added.error().chain();
        if (!added || !std::holds_alternative<ss::AddedTorrent>(*added)) {
            return {};
        }
        return std::get<ss::AddedTorrent>(*added).handle;
    }
};

TEST_P(HybridHandshake, DownloadsWhicheverHashEachSideAnswersWith) {
    auto seeder = engines.start(bittorrent::testing::loopback_session_options());
    ASSERT_TRUE(seeder);
    auto seeding = add_known_by(*seeder, dir.path() / "seed", true, GetParam().seeder_by_v2);
    ASSERT_TRUE(seeding);
    ASSERT_TRUE(wait_until([&] { return finished(seeding); }, 30s));
    auto leecher = engines.start(bittorrent::testing::loopback_session_options());
    ASSERT_TRUE(leecher);
    auto t = add_known_by(*leecher, dir.path() / "leech", false, GetParam().leecher_by_v2, {*seeder->listen_addr()});
    ASSERT_TRUE(t);
    ASSERT_TRUE(wait_until([&] { return finished(t); }, 60s));
    expect_payload_in(dir.path() / "leech");
}

INSTANTIATE_TEST_SUITE_P(Hashes, HybridHandshake,
                         testing::Values(KnownBy{"SeederAnswersWithV2", true, false},
                                         KnownBy{"LeecherAsksWithV2", false, true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(HybridTransfer, Aria2DownloadsItsV1SideFromUs) {
    if (!have_program("aria2c")) {
        GTEST_SKIP() << "aria2c is not installed";
    }
    // aria2c 1.36 drops empty dictionary keys when it reads a .torrent, and every
    // file of a BEP 52 "file tree" sits under one, so it files such a torrent under
    // a wrong info hash, even when handed the info dictionary by magnet link.
    const auto shown = bittorrent::testing::run_program({"aria2c", "-S", torrent_file.string()}).output;
    if (shown.find("Info Hash: " + v1_hash) == std::string::npos) {
        GTEST_SKIP() << "this aria2c gets the info hash of a hybrid torrent wrong:\n" << shown.substr(0, 400);
    }
    auto seeder = engines.start(bittorrent::testing::loopback_session_options());
    ASSERT_TRUE(seeder);
    auto t = seed(*seeder);
    ASSERT_TRUE(t);
    OnePeerTracker tracker(seeder->listen_addr()->port());
    Child leecher;
    const auto log = dir.path() / "aria2c.log";
    auto argv = bittorrent::testing::aria2_args(dir.path() / "leech", free_tcp_port());
    argv.insert(argv.end(), {"--bt-tracker=" + tracker.url(), "--seed-time=0", torrent_file.string()});
    ASSERT_TRUE(leecher.start(argv, log));
    ASSERT_TRUE(wait_until([&] { return !leecher.running(); }, 90s)) << read_text(log);
    expect_payload_in(dir.path() / "leech");
    EXPECT_GT(t.live()->uploaded_bytes, 0u);
}

TEST_F(HybridTransfer, WebtorrentDownloadsItsV1SideFromUs) {
    const fs::path interop = BITTORRENT_INTEROP_DIR;
    ASSERT_TRUE(fs::exists(interop / "node_modules" / "webtorrent")) << "webtorrent is missing: run scripts/deps";
    auto seeder = engines.start(bittorrent::testing::loopback_session_options());
    ASSERT_TRUE(seeder);
    auto t = seed(*seeder);
    ASSERT_TRUE(t);
    Child leecher;
    const auto log = dir.path() / "webtorrent.log";
    const auto peer = "127.0.0.1:" + std::to_string(seeder->listen_addr()->port());
    ASSERT_TRUE(leecher.start(
        {"node", (interop / "leech.js").string(), torrent_file.string(), peer, (dir.path() / "leech").string()}, log));
    ASSERT_TRUE(wait_until([&] { return !leecher.running(); }, 90s)) << read_text(log);
    const auto output = read_text(log);
    // The same info hash as ours: it read the hybrid's v1 side as we wrote it.
    EXPECT_NE(output.find("info hash " + v1_hash), std::string::npos) << output;
    EXPECT_NE(output.find("done "), std::string::npos) << output;
    expect_payload_in(dir.path() / "leech");
    EXPECT_GT(t.live()->uploaded_bytes, 0u);
}

TEST_F(HybridTransfer, ARestoredTorrentStillAnswersV2HashRequests) {
    auto options = [&](bool hook) {
        auto o = bittorrent::testing::loopback_session_options();
        o.persistence = ss::SessionPersistenceConfig{dir.path() / "session"};
        if (hook) {
            o.restore_hook = [](const swarmkeep_bencode::Id20&, const swarmkeep_bencode::ByteBuffer& bytes,
                                ss::AddParams& params) { bittorrent::v2::restore_torrent_hooks(bytes, params); };
        }
        return o;
    };
    // The answers a torrent gives when added with its v2 metadata.
    const auto meta = bittorrent::v2::parse_torrent_v2(*torrent_bytes);
    ASSERT_TRUE(meta && meta->has_value());
    const auto fresh = bittorrent::v2::V2Hashes::from_meta(**meta);
    ASSERT_FALSE(fresh.files.empty());
    const auto& [root, layer] = *fresh.files.begin();
    swarmkeep::HashRequestFields request;
    request.pieces_root = root.array();
    request.base_layer = layer.piece_layer();
    request.index = 0;
    request.length = 2;
    request.proof_layers = 1;
    const auto expected = fresh.hashes(request);
    ASSERT_TRUE(expected);

    auto first = engines.start(options(true));
    ASSERT_TRUE(first);
    ss::AddParams params;
    params.output_folder = (dir.path() / "seed").string();
    params.append_default_sub_folder = true;
    params.allow_overwrite = true;
    auto prepared = bittorrent::v2::prepare_torrent_add(*torrent_bytes, params);
    ASSERT_TRUE(prepared) << prepared.error().chain();
    auto added = swarmkeep::runtime::block_on(engines.runtime(), first->add_torrent(*prepared, params));
    ASSERT_TRUE(added && std::holds_alternative<ss::AddedTorrent>(*added));
    const auto handle = std::get<ss::AddedTorrent>(*added).handle;
    ASSERT_TRUE(wait_until([&] { return finished(handle); }, 30s));
    ASSERT_TRUE(handle.v2_hashes());
    swarmkeep::runtime::block_on(engines.runtime(), first->stop());

    const auto restored_answers = [&](bool hook) -> std::optional<std::vector<swarmkeep::Hash32>> {
        auto again = engines.start(options(hook));
        EXPECT_TRUE(again);
        if (!again) {
            return std::nullopt;
        }
        const auto torrents = again->torrents();
        EXPECT_EQ(torrents.size(), 1U);
        std::optional<std::vector<swarmkeep::Hash32>> answers;
        if (torrents.size() == 1) {
            if (const auto source = torrents.front().second.v2_hashes()) {
                answers = source->hashes(request);
                EXPECT_TRUE(answers);
            }
        }
        swarmkeep::runtime::block_on(engines.runtime(), again->stop());
        return answers;
    };
    // The store keeps no hash answers of its own; the restore hook brings them back.
    EXPECT_FALSE(restored_answers(false));
    EXPECT_EQ(restored_answers(true), expected);
}

}  // namespace
