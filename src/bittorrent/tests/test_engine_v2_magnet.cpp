// A magnet link that names only the v2 info hash, resolved between two of our
// engine sessions on loopback: the seeding side serves the info dictionary under
// the truncated v2 hash and answers the piece-layer hash requests, the other side
// checks the dictionary and every answer, runs the v1 view, checks each piece
// against its Merkle root and ends with the files byte for byte. A v2-only
// .torrent runs the same way, under its truncated v2 hash.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>

#include "bittorrent/torrent_create.hpp"
#include "bittorrent/v2.hpp"
#include "bittorrent/v2_engine.hpp"
#include "bittorrent/v2_hashes.hpp"
#include "bittorrent/v2_magnet.hpp"
#include "support/engine_peers.hpp"
#include "support/programs.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/session/session.hpp"
#include "swarmkeep/torrent_metadata.hpp"

namespace {

namespace fs = std::filesystem;
namespace ss = swarmkeep::session;
namespace tc = bittorrent::torrent_create;
namespace v2 = bittorrent::v2;
using bittorrent::testing::Engines;
using bittorrent::testing::finished;
using bittorrent::testing::read_file;
using bittorrent::testing::TempDir;
using bittorrent::testing::wait_until;
using bittorrent::testing::write_random_file;
using namespace std::chrono_literals;

// Files of several pieces each (so that their layers must be fetched), one
// inside a single piece, none ending on a piece boundary.
const std::vector<std::pair<std::string, std::size_t>> k_files = {
    {"big.bin", 700001}, {"sub/mid.bin", 100000}, {"sub/tiny.bin", 300}};

std::shared_ptr<ss::AddedTorrent> added(swarmkeep::base::Result<ss::AddOutcome> outcome) {
    EXPECT_TRUE(outcome) << outcome.error().chain();
    if (!outcome) {
        return nullptr;
    }
    const auto* a = std::get_if<ss::AddedTorrent>(&*outcome);
    EXPECT_NE(a, nullptr);
    return a ? std::make_shared<ss::AddedTorrent>(*a) : nullptr;
}

TEST(EngineV2Magnet, AV2OnlyMagnetResolvesAndDownloadsBetweenTwoOfOurEngines) {
    TempDir dir;
    std::uint64_t seed = 71;
    for (const auto& [name, size] : k_files) {
        write_random_file(dir.path() / "seed" / "payload" / name, size, seed++);
    }
    tc::TorrentCreateOptions create;
    create.source = dir.path() / "seed" / "payload";
    create.piece_size = 32768;
    create.version = tc::TorrentVersion::Hybrid;
    auto bytes = tc::create(create);
    ASSERT_TRUE(bytes) << bytes.error().chain();
    auto meta = v2::parse_torrent_v2(*bytes);
    ASSERT_TRUE(meta && meta->has_value());
    const auto v2_hash = (*meta)->info.info_hash_v2;
    swarmkeep_bencode::Id20 truncated;
    std::memcpy(truncated.data(), v2_hash.bytes().data(), 20);

    Engines engines(dir.path() / "downloads");
    auto& rt = engines.runtime();

    // The seeding side joins the v2 swarm: known by the truncated v2 hash, serving
    // the info dictionary whose SHA-256 that is, answering hash requests.
    auto seeder = engines.start(bittorrent::testing::loopback_session_options());
    ASSERT_TRUE(seeder);
    ss::AddParams seed_params;
    seed_params.output_folder = (dir.path() / "seed").string();
    seed_params.append_default_sub_folder = true;
    seed_params.allow_overwrite = true;
    seed_params.info_hash_override = truncated;
    auto seed_source = v2::prepare_torrent_add(*bytes, seed_params);
    ASSERT_TRUE(seed_source) << seed_source.error().chain();
    ASSERT_TRUE(seed_params.v2_hashes);
    // A hybrid torrent keeps its own bytes and SHA-1 checks, and its v1 side
    // ends where its last file does.
    EXPECT_FALSE(seed_params.piece_hash_provider);
    EXPECT_FALSE(seed_params.padded_tail);
    const auto seeding = added(swarmkeep::runtime::block_on(rt, seeder->add_torrent(*seed_source, seed_params)));
    ASSERT_TRUE(seeding);
    ASSERT_TRUE(wait_until([&] { return finished(seeding->handle); }, 30s));

    // The other side has nothing but the link.
    const std::string link = "magnet:?xt=urn:btmh:1220" + v2_hash.to_hex() + "&dn=payload";
    ASSERT_FALSE(v2::magnet_info_hashes(link).v1);
    auto leecher = engines.start(bittorrent::testing::loopback_session_options());
    ASSERT_TRUE(leecher);
    ss::AddParams leech_params;
    leech_params.output_folder = (dir.path() / "leech").string();
    leech_params.append_default_sub_folder = true;
    leech_params.initial_peers = std::vector{*seeder->listen_addr()};
    swarmkeep::log::Capture capture;
    const auto leech_source = v2::prepare_magnet_add(link, leech_params);
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::info, "resolving a v2-only magnet"));
    ASSERT_TRUE(leech_params.v2_magnet_hook);
    ASSERT_TRUE(leech_params.piece_hash_provider);
    EXPECT_TRUE(leech_params.padded_tail);
    const auto leeching = added(swarmkeep::runtime::block_on(rt, leecher->add_torrent(leech_source, leech_params)));
    ASSERT_TRUE(leeching);
    ASSERT_TRUE(wait_until([&] { return finished(leeching->handle); }, 60s));
    // The layers came from the seeder, answer by answer.
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::debug, "v2 magnet: planned files=3 requests=2"));
    EXPECT_EQ(leeching->handle.info_hash(), truncated);
    for (const auto& [name, size] : k_files) {
        EXPECT_EQ(read_file(dir.path() / "leech" / "payload" / name), read_file(dir.path() / "seed" / "payload" / name))
            << name;
    }
}

TEST(EngineV2Torrent, AV2OnlyTorrentRunsUnderItsV2HashAndServesAV2MagnetToo) {
    TempDir dir;
    std::uint64_t seed = 91;
    for (const auto& [name, size] : k_files) {
        write_random_file(dir.path() / "seed" / "payload" / name, size, seed++);
    }
    tc::TorrentCreateOptions create;
    create.source = dir.path() / "seed" / "payload";
    create.piece_size = 32768;
    create.version = tc::TorrentVersion::V2;
    create.trackers = {"http://127.0.0.1:9/announce"};
    auto bytes = tc::create(create);
    ASSERT_TRUE(bytes) << bytes.error().chain();
    // The engine cannot read the file as it is: it has no "pieces".
    ASSERT_FALSE(swarmkeep_bencode::parse_torrent(*bytes));
    const auto meta = v2::parse_torrent_v2(*bytes);
    ASSERT_TRUE(meta && meta->has_value());
    const auto v2_hash = (*meta)->info.info_hash_v2;
    swarmkeep_bencode::Id20 truncated;
    std::memcpy(truncated.data(), v2_hash.bytes().data(), 20);

    Engines engines(dir.path() / "downloads");
    auto& rt = engines.runtime();
    const auto add = [&](ss::Session& session, const fs::path& folder, bool have_data,
                         std::optional<std::vector<swarmkeep_dualstack_sockets::SocketAddr>> peers) {
        ss::AddParams p;
        p.output_folder = folder.string();
        p.append_default_sub_folder = true;
        p.allow_overwrite = have_data;
        p.initial_peers = std::move(peers);
        auto source = v2::prepare_torrent_add(*bytes, p);
        EXPECT_TRUE(source) << source.error().chain();
        EXPECT_TRUE(p.piece_hash_provider);
        // Peers that pad the last file to a whole piece are served its padding.
        EXPECT_TRUE(p.padded_tail);
        EXPECT_TRUE(p.v2_hashes);
        EXPECT_EQ(p.info_hash_override, truncated);
        return source ? added(swarmkeep::runtime::block_on(rt, session.add_torrent(*source, p))) : nullptr;
    };
    auto seeder = engines.start(bittorrent::testing::loopback_session_options());
    ASSERT_TRUE(seeder);
    // The initial check passes only through the Merkle roots: the view's SHA-1s are zeros.
    const auto seeding = add(*seeder, dir.path() / "seed", true, std::nullopt);
    ASSERT_TRUE(seeding);
    ASSERT_TRUE(wait_until([&] { return finished(seeding->handle); }, 30s));
    // Known as every v2 peer knows it, with the file's trackers, and sending its own
    // info dictionary (whose SHA-256 is the v2 hash) to peers that ask for it.
    EXPECT_EQ(seeding->handle.info_hash(), truncated);
    const auto seed_meta = seeding->handle.metadata();
    ASSERT_TRUE(seed_meta);
    EXPECT_TRUE(std::ranges::equal(seed_meta->info_bytes(), (*meta)->info.info_bytes));
    // A second add of the stored form (a re-add) is the same torrent again.
    {
        ss::AddParams again;
        const auto stored = v2::prepare_torrent_add(seed_meta->torrent_bytes(), again);
        ASSERT_TRUE(stored);
        EXPECT_EQ(again.info_hash_override, truncated);
        ASSERT_TRUE(again.info_bytes_override);
        EXPECT_EQ(*again.info_bytes_override, (*meta)->info.info_bytes);
        const auto& given = *std::get<ss::AddTorrentFileBytes>(*stored).bytes;
        EXPECT_EQ(given, seed_meta->torrent_bytes());
    }

    auto leecher = engines.start(bittorrent::testing::loopback_session_options());
    ASSERT_TRUE(leecher);
    const auto leeching = add(*leecher, dir.path() / "leech", false, std::vector{*seeder->listen_addr()});
    ASSERT_TRUE(leeching);
    ASSERT_TRUE(wait_until([&] { return finished(leeching->handle); }, 60s));
    for (const auto& [name, size] : k_files) {
        EXPECT_EQ(read_file(dir.path() / "leech" / "payload" / name), read_file(dir.path() / "seed" / "payload" / name))
            << name;
    }

    // A v2 magnet resolves from the seeder: the dictionary it sends checks out.
    const std::string link = "magnet:?xt=urn:btmh:1220" + v2_hash.to_hex() + "&dn=payload";
    auto magnet_leecher = engines.start(bittorrent::testing::loopback_session_options());
    ASSERT_TRUE(magnet_leecher);
    ss::AddParams lp;
    lp.output_folder = (dir.path() / "magnet").string();
    lp.append_default_sub_folder = true;
    lp.initial_peers = std::vector{*seeder->listen_addr()};
    const auto link_source = v2::prepare_magnet_add(link, lp);
    const auto by_link = added(swarmkeep::runtime::block_on(rt, magnet_leecher->add_torrent(link_source, lp)));
    ASSERT_TRUE(by_link);
    ASSERT_TRUE(wait_until([&] { return finished(by_link->handle); }, 60s));
    EXPECT_EQ(by_link->handle.info_hash(), truncated);
    for (const auto& [name, size] : k_files) {
        EXPECT_EQ(read_file(dir.path() / "magnet" / "payload" / name),
                  read_file(dir.path() / "seed" / "payload" / name))
            << name;
    }
}

TEST(PrepareMagnetAdd, OnlyAV2OnlyLinkGetsAV2Magnet) {
    const std::string v1(40, 'a');
    const std::string v2_hex(64, 'b');
    struct Case {
        std::string link;
        bool gets_magnet;
        std::string given;
    };
    const std::vector<Case> cases{
        {"magnet:?xt=urn:btih:" + v1, false, "magnet:?xt=urn:btih:" + v1},
        // Already naming its v1 hash in lower-case hex: the engine is given it as it is.
        {"magnet:?xt=urn:btih:" + v1 + "&xt=urn:btmh:1220" + v2_hex, false,
         "magnet:?xt=urn:btih:" + v1 + "&xt=urn:btmh:1220" + v2_hex},
        {"magnet:?xt=urn:btmh:1220" + v2_hex, true, "magnet:?xt=urn:btih:" + std::string(40, 'b')},
    };
    for (const auto& c : cases) {
        ss::AddParams p;
        const auto source = v2::prepare_magnet_add(c.link, p);
        EXPECT_EQ(p.v2_magnet_hook != nullptr, c.gets_magnet) << c.link;
        EXPECT_EQ(p.piece_hash_provider != nullptr, c.gets_magnet) << c.link;
        EXPECT_EQ(p.padded_tail, c.gets_magnet) << c.link;
        ASSERT_TRUE(std::holds_alternative<ss::AddUrl>(source));
        EXPECT_EQ(std::get<ss::AddUrl>(source).text, c.given) << c.link;
    }
}

}  // namespace
