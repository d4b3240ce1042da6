// The torrent service against real peers on loopback: the summary rows of a
// download from an aria2c seeder found through opentracker, a .torrent created
// by the service and seeded to an aria2c leecher, a magnet's metadata fetched
// from an aria2c seeder without adding the torrent, a reannounce seen by the
// tracker, torrents idle since a restart that seed and download once asked for,
// a re-add that keeps a hybrid torrent's v2 side, a v2-only torrent
// that seeds under its v2 hash before and after a restart, and a v2-only magnet
// that downloads and is the same torrent after a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/core.h>

#include "bittorrent/detail/service.hpp"
#include "bittorrent/session.hpp"
#include "bittorrent/torrent_create.hpp"
#include "bittorrent/v2.hpp"
#include "bittorrent/v2_engine.hpp"
#include "core/records.hpp"
#include "core/torrent_records.hpp"
#include "one_peer_tracker.hpp"
#include "opentracker_process.hpp"
#include "qbittorrent_peer.hpp"
#include "support/engine_peers.hpp"
#include "support/programs.hpp"
#include "support/quiet_service.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "swarmkeep/session/session.hpp"
#include "swarmkeep/torrent_metadata.hpp"

namespace {

namespace bs = bittorrent::session;
namespace fs = std::filesystem;
namespace tc = bittorrent::torrent_create;
using bittorrent::testing::Child;
using bittorrent::testing::read_file;
using bittorrent::testing::read_text;
using bittorrent::testing::wait_for_row;
using bittorrent::testing::wait_until;
using namespace std::chrono_literals;

bool have_all(std::initializer_list<const char*> programs) {
    return std::ranges::all_of(programs, [](const char* p) { return bittorrent::testing::have_program(p); });
}

std::string info_hash_of(const std::vector<std::byte>& bytes) {
    auto meta = swarmkeep_bencode::parse_torrent(bytes);
    EXPECT_TRUE(meta) << meta.error().chain();
    return meta ? meta->info_hash.to_hex() : std::string();
}

class ServiceInterop : public ::testing::Test {
protected:
    void TearDown() override {
        if (service) {
            service->save_running_state();
        }
    }

    // aria2c seeding the .torrent from folder, stopped with the test.
    bool start_aria2_seeder(const fs::path& torrent, const fs::path& folder, std::uint16_t port,
                            std::vector<std::string> extra = {}) {
        auto argv = bittorrent::testing::aria2_args(folder, port);
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.insert(argv.end(), {"--seed-ratio=0", "--check-integrity=true", torrent.string()});
        aria2_log = dir.path() / "aria2c.log";
        return aria2.start(argv, aria2_log) &&
               wait_until([&] { return bittorrent::testing::accepts_connections(port); }, 60s);
    }

    // Whether the service lists the torrent as seeding within a minute.
    bool seeding(const std::string& hash) const {
        const auto row = wait_for_row(
            *service, hash, [](const bs::TorrentSummary& r) { return r.state == bs::TorrentStatus::Uploading; }, 60s);
        return row && row->state == bs::TorrentStatus::Uploading;
    }

    // Stops the service as the run loop does and starts it again on the same profile.
    void restart() {
        service->save_running_state();
        service.reset();
        service = quiet.start();
        ASSERT_TRUE(service);
    }

    bittorrent::testing::TempDir dir;
    bittorrent::testing::QuietService quiet;
    std::shared_ptr<bs::Session> service;
    Child aria2;
    fs::path aria2_log;
};

// --- summaries of a real download

TEST_F(ServiceInterop, SummaryShowsRatesEtaPeersAndTrackerTotalsWhileDownloadingAndNoneOnceComplete) {
    if (!have_all({"aria2c", "mktorrent", "opentracker"})) {
        GTEST_SKIP() << "aria2c, mktorrent or opentracker is not installed";
    }
    const fs::path seed = dir.path() / "seed";
    bittorrent::testing::write_random_file(seed / "slow.bin", 2'500'000, 11);
    // The info hash leaves the announce URL out: a first file gives the hash for
    // the tracker's whitelist, a second one names the tracker.
    const fs::path first = dir.path() / "first.torrent";
    ASSERT_EQ(bittorrent::testing::run_program({"mktorrent", "-l", "16", "-a", "http://127.0.0.1:1/announce", "-o",
                                                first.string(), (seed / "slow.bin").string()})
                  .exit_code,
              0);
    const std::string hash = info_hash_of(read_file(first));
    std::string why;
    auto tracker = tracker_test::Opentracker::start({*swarmkeep_bencode::Id20::from_hex(hash)}, why);
    ASSERT_TRUE(tracker) << why;
    const fs::path torrent = dir.path() / "slow.torrent";
    ASSERT_EQ(bittorrent::testing::run_program({"mktorrent", "-l", "16", "-a", tracker->http_url(), "-o",
                                                torrent.string(), (seed / "slow.bin").string()})
                  .exit_code,
              0);
    ASSERT_EQ(info_hash_of(read_file(torrent)), hash);
    // A slow seeder, so that the download is seen under way.
    ASSERT_TRUE(start_aria2_seeder(torrent, seed, bittorrent::testing::free_tcp_port(), {"--max-upload-limit=250K"}))
        << read_text(aria2_log);

    service = quiet.start();
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->add_torrent(bs::TorrentFile{read_file(torrent)}, bs::AddTorrentOptions{}));
    const auto under_way = wait_for_row(
        *service, hash,
        [](const bs::TorrentSummary& r) {
            return r.state == bs::TorrentStatus::Downloading && r.download_rate > 0 && r.eta && r.seeds_total > 0 &&
                   r.seeds > 0;
        },
        60s);
    ASSERT_TRUE(under_way) << read_text(aria2_log);
    EXPECT_EQ(under_way->state, bs::TorrentStatus::Downloading);
    EXPECT_GT(under_way->download_rate, 0U);
    ASSERT_TRUE(under_way->eta);
    EXPECT_GT(under_way->eta->count(), 0);
    EXPECT_LT(*under_way->eta, std::chrono::hours(24));
    // aria2c is the one connected peer, and it has every piece.
    EXPECT_EQ(under_way->seeds, 1U);
    EXPECT_EQ(under_way->peers, 0U);
    EXPECT_GE(under_way->seeds_total, 1U);
    EXPECT_GE(under_way->availability, 1.0F);
    EXPECT_GT(under_way->remaining, 0U);

    const auto complete = wait_for_row(
        *service, hash, [](const bs::TorrentSummary& r) { return r.state == bs::TorrentStatus::Uploading; }, 90s);
    ASSERT_TRUE(complete);
    ASSERT_EQ(complete->state, bs::TorrentStatus::Uploading) << read_text(aria2_log);
    EXPECT_FALSE(complete->eta);
    EXPECT_EQ(complete->remaining, 0U);
    EXPECT_EQ(read_file(quiet.downloads() / "slow.bin"), read_file(seed / "slow.bin"));
    // Nothing comes in once the speed window has passed.
    const auto idle = wait_for_row(
        *service, hash, [](const bs::TorrentSummary& r) { return r.download_rate == 0; }, 30s);
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->download_rate, 0U);
    EXPECT_FALSE(idle->eta);

    service->pause(hash);
    const auto paused = service->torrent(hash);
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->state, bs::TorrentStatus::UploadingPaused);
    EXPECT_EQ(paused->download_rate, 0U);
    EXPECT_EQ(paused->seeds_total, 0U);
    EXPECT_EQ(paused->availability, -1.0F);
}

// --- the listen address

// The peers of the hash that the tracker hands to an announce over HTTP, as
// "ip:port" texts (its compact list).
std::vector<std::string> tracker_peers(std::uint16_t tracker_port, const std::string& hash) {
    const std::string reply =
        tracker_test::detail::check_announce(tracker_port, *swarmkeep_bencode::Id20::from_hex(hash), "");
    (void)tracker_test::detail::check_announce(tracker_port, *swarmkeep_bencode::Id20::from_hex(hash), "stopped");
    std::vector<std::string> out;
    const auto key = reply.find("5:peers");
    if (key == std::string::npos) {
        return out;
    }
    const auto colon = reply.find(':', key + 7);
    const std::size_t length = std::stoul(reply.substr(key + 7, colon - key - 7));
    const std::string compact = reply.substr(colon + 1, length);
    for (std::size_t at = 0; at + 6 <= compact.size(); at += 6) {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(compact[at + i]); };
        out.push_back(fmt::format("{}.{}.{}.{}:{}", byte(0), byte(1), byte(2), byte(3), byte(4) << 8 | byte(5)));
    }
    return out;
}

// Listening on one address, the service keeps to it for everything it sends: its
// HTTP and UDP announces come from it, so opentracker records where it listens
// (and aria2c, told so by the tracker, downloads from it), and its connections to
// peers leave from it (qBittorrent sees that address).
TEST_F(ServiceInterop, WithAListenAddressAnnouncesAndConnectionsLeaveFromIt) {
    if (!have_all({"aria2c", "mktorrent", "opentracker"}) || !fw_test::QbittorrentPeer::installed()) {
        GTEST_SKIP() << "aria2c, mktorrent, opentracker or qbittorrent-nox is not installed";
    }
    const fs::path seed = dir.path() / "seed";
    const std::vector<std::string> names{"over_http.bin", "over_udp.bin", "from_qbt.bin"};
    std::vector<std::string> hashes;
    for (std::size_t i = 0; i < names.size(); ++i) {
        bittorrent::testing::write_random_file(seed / names[i], 400'000, 21 + i);
        const fs::path probe = dir.path() / (names[i] + ".probe");
        ASSERT_EQ(bittorrent::testing::run_program({"mktorrent", "-l", "15", "-a", "http://127.0.0.1:1/announce", "-o",
                                                    probe.string(), (seed / names[i]).string()})
                      .exit_code,
                  0);
        hashes.push_back(info_hash_of(read_file(probe)));
    }
    std::vector<swarmkeep_bencode::Id20> whitelist;
    for (const auto& h : hashes) {
        whitelist.push_back(*swarmkeep_bencode::Id20::from_hex(h));
    }
    std::string why;
    auto tracker = tracker_test::Opentracker::start(whitelist, why);
    ASSERT_TRUE(tracker) << why;
    std::vector<fs::path> torrents;
    for (std::size_t i = 0; i < names.size(); ++i) {
        torrents.push_back(dir.path() / (names[i] + ".torrent"));
        const std::string url = i == 1 ? tracker->udp_url() : tracker->http_url();
        ASSERT_EQ(bittorrent::testing::run_program(
                      {"mktorrent", "-l", "15", "-a", url, "-o", torrents[i].string(), (seed / names[i]).string()})
                      .exit_code,
                  0);
        ASSERT_EQ(info_hash_of(read_file(torrents[i])), hashes[i]);
    }

    const std::uint16_t port = bittorrent::testing::free_tcp_port();
    const auto db = quiet.store().config().database();
    const auto rows = core::database::list_listen_interfaces(db);
    ASSERT_TRUE(rows && !rows->empty());
    ASSERT_TRUE(core::database::upsert_listen_interface(db, rows->front().id, "127.0.0.5", port));
    service = quiet.start();
    ASSERT_TRUE(service);
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(service->add_torrent(bs::TorrentFile{read_file(torrents[i])},
                                         bs::AddTorrentOptions{.save_path = seed.string()}));
        ASSERT_TRUE(seeding(hashes[i]));
    }
    const std::string ours = "127.0.0.5:" + std::to_string(port);
    for (std::size_t i = 0; i < 2; ++i) {
        std::vector<std::string> peers;
        EXPECT_TRUE(wait_until(
            [&] {
                peers = tracker_peers(tracker->port(), hashes[i]);
                return std::ranges::find(peers, ours) != peers.end();
            },
            60s))
            << names[i] << ": the tracker lists " << testing::PrintToString(peers);
    }

    // aria2c finds us through the tracker alone and downloads the first file whole.
    const fs::path fetched = dir.path() / "aria2";
    auto argv = bittorrent::testing::aria2_args(fetched, bittorrent::testing::free_tcp_port());
    argv.insert(argv.end(), {"--seed-time=0", torrents[0].string()});
    aria2_log = dir.path() / "aria2c.log";
    ASSERT_TRUE(aria2.start(argv, aria2_log));
    EXPECT_TRUE(wait_until(
        [&] {
            std::error_code ec;
            return fs::file_size(fetched / names[0], ec) == 400'000 && !fs::exists(fetched / (names[0] + ".aria2"));
        },
        60s))
        << read_text(aria2_log);
    EXPECT_EQ(read_file(fetched / names[0]), read_file(seed / names[0]));

    // qBittorrent seeds the third file; we fetch it from the address the tracker
    // gives, and qBittorrent sees our connection come from the listen address.
    auto qbt = fw_test::QbittorrentPeer::start({.protocol = fw_test::QbittorrentOptions::Protocol::tcp}, why);
    ASSERT_TRUE(qbt) << why;
    const auto seeded = qbt->add_torrent(torrents[2], seed);
    ASSERT_TRUE(seeded) << seeded.error();
    ASSERT_TRUE(qbt->wait_for(
        *seeded, [](const fw_test::QbittorrentTorrent& t) { return t.complete(); }, 60s))
        << qbt->diagnostics(*seeded);
    // Slow, so that the connection lasts while its peers are asked for.
    ASSERT_TRUE(qbt->set_upload_limit(*seeded, 40'000));
    ASSERT_TRUE(service->add_torrent(bs::TorrentFile{read_file(torrents[2])},
                                     bs::AddTorrentOptions{.save_path = (dir.path() / "ours").string()}));
    std::string seen;
    EXPECT_TRUE(wait_until(
        [&] {
            seen = qbt->get("/api/v2/sync/torrentPeers?rid=0&hash=" + hashes[2]).value_or("");
            return seen.find("\"127.0.0.5:") != std::string::npos;
        },
        60s))
        << seen << "\n"
        << qbt->diagnostics(*seeded);
    // Nor is it told of us at another address (its own announce may list itself).
    EXPECT_EQ(seen.find("\"127.0.0.1:" + std::to_string(port) + "\""), std::string::npos) << seen;
    ASSERT_TRUE(seeding(hashes[2]));
    EXPECT_EQ(read_file(dir.path() / "ours" / names[2]), read_file(seed / names[2]));
}

// --- creating a .torrent file

std::future<bs::CreateTorrentOutcome> create(bs::Session& service, const tc::TorrentCreateOptions& options,
                                             const fs::path& output) {
    auto promise = std::make_shared<std::promise<bs::CreateTorrentOutcome>>();
    auto future = promise->get_future();
    service.create_torrent_file(
        options, output, [promise](bs::CreateTorrentOutcome outcome) { promise->set_value(std::move(outcome)); });
    return future;
}

TEST_F(ServiceInterop, CreatedTorrentOfAFolderReplacesTheOutputIsAddedAndSeedsToAria2) {
    if (!have_all({"aria2c"})) {
        GTEST_SKIP() << "aria2c is not installed";
    }
    service = quiet.start();
    ASSERT_TRUE(service);
    const fs::path folder = quiet.downloads() / "album";
    bittorrent::testing::write_random_file(folder / "one.bin", 400'000, 21);
    bittorrent::testing::write_random_file(folder / "deeper" / "two.bin", 123'457, 22);
    const fs::path output = dir.path() / "album.torrent";
    std::ofstream(output) << "an older file that the new torrent replaces";
    tc::TorrentCreateOptions options;
    options.source = folder;
    options.piece_size = 32768;
    auto future = create(*service, options, output);
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    const auto outcome = future.get();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(read_file(output), *outcome);
    const std::string hash = info_hash_of(*outcome);

    // Added over its own data: checked, then seeding.
    ASSERT_TRUE(service->add_torrent(bs::TorrentFile{*outcome}, bs::AddTorrentOptions{}));
    const auto row = wait_for_row(
        *service, hash, [](const bs::TorrentSummary& r) { return r.state == bs::TorrentStatus::Uploading; }, 60s);
    ASSERT_TRUE(row);
    ASSERT_EQ(row->state, bs::TorrentStatus::Uploading);

    tracker_test::OnePeerTracker tracker(quiet.listen_port());
    auto argv = bittorrent::testing::aria2_args(dir.path() / "leech", bittorrent::testing::free_tcp_port());
    argv.insert(argv.end(), {"--bt-tracker=" + tracker.url(), "--seed-time=0", output.string()});
    aria2_log = dir.path() / "aria2c.log";
    ASSERT_TRUE(aria2.start(argv, aria2_log));
    // aria2c leaves once it has everything.
    ASSERT_TRUE(wait_until([&] { return !aria2.running(); }, 90s)) << read_text(aria2_log);
    EXPECT_EQ(read_file(dir.path() / "leech" / "album" / "one.bin"), read_file(folder / "one.bin"));
    EXPECT_EQ(read_file(dir.path() / "leech" / "album" / "deeper" / "two.bin"),
              read_file(folder / "deeper" / "two.bin"));
}

TEST_F(ServiceInterop, CreationErrorsReachTheCallbackAndLeaveTheOutputAlone) {
    service = quiet.start();
    ASSERT_TRUE(service);
    fs::create_directories(dir.path() / "empty" / "only-folders");
    bittorrent::testing::write_random_file(dir.path() / "file.bin", 1000, 3);
    fs::create_directories(dir.path() / "not-a-folder");
    struct Case {
        std::string name;
        fs::path source;
        std::optional<std::uint32_t> piece_size;
        fs::path output;
        std::string message;
    };
    const fs::path kept = dir.path() / "kept.torrent";
    const std::vector<Case> cases{
        {"no files", dir.path() / "empty", std::nullopt, kept, "no files to add"},
        {"piece size", dir.path() / "file.bin", 20000, kept, "piece size must be a power of two"},
        // The folder's place is taken by a file: the write fails, nothing is left behind.
        {"unwritable output", dir.path() / "file.bin", std::nullopt, dir.path() / "file.bin" / "out.torrent", ""},
    };
    for (const auto& c : cases) {
        std::ofstream(kept) << "kept";
        tc::TorrentCreateOptions options;
        options.source = c.source;
        options.piece_size = c.piece_size;
        auto future = create(*service, options, c.output);
        ASSERT_EQ(future.wait_for(60s), std::future_status::ready) << c.name;
        const auto outcome = future.get();
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_FALSE(outcome.error().empty()) << c.name;
        if (!c.message.empty()) {
            EXPECT_NE(outcome.error().find(c.message), std::string::npos) << c.name << ": " << outcome.error();
        }
        EXPECT_EQ(read_text(kept), "kept") << c.name;
        EXPECT_FALSE(fs::exists(c.output.string() + ".part")) << c.name;
    }
}

// --- a magnet's metadata for the add dialog

TEST_F(ServiceInterop, MagnetMetadataComesFromAnAria2SeederWithoutAddingTheTorrent) {
    if (!have_all({"aria2c"})) {
        GTEST_SKIP() << "aria2c is not installed";
    }
    const fs::path seed = dir.path() / "seed" / "pack";
    bittorrent::testing::write_random_file(seed / "a.bin", 300'000, 31);
    bittorrent::testing::write_random_file(seed / "b" / "c.bin", 70'000, 32);
    tc::TorrentCreateOptions options;
    options.source = seed;
    auto bytes = tc::create(options);
    ASSERT_TRUE(bytes) << bytes.error().chain();
    const fs::path torrent = dir.path() / "pack.torrent";
    std::ofstream(torrent, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    const std::string hash = info_hash_of(*bytes);
    const auto port = bittorrent::testing::free_tcp_port();
    ASSERT_TRUE(start_aria2_seeder(torrent, dir.path() / "seed", port)) << read_text(aria2_log);
    tracker_test::OnePeerTracker tracker(port);

    service = quiet.start();
    ASSERT_TRUE(service);
    auto results = std::make_shared<bs::MagnetMetadataResults>();
    const std::string link = "magnet:?xt=urn:btih:" + hash + "&dn=pack&tr=" + tracker.url();
    (void)service->fetch_magnet_metadata(link, results);
    ASSERT_TRUE(wait_until(
        [&] {
            const std::lock_guard lock(results->lock);
            return !results->list.empty();
        },
        60s))
        << read_text(aria2_log);
    const std::lock_guard lock(results->lock);
    ASSERT_EQ(results->list.size(), 1U);
    EXPECT_EQ(results->list[0].text, link);
    ASSERT_TRUE(results->list[0].torrent_bytes);
    auto meta = swarmkeep_bencode::parse_torrent(*results->list[0].torrent_bytes);
    ASSERT_TRUE(meta) << meta.error().chain();
    EXPECT_EQ(meta->info_hash.to_hex(), hash);
    auto original = swarmkeep_bencode::parse_torrent(*bytes);
    ASSERT_TRUE(original);
    ASSERT_EQ(meta->info.files.size(), original->info.files.size());
    // Nothing was added: no torrent, no pending magnet, no row.
    EXPECT_FALSE(service->contains(hash));
    EXPECT_TRUE(service->torrents(service->labels()).empty());
    auto rows = core::database::list_info_hashes(quiet.store().config().database());
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
}

TEST_F(ServiceInterop, AnUnresolvableMagnetFetchAnswersWithoutBytesAndAnAbortedOneNotAtAll) {
    service = quiet.start();
    ASSERT_TRUE(service);
    auto results = std::make_shared<bs::MagnetMetadataResults>();
    // No tracker, no DHT: the engine has no way to find peers.
    const std::string lonely = "magnet:?xt=urn:btih:" + std::string(40, 'c');
    (void)service->fetch_magnet_metadata(lonely, results);
    ASSERT_TRUE(wait_until(
        [&] {
            const std::lock_guard lock(results->lock);
            return !results->list.empty();
        },
        30s));
    // A tracker that never answers keeps the fetch waiting until it is aborted.
    const std::string waiting = "magnet:?xt=urn:btih:" + std::string(40, 'd') + "&tr=http://127.0.0.1:1/announce";
    auto token = service->fetch_magnet_metadata(waiting, results);
    token.cancel();
    std::this_thread::sleep_for(500ms);
    const std::lock_guard lock(results->lock);
    ASSERT_EQ(results->list.size(), 1U);
    EXPECT_EQ(results->list[0].text, lonely);
    EXPECT_FALSE(results->list[0].torrent_bytes);
}

// --- the queue across a restart

// A seed the queue holds back keeps waiting for its slot across a restart, stopped,
// and gets it once the running one stops.
TEST_F(ServiceInterop, ASeedTheQueueHoldsBackWaitsForItsSlotAgainAfterARestart) {
    service = quiet.start();
    ASSERT_TRUE(service);
    tracker_test::OnePeerTracker tracker{1};
    std::vector<std::string> hashes;
    for (const std::string name : {"qa", "qb"}) {
        bittorrent::testing::write_random_file(quiet.downloads() / name / "x.bin", 100'000, name[1]);
        tc::TorrentCreateOptions options;
        options.source = quiet.downloads() / name;
        options.trackers = {tracker.url()};
        options.piece_size = 16384;
        auto made = tc::create(options);
        ASSERT_TRUE(made) << made.error().chain();
        hashes.push_back(info_hash_of(*made));
        ASSERT_TRUE(service->add_torrent(bs::TorrentFile{*made}, bs::AddTorrentOptions{}));
        ASSERT_TRUE(seeding(hashes.back()));
    }
    const auto state = [&](const std::string& hash) {
        const auto row = service->torrent(hash);
        return row ? row->state : bs::TorrentStatus::Error;
    };
    const auto one_seed = [&] { service->enforce_queue_limits(0, 0, 1); };
    one_seed();
    EXPECT_EQ(state(hashes[0]), bs::TorrentStatus::Uploading);
    // Held back, not paused: it waits for a seeding slot.
    EXPECT_EQ(state(hashes[1]), bs::TorrentStatus::UploadingQueued);

    restart();
    ASSERT_TRUE(wait_until(
        [&] {
            return state(hashes[0]) == bs::TorrentStatus::Uploading &&
                   state(hashes[1]) == bs::TorrentStatus::UploadingQueued;
        },
        30s));
    // The tracker's peer wakes the first seed at a moment of its own, and while its
    // data is checked again it holds no seeding slot: the queue may start the second
    // meanwhile and stop it once the first seeds again. What counts is where it settles.
    ASSERT_TRUE(wait_until(
        [&] {
            one_seed();
            return state(hashes[0]) == bs::TorrentStatus::Uploading &&
                   state(hashes[1]) == bs::TorrentStatus::UploadingQueued;
        },
        30s));
    service->pause(hashes[0]);
    ASSERT_TRUE(wait_until(
        [&] {
            one_seed();
            return state(hashes[1]) == bs::TorrentStatus::Uploading &&
                   state(hashes[0]) == bs::TorrentStatus::UploadingPaused;
        },
        30s));
}

// --- torrents idle since start-up

// A restart brings stored torrents back idle: seeds that wait for a peer, and a
// stopped download. Woken, each behaves as before the restart: a seed asked for
// by aria2c serves it every byte of its files, and the stopped one, resumed,
// downloads every byte from an aria2c seeder.
TEST_F(ServiceInterop, TorrentsIdleSinceStartUpSeedAndDownloadWholeOnceAskedFor) {
    if (!have_all({"aria2c"})) {
        GTEST_SKIP() << "aria2c is not installed";
    }
    service = quiet.start();
    ASSERT_TRUE(service);
    struct Made {
        std::vector<std::byte> bytes;  // empty when the creation failed
        std::string hash;
        fs::path torrent;
    };
    const auto make = [&](const fs::path& folder, const std::vector<std::string>& trackers) {
        tc::TorrentCreateOptions options;
        options.source = folder;
        options.trackers = trackers;
        options.piece_size = 32768;
        auto made = tc::create(options);
        EXPECT_TRUE(made) << made.error().chain();
        Made out;
        if (made) {
            out.bytes = *made;
            out.hash = info_hash_of(out.bytes);
            out.torrent = dir.path() / (folder.filename().string() + ".torrent");
            std::ofstream(out.torrent, std::ios::binary)
                .write(reinterpret_cast<const char*>(out.bytes.data()), static_cast<std::streamsize>(out.bytes.size()));
        }
        return out;
    };
    // Three seeds over data in the downloads folder, one of them of two files in
    // folders, with no tracker: only a peer that dials in wakes them.
    std::vector<Made> seeds;
    for (const std::string name : {"sa", "sb", "sc"}) {
        const fs::path folder = quiet.downloads() / name;
        bittorrent::testing::write_random_file(folder / "one.bin", 700'001, name[1]);
        if (name == "sb") {
            bittorrent::testing::write_random_file(folder / "deeper" / "two.bin", 1'234'567, 77);
        }
        const Made made = make(folder, {});
        ASSERT_FALSE(made.bytes.empty());
        ASSERT_TRUE(service->add_torrent(bs::TorrentFile{made.bytes}, bs::AddTorrentOptions{}));
        ASSERT_TRUE(seeding(made.hash));
        seeds.push_back(made);
    }
    // A download added stopped, whose tracker hands out an aria2c seeder.
    const std::uint16_t seeder_port = bittorrent::testing::free_tcp_port();
    tracker_test::OnePeerTracker seeder_tracker(seeder_port);
    const fs::path source = dir.path() / "source" / "wanted";
    bittorrent::testing::write_random_file(source / "data.bin", 1'500'000, 99);
    const Made wanted = make(source, {seeder_tracker.url()});
    ASSERT_FALSE(wanted.bytes.empty());
    bs::AddTorrentOptions stopped;
    stopped.start = false;
    ASSERT_TRUE(service->add_torrent(bs::TorrentFile{wanted.bytes}, stopped));
    ASSERT_TRUE(wait_for_row(
        *service, wanted.hash,
        [](const bs::TorrentSummary& r) { return r.state == bs::TorrentStatus::DownloadingPaused; }, 30s));

    ASSERT_NO_FATAL_FAILURE(restart());
    for (const auto& s : seeds) {
        ASSERT_TRUE(seeding(s.hash)) << s.hash;
    }
    ASSERT_EQ(service->torrent(wanted.hash)->state, bs::TorrentStatus::DownloadingPaused);

    // aria2c asks the restored service for the two-file seed.
    tracker_test::OnePeerTracker us(quiet.listen_port());
    auto argv = bittorrent::testing::aria2_args(dir.path() / "leech", bittorrent::testing::free_tcp_port());
    argv.insert(argv.end(), {"--bt-tracker=" + us.url(), "--seed-time=0", seeds[1].torrent.string()});
    aria2_log = dir.path() / "aria2c.log";
    ASSERT_TRUE(aria2.start(argv, aria2_log));
    ASSERT_TRUE(wait_until([&] { return !aria2.running(); }, 90s)) << read_text(aria2_log);
    EXPECT_EQ(read_file(dir.path() / "leech" / "sb" / "one.bin"), read_file(quiet.downloads() / "sb" / "one.bin"));
    EXPECT_EQ(read_file(dir.path() / "leech" / "sb" / "deeper" / "two.bin"),
              read_file(quiet.downloads() / "sb" / "deeper" / "two.bin"));

    // The stopped one, resumed, downloads from the seeder its tracker names.
    Child seeder;
    auto seeder_argv = bittorrent::testing::aria2_args(source.parent_path(), seeder_port);
    seeder_argv.insert(seeder_argv.end(), {"--seed-ratio=0", "--check-integrity=true", wanted.torrent.string()});
    ASSERT_TRUE(seeder.start(seeder_argv, dir.path() / "seeder.log"));
    ASSERT_TRUE(wait_until([&] { return bittorrent::testing::accepts_connections(seeder_port); }, 60s));
    service->resume(wanted.hash);
    ASSERT_TRUE(seeding(wanted.hash)) << read_text(dir.path() / "seeder.log");
    EXPECT_EQ(read_file(quiet.downloads() / "wanted" / "data.bin"), read_file(source / "data.bin"));
    // The other seeds, never asked for, are still listed as seeding.
    for (const std::size_t i : {0u, 2u}) {
        EXPECT_EQ(service->torrent(seeds[i].hash)->state, bs::TorrentStatus::Uploading);
    }
    // What the seed idle since the restart sent is stored, and nothing for a seed
    // that sent nothing.
    const std::uint64_t sent = 700'001 + 1'234'567;
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_GE(service->torrent(seeds[1].hash)->uploaded, sent);
    EXPECT_EQ(service->torrent(seeds[0].hash)->uploaded, 0u);
}

// --- reannounce and re-add of a seeded torrent

class SeededService : public ServiceInterop {
protected:
    // A torrent created over data in the downloads folder, announcing to a tracker
    // that counts announces, added and seeding.
    void seed(tc::TorrentVersion version) {
        service = quiet.start();
        ASSERT_TRUE(service);
        bittorrent::testing::write_random_file(quiet.downloads() / "set" / "x.bin", 200'000, 41);
        bittorrent::testing::write_random_file(quiet.downloads() / "set" / "y.bin", 90'000, 42);
        tc::TorrentCreateOptions options;
        options.source = quiet.downloads() / "set";
        options.trackers = {tracker.url()};
        options.piece_size = 16384;
        options.version = version;
        auto made = tc::create(options);
        ASSERT_TRUE(made) << made.error().chain();
        made_bytes = *made;
        if (version == tc::TorrentVersion::V2) {
            // A v2-only torrent is known by the first 20 bytes of its v2 hash.
            const auto meta = bittorrent::v2::parse_torrent_v2(*made);
            ASSERT_TRUE(meta && meta->has_value());
            hash = swarmkeep_bencode::to_hex((*meta)->info.info_hash_v2.bytes().first(20));
        } else {
            hash = info_hash_of(*made);
        }
        ASSERT_TRUE(service->add_torrent(bs::TorrentFile{*made}, bs::AddTorrentOptions{}));
        ASSERT_TRUE(seeding(hash));
    }

    tracker_test::OnePeerTracker tracker{1};
    std::string hash;
    std::vector<std::byte> made_bytes;
};

TEST_F(SeededService, ReannounceReachesTheTrackerAgainAndLeavesTheTorrentLive) {
    seed(tc::TorrentVersion::V1);
    ASSERT_TRUE(wait_until([&] { return tracker.announces() >= 1; }, 30s));
    // Let the start's announces settle, so that the next one is the reannounce's.
    std::this_thread::sleep_for(2s);
    const int before = tracker.announces();
    service->reannounce(hash);
    EXPECT_TRUE(wait_until([&] { return tracker.announces() > before; }, 30s));
    const auto row = service->torrent(hash);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, bs::TorrentStatus::Uploading);

    // A paused torrent is left paused, and says why it was not announced.
    service->pause(hash);
    swarmkeep::log::Capture capture;
    service->reannounce(hash);
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::debug, "not reannouncing " + hash + ": it is paused"));
    EXPECT_FALSE(capture.contains(swarmkeep::log::Level::info, "reannounced " + hash));
    EXPECT_EQ(service->torrent(hash)->state, bs::TorrentStatus::UploadingPaused);
}

// One torrent's row is looked up alone; it must be the row the list shows.
TEST_F(SeededService, ATorrentsOwnRowIsItsRowInTheList) {
    seed(tc::TorrentVersion::V1);
    const auto listed = [&](const std::string& h) -> std::optional<bs::TorrentSummary> {
        for (auto& row : service->torrents(service->labels())) {
            if (row.info_hash == h) {
                return row;
            }
        }
        return std::nullopt;
    };
    // Recorded by the watcher, labelled, then paused: the row's every field agrees.
    ASSERT_TRUE(wait_until([&] { return listed(hash) && listed(hash)->queue_position == 0; }, 30s));
    core::Label films;
    films.name = "Films";
    ASSERT_TRUE(core::database::upsert_label(quiet.store().config().database(), films));
    const auto label = service->label_id_by_name("Films");
    ASSERT_TRUE(label);
    service->set_label(hash, label);
    service->pause(hash);
    ASSERT_TRUE(wait_until([&] { return service->torrent(hash) == listed(hash); }, 30s));
    const auto own = service->torrent(hash);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->label, "Films");
    EXPECT_EQ(own->state, bs::TorrentStatus::UploadingPaused);

    // A magnet still waiting for its metadata has a row too; other spellings name nothing.
    const std::string waiting = "c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00";
    ASSERT_TRUE(service->add_torrent(bs::Magnet{"magnet:?xt=urn:btih:" + waiting}, bs::AddTorrentOptions{}));
    ASSERT_TRUE(wait_until([&] { return service->torrent(waiting).has_value(); }, 30s));
    EXPECT_EQ(service->torrent(waiting)->info_hash, waiting);
    std::string upper = hash;
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    EXPECT_FALSE(service->torrent(upper));
    EXPECT_FALSE(service->torrent(std::string(40, '0')));
}

TEST_F(SeededService, RecheckOfAHybridTorrentKeepsItsIdentityAndItsV2HashAnswers) {
    seed(tc::TorrentVersion::Hybrid);
    const auto before = service->service()->find_torrent(hash);
    ASSERT_TRUE(before);
    ASSERT_TRUE(before.v2_hashes());
    service->recheck(hash);
    // Back under the same hash, checked and seeding, with its v2 side.
    ASSERT_TRUE(wait_until(
        [&] {
            const auto now = service->service()->find_torrent(hash);
            const auto row = service->torrent(hash);
            return now && now != before && row && row->state == bs::TorrentStatus::Uploading;
        },
        60s));
    const auto after = service->service()->find_torrent(hash);
    EXPECT_TRUE(after.v2_hashes());
    EXPECT_EQ(after.metadata()->torrent_bytes(), before.metadata()->torrent_bytes());
}

TEST_F(SeededService, AV2OnlyTorrentSeedsUnderItsV2HashAlsoAfterARestart) {
    seed(tc::TorrentVersion::V2);
    const auto meta = bittorrent::v2::parse_torrent_v2(made_bytes);
    ASSERT_TRUE(meta && meta->has_value());
    auto row = service->torrent(hash);
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->infohash_v1.has_value());
    EXPECT_EQ(row->infohash_v2, std::optional<std::string>((*meta)->info.info_hash_v2.to_hex()));

    // The restart restores it from the stored form: the same identity, and its
    // pieces still check through their Merkle roots (zeros stand for its SHA-1s).
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_TRUE(seeding(hash));

    // A peer with the same .torrent downloads it from the restored torrent.
    bittorrent::testing::Engines engines(dir.path() / "leech");
    auto leecher = engines.start(bittorrent::testing::loopback_session_options());
    ASSERT_TRUE(leecher);
    swarmkeep::session::AddParams params;
    params.output_folder = (dir.path() / "leech").string();
    params.append_default_sub_folder = true;
    params.initial_peers = std::vector{swarmkeep_dualstack_sockets::SocketAddr(
        swarmkeep_dualstack_sockets::IpAddr::v4({127, 0, 0, 1}), quiet.listen_port())};
    const auto source = bittorrent::v2::prepare_torrent_add(made_bytes, params);
    ASSERT_TRUE(source) << source.error().chain();
    auto added = swarmkeep::runtime::block_on(engines.runtime(), leecher->add_torrent(*source, params));
    ASSERT_TRUE(added) << added.error().chain();
    const auto* handle = std::get_if<swarmkeep::session::AddedTorrent>(&*added);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(wait_until([&] { return bittorrent::testing::finished(handle->handle); }, 60s));
    for (const char* name : {"x.bin", "y.bin"}) {
        EXPECT_EQ(read_file(dir.path() / "leech" / "set" / name), read_file(quiet.downloads() / "set" / name)) << name;
    }
}

TEST_F(ServiceInterop, AV2OnlyMagnetDownloadIsTheSameTorrentAfterARestart) {
    // One of our engines seeds a v2-only torrent; the service has only its link.
    const fs::path payload = dir.path() / "seed" / "set";
    bittorrent::testing::write_random_file(payload / "x.bin", 300'000, 51);
    bittorrent::testing::write_random_file(payload / "d" / "y.bin", 70'000, 52);
    tc::TorrentCreateOptions options;
    options.source = payload;
    options.piece_size = 32768;
    options.version = tc::TorrentVersion::V2;
    auto made = tc::create(options);
    ASSERT_TRUE(made) << made.error().chain();
    const auto meta = bittorrent::v2::parse_torrent_v2(*made);
    ASSERT_TRUE(meta && meta->has_value());
    const std::string hash = swarmkeep_bencode::to_hex((*meta)->info.info_hash_v2.bytes().first(20));
    bittorrent::testing::Engines engines(dir.path() / "engines");
    auto seeder = engines.start(bittorrent::testing::loopback_session_options());
    ASSERT_TRUE(seeder);
    swarmkeep::session::AddParams params;
    params.output_folder = (dir.path() / "seed").string();
    params.append_default_sub_folder = true;
    params.allow_overwrite = true;
    const auto source = bittorrent::v2::prepare_torrent_add(*made, params);
    ASSERT_TRUE(source) << source.error().chain();
    auto seeder_add = swarmkeep::runtime::block_on(engines.runtime(), seeder->add_torrent(*source, params));
    ASSERT_TRUE(seeder_add) << seeder_add.error().chain();
    tracker_test::OnePeerTracker tracker{seeder->listen_addr()->port()};

    service = quiet.start();
    ASSERT_TRUE(service);
    const std::string link =
        "magnet:?xt=urn:btmh:1220" + (*meta)->info.info_hash_v2.to_hex() + "&dn=set&tr=" + tracker.url();
    ASSERT_TRUE(service->add_torrent(bs::Magnet{link}, bs::AddTorrentOptions{}));
    ASSERT_TRUE(seeding(hash));
    EXPECT_EQ(read_file(quiet.downloads() / "set" / "x.bin"), read_file(payload / "x.bin"));
    EXPECT_EQ(read_file(quiet.downloads() / "set" / "d" / "y.bin"), read_file(payload / "d" / "y.bin"));
    // Peers asking it for the metadata get the dictionary the v2 hash is of.
    const auto resolved = service->service()->find_torrent(hash);
    ASSERT_TRUE(resolved);
    EXPECT_TRUE(std::ranges::equal(resolved.metadata()->info_bytes(), (*meta)->info.info_bytes));

    // Back under its own hash, its pieces checked against their Merkle roots.
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_TRUE(seeding(hash));
    const auto restored = service->service()->find_torrent(hash);
    ASSERT_TRUE(restored);
    EXPECT_TRUE(std::ranges::equal(restored.metadata()->info_bytes(), (*meta)->info.info_bytes));
}

}  // namespace
