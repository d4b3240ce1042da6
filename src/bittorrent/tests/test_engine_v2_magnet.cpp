// A magnet link that names only the v2 info hash, resolved between two of our
// engine sessions on loopback: the seeding side serves the info dictionary under
// the truncated v2 hash and answers the piece-layer hash requests, the other side
// checks the dictionary and every answer, runs the v1 view, checks each piece
// against its Merkle root and ends with the files byte for byte.
#include <gtest/gtest.h>

#include "bittorrent/torrent_create.hpp"
#include "bittorrent/v2.hpp"
#include "bittorrent/v2_hashes.hpp"
#include "bittorrent/v2_magnet.hpp"
#include "support/engine_peers.hpp"
#include "support/programs.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/managed_torrent.hpp"
#include "swarmkeep/session/session.hpp"
#include "swarmkeep/torrent_state/live/live_state.hpp"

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
    seed_params.v2_hashes = std::make_shared<v2::V2Hashes>(v2::V2Hashes::from_meta(**meta));
    const auto seeding = added(swarmkeep::runtime::block_on(
        rt, seeder->add_torrent(
                ss::AddTorrentFileBytes{std::make_shared<const swarmkeep_bencode::ByteBuffer>(*bytes)}, seed_params)));
    ASSERT_TRUE(seeding);
    ASSERT_TRUE(wait_until([&] { return finished(seeding->handle); }, 30s));

    // The other side has nothing but the link.
    const std::string link = "magnet:?xt=urn:btmh:1220" + v2_hash.to_hex() + "&dn=payload";
    ASSERT_FALSE(v2::magnet_info_hashes(link).v1);
    auto magnet = std::make_shared<v2::V2Magnet>();
    auto leecher = engines.start(bittorrent::testing::loopback_session_options());
    ASSERT_TRUE(leecher);
    ss::AddParams leech_params;
    leech_params.output_folder = (dir.path() / "leech").string();
    leech_params.append_default_sub_folder = true;
    leech_params.initial_peers = std::vector{*seeder->listen_addr()};
    leech_params.v2_magnet_hook = magnet;
    leech_params.piece_hash_provider = std::make_shared<v2::VerifierHashProvider>(magnet);
    swarmkeep::log::Capture capture;
    const auto leeching = added(swarmkeep::runtime::block_on(
        rt, leecher->add_torrent(ss::AddUrl{v2::v1_compatible_magnet(link)}, leech_params)));
    ASSERT_TRUE(leeching);
    ASSERT_TRUE(wait_until([&] { return finished(leeching->handle); }, 60s));
    // The layers came from the seeder, answer by answer.
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::debug, "v2 magnet: planned files=3 requests=2"));
    EXPECT_EQ(leeching->handle->info_hash(), truncated);
    for (const auto& [name, size] : k_files) {
        EXPECT_EQ(read_file(dir.path() / "leech" / "payload" / name), read_file(dir.path() / "seed" / "payload" / name))
            << name;
    }
}

}  // namespace
