// The engine session on its own: start-up from options, its failures, lookups,
// deletion errors, statistics and stop.
#include "session/session_impl.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "loopback_servers.hpp"
#include "support/live_harness.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/listen/listener_options.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/session/session.hpp"
#include "temp_dir.hpp"

namespace {

namespace ss = swarmkeep::session;
using swarmkeep::runtime::Runtime;

ss::SessionOptions quiet_options() {
    ss::SessionOptions o;
    o.dht.reset();
    o.disable_lsd = true;
    return o;
}

class SessionTest : public testing::Test {
protected:
    swarmkeep::base::Result<std::shared_ptr<ss::SessionImpl>> start(ss::SessionOptions options) {
        return swarmkeep::runtime::block_on(rt,
                                            ss::SessionImpl::create(rt, dir.path() / "downloads", std::move(options)));
    }
    void stop(const std::shared_ptr<ss::SessionImpl>& session) { swarmkeep::runtime::block_on(rt, session->stop()); }
    // Adds torrent, complete over its data in folder, to a session stored in store,
    // pauses it if asked and stops that session: what the next start there restores.
    void store_complete(const live_test::GeneratedTorrent& torrent, const std::filesystem::path& store,
                        const std::filesystem::path& folder, ss::AddParams params = {}, bool paused = false);

    fw_test::TempDir dir;
    Runtime rt{2};
};

TEST_F(SessionTest, DefaultsGiveAPeerIdAndNoListenersAndNoStore) {
    auto session = start(quiet_options());
    ASSERT_TRUE(session) << session.error().chain();
    const auto id = (*session)->peer_id();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.data()), 8), "-sK9100-");
    EXPECT_FALSE((*session)->listen_addr());
    EXPECT_FALSE((*session)->announce_port());
    EXPECT_TRUE((*session)->torrents().empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "downloads"));
    stop(*session);
}

TEST_F(SessionTest, ListensOnOnePortForTcpAndUtp) {
    // The wildcard IPv6 address takes IPv4 too (dual stack).
    auto o = quiet_options();
    swarmkeep::listen::ListenerOptions listen;
    listen.listen_addr = swarmkeep_dualstack_sockets::SocketAddr::parse("[::]:0").value();
    listen.mode = swarmkeep::listen::ListenerMode::TcpAndUtp;
    o.listen = listen;
    auto session = start(std::move(o));
    ASSERT_TRUE(session) << session.error().chain();
    ASSERT_TRUE((*session)->listen_addr());
    const std::uint16_t port = (*session)->listen_addr()->port();
    ASSERT_NE(port, 0);
    for (const char* ip : {"127.0.0.1", "::1"}) {
        const bool v6 = std::string_view(ip) == "::1";
        sockaddr_storage addr{};
        socklen_t len = 0;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            ::inet_pton(AF_INET6, ip, &a->sin6_addr);
            len = sizeof(sockaddr_in6);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&addr);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            ::inet_pton(AF_INET, ip, &a->sin_addr);
            len = sizeof(sockaddr_in);
        }
        // TCP answers there, and the UDP port is taken by the uTP socket.
        const int tcp = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(tcp, reinterpret_cast<sockaddr*>(&addr), len), 0) << ip;
        ::close(tcp);
        const int udp = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_NE(::bind(udp, reinterpret_cast<sockaddr*>(&addr), len), 0) << ip;
        EXPECT_EQ(errno, EADDRINUSE) << ip;
        ::close(udp);
    }
    stop(*session);
}

TEST_F(SessionTest, RestoresNothingFromAFreshFolderAndCreatesIt) {
    auto o = quiet_options();
    o.persistence = ss::SessionPersistenceConfig{dir.path() / "session"};
    swarmkeep::log::Capture capture;
    auto session = start(std::move(o));
    ASSERT_TRUE(session) << session.error().chain();
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "session"));
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::info, "for session persistence"));
    stop(*session);
}

struct StartFailure {
    std::string name;
    std::function<void(ss::SessionOptions&, const std::filesystem::path&)> set;
    std::vector<std::string> chain;
};

class SessionStartFailure : public SessionTest, public testing::WithParamInterface<StartFailure> {};

TEST_P(SessionStartFailure, NamesTheStep) {
    auto o = quiet_options();
    GetParam().set(o, dir.path());
    auto session = start(std::move(o));
    ASSERT_FALSE(session);
    const swarmkeep::base::Error* e = &session.error();
    for (const auto& message : GetParam().chain) {
        ASSERT_NE(e, nullptr) << session.error().chain();
        // Messages that name a path or URL are compared by their fixed beginning.
        EXPECT_TRUE(e->message().starts_with(message)) << session.error().chain();
        e = e->cause();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionStartFailure,
                         testing::Values(StartFailure{"no_way_to_connect",
                                                      [](ss::SessionOptions& o, const std::filesystem::path&) {
                                                          o.connect = ss::ConnectionOptions{};
                                                          o.connect->enable_tcp = false;
                                                      },
                                                      {"error creating stream connector"}},
                                         StartFailure{"unreadable_blocklist",
                                                      [](ss::SessionOptions& o, const std::filesystem::path& d) {
                                                          o.blocklist_url = "file://" + (d / "missing.p2p").string();
                                                      },
                                                      {"error reading blocklist from file://"}},
                                         StartFailure{"corrupt_session_file",
                                                      [](ss::SessionOptions& o, const std::filesystem::path& d) {
                                                          std::filesystem::create_directories(d / "session");
                                                          std::ofstream(d / "session" / "session.json") << "{not json";
                                                          o.persistence = ss::SessionPersistenceConfig{d / "session"};
                                                      },
                                                      {"error initializing session persistence store",
                                                       "error initializing JsonSessionPersistenceStore",
                                                       "error deserializing session database"}}),
                         [](const auto& param) { return param.param.name; });

TEST_F(SessionTest, BlocklistErrorNamesItsUrl) {
    auto o = quiet_options();
    const std::string url = "file://" + (dir.path() / "missing.p2p").string();
    o.blocklist_url = url;
    auto session = start(std::move(o));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message(), "error reading blocklist from " + url);
}

TEST_F(SessionTest, DeletingWhatIsNotThereFails) {
    auto session = start(quiet_options());
    ASSERT_TRUE(session);
    auto by_id = swarmkeep::runtime::block_on(rt, (*session)->delete_torrent(swarmkeep::TorrentId{7}, false));
    ASSERT_FALSE(by_id);
    EXPECT_EQ(by_id.error().message(), "torrent with id 7 did not exist");
    auto by_hash = swarmkeep::runtime::block_on(
        rt, (*session)->delete_torrent(swarmkeep_bencode::Id20::from_hex(std::string(40, 'a')).value(), false));
    ASSERT_FALSE(by_hash);
    EXPECT_EQ(by_hash.error().message(), "no such torrent in db");
    EXPECT_EQ((*session)->get(swarmkeep::TorrentId{0}), nullptr);
    stop(*session);
}

TEST_F(SessionTest, StatisticsOfAnIdleSession) {
    auto session = start(quiet_options());
    ASSERT_TRUE(session);
    const auto s = (*session)->stats_snapshot();
    EXPECT_EQ(s.received_bytes, 0u);
    EXPECT_EQ(s.download_speed, 0.0);
    EXPECT_EQ(s.upload_speed, 0.0);
    stop(*session);
    // Stopping cancels the token every task of the session holds.
    EXPECT_TRUE((*session)->cancellation_token().is_cancelled());
}

}  // namespace

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "managed_torrent.hpp"
#include "session/readd.hpp"
#include "session_persistence/json.hpp"
#include "support/session_support.hpp"
#include "torrent_state/live/live_state.hpp"

namespace {

ss::SessionOptions listening_options(const std::filesystem::path& store) {
    auto o = quiet_options();
    swarmkeep::listen::ListenerOptions listen;
    listen.listen_addr = swarmkeep_dualstack_sockets::SocketAddr::parse("127.0.0.1:0").value();
    o.listen = listen;
    o.persistence = ss::SessionPersistenceConfig{store};
    o.fastresume = true;
    return o;
}

ss::AddSource bytes_source(const live_test::GeneratedTorrent& t) {
    return ss::AddTorrentFileBytes{std::make_shared<const swarmkeep_bencode::ByteBuffer>(t.torrent_bytes)};
}

using session_test::finished;
using session_test::wait_for;

// Adds torrent to session over the data already in folder and waits until its
// check finds it complete; null, with the failure recorded, if it does not.
std::shared_ptr<swarmkeep::ManagedTorrent> add_complete(Runtime& rt, ss::SessionImpl& session,
                                                        const live_test::GeneratedTorrent& torrent,
                                                        const std::filesystem::path& folder,
                                                        ss::AddParams params = {}) {
    params.output_folder = folder.string();
    params.append_default_sub_folder = true;
    params.allow_overwrite = true;  // the data is already there
    auto added = swarmkeep::runtime::block_on(rt, session.add_torrent(bytes_source(torrent), params));
    if (!added || !std::holds_alternative<ss::AddedTorrent>(*added)) {
        ADD_FAILURE() << "not added: " << (added ? "already present" : added.error().chain());
        return nullptr;
    }
    auto handle = std::get<ss::AddedTorrent>(*added).handle.managed();
    if (!wait_for([&] { return finished(handle); }, std::chrono::seconds(30))) {
        ADD_FAILURE() << "its check did not find it complete";
        return nullptr;
    }
    return handle;
}

// Adds torrent to leecher, into folder, with seeder as its one known peer.
std::shared_ptr<swarmkeep::ManagedTorrent> leech_from(Runtime& rt, ss::SessionImpl& leecher,
                                                      const ss::SessionImpl& seeder,
                                                      const live_test::GeneratedTorrent& torrent,
                                                      const std::filesystem::path& folder) {
    ss::AddParams params;
    params.output_folder = folder.string();
    params.append_default_sub_folder = true;
    params.initial_peers = std::vector<swarmkeep_dualstack_sockets::SocketAddr>{*seeder.listen_addr()};
    auto added = swarmkeep::runtime::block_on(rt, leecher.add_torrent(bytes_source(torrent), params));
    if (!added || !std::holds_alternative<ss::AddedTorrent>(*added)) {
        ADD_FAILURE() << "not added: " << (added ? "already present" : added.error().chain());
        return nullptr;
    }
    return std::get<ss::AddedTorrent>(*added).handle.managed();
}

void SessionTest::store_complete(const live_test::GeneratedTorrent& torrent, const std::filesystem::path& store,
                                 const std::filesystem::path& folder, ss::AddParams params, bool paused) {
    auto seeder = start(listening_options(store));
    ASSERT_TRUE(seeder) << seeder.error().chain();
    const auto seed = add_complete(rt, **seeder, torrent, folder, std::move(params));
    ASSERT_TRUE(seed);
    if (paused) {
        ASSERT_TRUE(swarmkeep::runtime::block_on(rt, (*seeder)->pause(seed)));
    }
    stop(*seeder);
}

TEST_F(SessionTest, TwoSessionsSeedAndDownloadThroughAddsAndTheAcceptLoop) {
    const auto torrent = live_test::generate_torrent(
        "set", {{"a.bin", 100000}, {"sub/b.bin", 1}, {"sub/deep/c.bin", 300000}, {"z.txt", 2000}}, 32768, 11);
    torrent.write_data(dir.path() / "seed");

    auto seeder = start(listening_options(dir.path() / "seed-session"));
    ASSERT_TRUE(seeder) << seeder.error().chain();
    ss::AddParams seed_params;
    seed_params.output_folder = (dir.path() / "seed").string();
    seed_params.append_default_sub_folder = true;
    seed_params.allow_overwrite = true;  // the data is already there
    auto seeded = swarmkeep::runtime::block_on(rt, (*seeder)->add_torrent(bytes_source(torrent), seed_params));
    ASSERT_TRUE(seeded) << seeded.error().chain();
    const auto seed_handle = std::get<ss::AddedTorrent>(*seeded).handle.managed();
    ASSERT_TRUE(wait_for([&] { return finished(seed_handle); }, std::chrono::seconds(30)));

    // A second add of the same torrent reports the one already there.
    auto again = swarmkeep::runtime::block_on(rt, (*seeder)->add_torrent(bytes_source(torrent), seed_params));
    ASSERT_TRUE(again);
    ASSERT_TRUE(std::holds_alternative<ss::AlreadyPresent>(*again));

    // The application is told of the finish once, by the engine itself.
    std::mutex finished_lock;
    std::vector<swarmkeep::TorrentId> finished_ids;
    auto leech_options = listening_options(dir.path() / "leech-session");
    leech_options.on_torrent_finished = [&](swarmkeep::TorrentId id) {
        const std::lock_guard lock(finished_lock);
        finished_ids.push_back(id);
    };
    auto leecher = start(leech_options);
    ASSERT_TRUE(leecher) << leecher.error().chain();
    ss::AddParams leech_params;
    leech_params.output_folder = (dir.path() / "leech").string();
    leech_params.append_default_sub_folder = true;
    leech_params.initial_peers = std::vector<swarmkeep_dualstack_sockets::SocketAddr>{*(*seeder)->listen_addr()};
    auto leeching = swarmkeep::runtime::block_on(rt, (*leecher)->add_torrent(bytes_source(torrent), leech_params));
    ASSERT_TRUE(leeching) << leeching.error().chain();
    const auto leech_handle = std::get<ss::AddedTorrent>(*leeching).handle.managed();
    ASSERT_TRUE(wait_for([&] { return finished(leech_handle); }, std::chrono::seconds(60)));
    EXPECT_EQ(torrent.compare(dir.path() / "leech"), "");
    ASSERT_TRUE(wait_for(
        [&] {
            const std::lock_guard lock(finished_lock);
            return !finished_ids.empty();
        },
        std::chrono::seconds(10)));
    {
        const std::lock_guard lock(finished_lock);
        EXPECT_EQ(finished_ids, std::vector<swarmkeep::TorrentId>{leech_handle->shared().id});
    }
    stop(*leecher);
    stop(*seeder);
    leecher->reset();
    seeder->reset();

    // A new session over the same folder brings the torrent back, complete, and
    // writes nothing to bring it back: the index and metainfo files stay the ones
    // stored (a rewrite replaces a file by a new one).
    const auto stored_files = [&] {
        std::map<std::string, ino_t> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "leech-session")) {
            // The run marker is written by every session while it runs.
            if (entry.path().extension() != ".bitv" && entry.path().filename() != "session.active") {
                struct stat st {};
                EXPECT_EQ(::stat(entry.path().c_str(), &st), 0);
                out[entry.path().filename().string()] = st.st_ino;
            }
        }
        return out;
    };
    const auto before_restart = stored_files();
    ASSERT_TRUE(before_restart.contains("session.json"));
    auto restarted = start(listening_options(dir.path() / "leech-session"));
    ASSERT_TRUE(restarted) << restarted.error().chain();
    ASSERT_EQ((*restarted)->torrents().size(), 1u);
    EXPECT_EQ(stored_files(), before_restart);
    const auto back = (*restarted)->torrents().front().second;
    ASSERT_TRUE(wait_for([&] { return back->progress().finished; }, std::chrono::seconds(30)));
    const auto progress = back->progress();
    EXPECT_EQ(progress.state, swarmkeep::TorrentProgress::State::live);
    EXPECT_EQ(progress.progress_bytes, progress.total_bytes);
    stop(*restarted);
}

// The files under folder that this process holds open.
std::size_t open_files_under(const std::filesystem::path& folder) {
    std::size_t n = 0;
    const std::string prefix = std::filesystem::canonical(folder).string() + "/";
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        n += !ec && target.string().starts_with(prefix) ? 1 : 0;
    }
    return n;
}

// A large collection of seeds costs little at start-up: a restored complete torrent
// is listed as seeding at once but neither checks nor opens its data, nor builds
// its live state, until a peer comes; the first peer wakes it and gets the data.
TEST_F(SessionTest, ARestoredSeedWaitsForItsFirstPeerAndThenServesIt) {
    const auto torrent = live_test::generate_torrent("lazy", {{"a.bin", 200000}, {"sub/b.bin", 70000}}, 32768, 5);
    torrent.write_data(dir.path() / "seed");
    const auto store = dir.path() / "seed-session";
    ASSERT_NO_FATAL_FAILURE(store_complete(torrent, store, dir.path() / "seed"));

    auto seeder = start(listening_options(store));
    ASSERT_TRUE(seeder) << seeder.error().chain();
    ASSERT_EQ((*seeder)->torrents().size(), 1u);
    const auto seed = (*seeder)->torrents().front().second;
    ASSERT_TRUE(wait_for([&] { return seed->dormant(); }, std::chrono::seconds(30)));
    EXPECT_EQ(seed->live(), nullptr);
    EXPECT_EQ(seed->progress().state, swarmkeep::TorrentProgress::State::live);
    EXPECT_TRUE(seed->progress().finished);
    const auto stats = seed->stats();
    EXPECT_EQ(stats.state, swarmkeep::TorrentStatsState::Live);
    EXPECT_TRUE(stats.finished);
    EXPECT_TRUE(stats.live.has_value());
    EXPECT_FALSE(seed->is_paused());
    EXPECT_EQ(open_files_under(dir.path() / "seed"), 0u);
    // It counts as running already.
    EXPECT_FALSE(seed->start(false));

    auto leecher = start(listening_options(dir.path() / "leech-session"));
    ASSERT_TRUE(leecher) << leecher.error().chain();
    const auto got = leech_from(rt, **leecher, **seeder, torrent, dir.path() / "leech");
    ASSERT_TRUE(got);
    ASSERT_TRUE(wait_for([&] { return finished(got); }, std::chrono::seconds(60)));
    EXPECT_EQ(torrent.compare(dir.path() / "leech"), "");
    EXPECT_FALSE(seed->dormant());
    EXPECT_NE(seed->live(), nullptr);
    stop(*leecher);
    stop(*seeder);
}

// A torrent added over its complete data reads all of it for its check, but then
// holds none of its files open until a peer asks for a block: thousands of checked
// seeds would otherwise keep the file pool full.
TEST_F(SessionTest, ASeedCheckedOnAddKeepsNoFileOpenAndServesItsFirstPeer) {
    const auto torrent = live_test::generate_torrent("checked", {{"a.bin", 200000}, {"sub/b.bin", 70000}}, 32768, 7);
    torrent.write_data(dir.path() / "seed");
    auto seeder = start(listening_options(dir.path() / "seed-session"));
    ASSERT_TRUE(seeder) << seeder.error().chain();
    const auto seed = add_complete(rt, **seeder, torrent, dir.path() / "seed");
    ASSERT_TRUE(seed);
    EXPECT_EQ(open_files_under(dir.path() / "seed"), 0u);

    auto leecher = start(listening_options(dir.path() / "leech-session"));
    ASSERT_TRUE(leecher) << leecher.error().chain();
    const auto got = leech_from(rt, **leecher, **seeder, torrent, dir.path() / "leech");
    ASSERT_TRUE(got);
    ASSERT_TRUE(wait_for([&] { return finished(got); }, std::chrono::seconds(60)));
    EXPECT_EQ(torrent.compare(dir.path() / "leech"), "");
    stop(*leecher);
    stop(*seeder);
}

// What a restart finds of a seed that was complete when its session stopped
// cleanly, and what it does with it. The test resumes the seed as soon as the
// session is back, as the application's restore resumes every torrent that was
// running, whether the seed still reads its bitfield or already waits.
struct RestartCase {
    std::string name;
    // Done to the stopped session's folder or data before the restart.
    enum class Change { nothing, data_changed, bitfield_lost, bitfield_of_another_length } change;
    // It waits for its first peer, its data neither read nor open.
    bool waits;
    // It holds every piece once the leecher has come.
    bool complete;
};

class RestartedSeed : public SessionTest, public testing::WithParamInterface<RestartCase> {};

TEST_P(RestartedSeed, IsCheckedOnlyWhenItsSavedStateCannotBeTrustedAndServesOnlyWhatItHas) {
    const auto& c = GetParam();
    const auto torrent = live_test::generate_torrent("rs", {{"a.bin", 200000}, {"b.bin", 70000}}, 32768, 21);
    torrent.write_data(dir.path() / "seed");
    const auto store = dir.path() / "seed-session";
    ASSERT_NO_FATAL_FAILURE(store_complete(torrent, store, dir.path() / "seed"));
    std::filesystem::path bitfield;
    for (const auto& entry : std::filesystem::directory_iterator(store)) {
        if (entry.path().extension() == ".bitv") {
            bitfield = entry.path();
        }
    }
    ASSERT_FALSE(bitfield.empty());
    switch (c.change) {
    case RestartCase::Change::nothing:
        break;
    case RestartCase::Change::data_changed: {
        // The first piece of a file is always among those a check looks at.
        std::fstream data(dir.path() / "seed" / "rs" / "a.bin", std::ios::in | std::ios::out | std::ios::binary);
        const int first = data.get();
        data.seekp(0);
        data.put(static_cast<char>(first ^ 0x01));
        break;
    }
    case RestartCase::Change::bitfield_lost:
        std::filesystem::remove(bitfield);
        break;
    case RestartCase::Change::bitfield_of_another_length:
        std::ofstream(bitfield, std::ios::binary | std::ios::trunc) << '\xff';
        break;
    }

    auto seeder = start(listening_options(store));
    ASSERT_TRUE(seeder) << seeder.error().chain();
    ASSERT_EQ((*seeder)->torrents().size(), 1u);
    const auto seed = (*seeder)->torrents().front().second;
    const auto resumed = swarmkeep::runtime::block_on(rt, (*seeder)->unpause(seed));
    // Still reading its bitfield, or already waiting (which counts as running).
    EXPECT_TRUE(resumed || resumed.error().chain() == "torrent is already live") << resumed.error().chain();
    const auto settled = [&] {
        return seed->state_name() != "initializing" && (seed->dormant() || seed->live() != nullptr);
    };
    ASSERT_TRUE(wait_for(settled, std::chrono::seconds(30)));
    EXPECT_EQ(seed->dormant(), c.waits);
    EXPECT_EQ(seed->progress().state, swarmkeep::TorrentProgress::State::live);
    if (c.waits) {
        EXPECT_EQ(seed->live(), nullptr);
        EXPECT_EQ(open_files_under(dir.path() / "seed"), 0u);
    }

    auto leecher = start(listening_options(dir.path() / "leech-session"));
    ASSERT_TRUE(leecher) << leecher.error().chain();
    const auto got = leech_from(rt, **leecher, **seeder, torrent, dir.path() / "leech");
    ASSERT_TRUE(got);
    if (c.complete) {
        ASSERT_TRUE(wait_for([&] { return finished(got); }, std::chrono::seconds(60)));
        EXPECT_EQ(torrent.compare(dir.path() / "leech"), "");
        EXPECT_TRUE(seed->progress().finished);
    } else {
        // Woken by the leecher, it checks its data, finds the changed piece and
        // holds every piece but that one: it never offers it.
        const std::uint64_t whole = torrent.metadata->lengths().total_length();
        const auto all_but_one = [&] {
            const auto p = seed->progress();
            return seed->live() != nullptr && p.progress_bytes == whole - 32768;
        };
        ASSERT_TRUE(wait_for(all_but_one, std::chrono::seconds(60)));
        EXPECT_FALSE(seed->progress().finished);
        EXPECT_FALSE(got->progress().finished);
    }
    stop(*leecher);
    stop(*seeder);
}

INSTANTIATE_TEST_SUITE_P(SessionTest, RestartedSeed,
                         testing::Values(RestartCase{"clean_stop", RestartCase::Change::nothing, true, true},
                                         RestartCase{"data_changed_after_the_stop", RestartCase::Change::data_changed,
                                                     true, false},
                                         RestartCase{"bitfield_lost", RestartCase::Change::bitfield_lost, false, true},
                                         RestartCase{"bitfield_of_another_length",
                                                     RestartCase::Change::bitfield_of_another_length, false, true}),
                         [](const auto& param_info) { return param_info.param.name; });

// A restored seed of a real size waits without its piece hashes (most of its
// metadata) and reads them from its stored torrent file when a peer wakes it: it
// then checks its data against them as before, serves what it has, and never
// offers a piece its data no longer matches.
struct IdleHashesCase {
    std::string name;
    bool data_changed;
};

class RestartedSeedWithoutItsHashes : public SessionTest, public testing::WithParamInterface<IdleHashesCase> {};

TEST_P(RestartedSeedWithoutItsHashes, ReadsThemWhenAPeerWakesItAndChecksAgainstThem) {
    // 80 pieces: 1600 bytes of hashes, enough to be put aside.
    const auto torrent = live_test::generate_torrent("big", {{"a.bin", 1000000}, {"sub/b.bin", 310720}}, 16384, 31);
    torrent.write_data(dir.path() / "seed");
    const auto store = dir.path() / "seed-session";
    ASSERT_NO_FATAL_FAILURE(store_complete(torrent, store, dir.path() / "seed"));
    if (GetParam().data_changed) {
        std::fstream data(dir.path() / "seed" / "big" / "a.bin", std::ios::in | std::ios::out | std::ios::binary);
        const int first = data.get();
        data.seekp(0);
        data.put(static_cast<char>(first ^ 0x01));
    }

    auto seeder = start(listening_options(store));
    ASSERT_TRUE(seeder) << seeder.error().chain();
    const auto seed = (*seeder)->torrents().front().second;
    ASSERT_TRUE(wait_for([&] { return seed->dormant(); }, std::chrono::seconds(30)));
    const auto waiting = seed->metadata();
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(waiting->piece_hashes_dropped());
    EXPECT_TRUE(waiting->info().pieces.empty());
    // What its row shows is all there.
    EXPECT_EQ(waiting->files().size(), 2u);
    EXPECT_EQ(waiting->files()[1].relative_filename, std::filesystem::path("sub/b.bin"));
    EXPECT_EQ(waiting->lengths().total_length(), 1310720u);
    EXPECT_EQ(waiting->lengths().total_pieces(), 80u);
    EXPECT_EQ(waiting->name(), "big");
    EXPECT_EQ(waiting->info_hashes().v1, torrent.metadata->info_hashes().v1);
    // Its .torrent bytes still come whole, from the stored file.
    const auto bytes = seed->torrent_bytes();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, torrent.torrent_bytes);

    auto leecher = start(listening_options(dir.path() / "leech-session"));
    ASSERT_TRUE(leecher) << leecher.error().chain();
    const auto got = leech_from(rt, **leecher, **seeder, torrent, dir.path() / "leech");
    ASSERT_TRUE(got);
    if (!GetParam().data_changed) {
        ASSERT_TRUE(wait_for([&] { return finished(got); }, std::chrono::seconds(60)));
        EXPECT_EQ(torrent.compare(dir.path() / "leech"), "");
        EXPECT_TRUE(seed->progress().finished);
    } else {
        const std::uint64_t whole = torrent.metadata->lengths().total_length();
        const auto all_but_one = [&] {
            return seed->live() != nullptr && seed->progress().progress_bytes == whole - 16384;
        };
        ASSERT_TRUE(wait_for(all_but_one, std::chrono::seconds(60)));
        EXPECT_FALSE(seed->progress().finished);
        const auto leeched = [&] { return got->progress().progress_bytes == whole - 16384; };
        ASSERT_TRUE(wait_for(leeched, std::chrono::seconds(60)));
        EXPECT_FALSE(got->progress().finished);
    }
    EXPECT_FALSE(seed->dormant());
    const auto live = seed->metadata();
    EXPECT_FALSE(live->piece_hashes_dropped());
    EXPECT_EQ(live->info().pieces.size(), 80u * 20);
    stop(*leecher);
    stop(*seeder);
}

INSTANTIATE_TEST_SUITE_P(SessionTest, RestartedSeedWithoutItsHashes,
                         testing::Values(IdleHashesCase{"clean_stop", false},
                                         IdleHashesCase{"data_changed_after_the_stop", true}),
                         [](const auto& param_info) { return param_info.param.name; });

// A restored torrent that does not wait for a peer reads its piece hashes before
// its first check too: one stored paused and then resumed, and one whose bitfield
// was lost, so that it is checked at start.
struct RestoredWithoutHashesCase {
    std::string name;
    bool stored_paused;
};

class RestoredWithoutItsHashes : public SessionTest, public testing::WithParamInterface<RestoredWithoutHashesCase> {};

TEST_P(RestoredWithoutItsHashes, ReadsThemBeforeItsCheckAndSeeds) {
    const auto torrent = live_test::generate_torrent("rp", {{"a.bin", 1310720}}, 16384, 51);
    torrent.write_data(dir.path() / "seed");
    const auto store = dir.path() / "seed-session";
    ASSERT_NO_FATAL_FAILURE(store_complete(torrent, store, dir.path() / "seed", {}, GetParam().stored_paused));
    if (!GetParam().stored_paused) {
        std::filesystem::remove(store / (swarmkeep_bencode::Id20(torrent.info_hash).to_hex() + ".bitv"));
    }
    auto seeder = start(listening_options(store));
    ASSERT_TRUE(seeder) << seeder.error().chain();
    const auto seed = (*seeder)->torrents().front().second;
    if (GetParam().stored_paused) {
        ASSERT_TRUE(wait_for([&] { return seed->state_name() == "paused"; }, std::chrono::seconds(30)));
        EXPECT_TRUE(seed->metadata()->piece_hashes_dropped());
        ASSERT_TRUE(swarmkeep::runtime::block_on(rt, (*seeder)->unpause(seed)));
    }
    ASSERT_TRUE(
        wait_for([&] { return seed->live() != nullptr && seed->progress().finished; }, std::chrono::seconds(60)));
    EXPECT_FALSE(seed->metadata()->piece_hashes_dropped());

    auto leecher = start(listening_options(dir.path() / "leech-session"));
    ASSERT_TRUE(leecher) << leecher.error().chain();
    const auto got = leech_from(rt, **leecher, **seeder, torrent, dir.path() / "leech");
    ASSERT_TRUE(got);
    ASSERT_TRUE(wait_for([&] { return finished(got); }, std::chrono::seconds(60)));
    EXPECT_EQ(torrent.compare(dir.path() / "leech"), "");
    stop(*leecher);
    stop(*seeder);
}

INSTANTIATE_TEST_SUITE_P(SessionTest, RestoredWithoutItsHashes,
                         testing::Values(RestoredWithoutHashesCase{"stored_paused_then_resumed", true},
                                         RestoredWithoutHashesCase{"bitfield_lost", false}),
                         [](const auto& param_info) { return param_info.param.name; });

// A seed whose stored torrent file went away or changed while it waited cannot
// read its piece hashes when it wakes: it stops with an error that says so, and
// checks nothing.
struct LostHashesCase {
    std::string name;
    // Done to the stored torrent file while the seed waits.
    std::function<void(const std::filesystem::path& file, const live_test::GeneratedTorrent& other)> change;
    std::string error;
};

class SeedWithoutItsHashesWakes : public SessionTest, public testing::WithParamInterface<LostHashesCase> {};

TEST_P(SeedWithoutItsHashesWakes, StopsWithAClearErrorWhenItsStoredFileIsGoneOrChanged) {
    const auto torrent = live_test::generate_torrent("lost", {{"a.bin", 1310720}}, 16384, 41);
    const auto other = live_test::generate_torrent("lost", {{"a.bin", 1310720}}, 16384, 42);
    torrent.write_data(dir.path() / "seed");
    const auto store = dir.path() / "seed-session";
    ASSERT_NO_FATAL_FAILURE(store_complete(torrent, store, dir.path() / "seed"));
    auto seeder = start(listening_options(store));
    ASSERT_TRUE(seeder) << seeder.error().chain();
    const auto seed = (*seeder)->torrents().front().second;
    ASSERT_TRUE(wait_for([&] { return seed->dormant(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(seed->metadata()->piece_hashes_dropped());
    GetParam().change(store / (swarmkeep_bencode::Id20(torrent.info_hash).to_hex() + ".torrent"), other);

    EXPECT_EQ(seed->torrent_bytes(), nullptr);
    ASSERT_TRUE(seed->wake());
    ASSERT_TRUE(wait_for([&] { return seed->state_name() == "error"; }, std::chrono::seconds(30)));
    // The chain the torrent's row shows.
    const auto error = seed->progress().error.value_or("");
    EXPECT_TRUE(error.starts_with("cannot load the piece hashes of torrent " +
                                  swarmkeep_bencode::Id20(torrent.info_hash).to_hex() + ": " + GetParam().error))
        << error;
    EXPECT_EQ(seed->live(), nullptr);
    EXPECT_EQ(open_files_under(dir.path() / "seed"), 0u);
    stop(*seeder);
}

INSTANTIATE_TEST_SUITE_P(
    SessionTest, SeedWithoutItsHashesWakes,
    testing::Values(LostHashesCase{"file_removed", [](const auto& file, const auto&) { std::filesystem::remove(file); },
                                   "error reading the stored torrent file"},
                    LostHashesCase{"file_of_another_torrent",
                                   [](const auto& file, const auto& other) { other.write_torrent(file); },
                                   "the stored torrent file does not match the torrent"},
                    LostHashesCase{"file_cut_short",
                                   [](const auto& file, const auto&) { std::filesystem::resize_file(file, 100); },
                                   "the stored torrent file does not match the torrent"}),
    [](const auto& param_info) { return param_info.param.name; });

// A restored seed waits for its first peer with no task of its own while its
// tracker's announce is under way; the peer the tracker then names wakes it, and
// the seed connects out to it and serves it.
TEST_F(SessionTest, ARestoredSeedWokenByAPeerItsTrackerNamesServesIt) {
    std::mutex mutex;
    std::condition_variable named;
    std::optional<std::string> peers;  // compact, once the leecher listens
    swarmkeep_http::testing::LoopbackHttpServer tracker([&](const auto&) {
        std::unique_lock lock(mutex);
        named.wait_for(lock, std::chrono::seconds(30), [&] { return peers.has_value(); });
        const std::string list = peers.value_or("");
        return swarmkeep_http::testing::HttpReply::ok("d8:intervali1800e5:peers" + std::to_string(list.size()) + ":" +
                                                      list + "e");
    });
    const std::string announce = tracker.url("/announce");
    const auto torrent = live_test::generate_torrent("named", {{"a.bin", 150000}}, 32768, 11);
    torrent.write_data(dir.path() / "seed");
    const auto store = dir.path() / "seed-session";
    const auto name_peer = [&](std::optional<std::string> list) {
        {
            const std::lock_guard lock(mutex);
            peers = std::move(list);
        }
        named.notify_all();
    };
    name_peer("");  // the first session's announces get no peer
    ss::AddParams params;
    params.trackers = std::vector<std::string>{announce};
    ASSERT_NO_FATAL_FAILURE(store_complete(torrent, store, dir.path() / "seed", std::move(params)));
    name_peer(std::nullopt);  // the next announce waits for the leecher

    auto leecher = start(listening_options(dir.path() / "leech-session"));
    ASSERT_TRUE(leecher) << leecher.error().chain();
    ss::AddParams leech;
    leech.output_folder = (dir.path() / "leech").string();
    leech.append_default_sub_folder = true;
    auto leeching = swarmkeep::runtime::block_on(rt, (*leecher)->add_torrent(bytes_source(torrent), leech));
    ASSERT_TRUE(leeching) << leeching.error().chain();
    const auto got = std::get<ss::AddedTorrent>(*leeching).handle.managed();

    const std::size_t announced = tracker.request_count();
    auto seeder = start(listening_options(store));
    ASSERT_TRUE(seeder) << seeder.error().chain();
    const auto seed = (*seeder)->torrents().front().second;
    ASSERT_TRUE(wait_for([&] { return seed->dormant(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(tracker.wait_for_requests(announced + 1));
    EXPECT_TRUE(seed->dormant());
    EXPECT_EQ(seed->live(), nullptr);

    const auto addr = (*leecher)->listen_addr().value();
    std::string compact = {127, 0, 0, 1};
    compact.push_back(static_cast<char>(addr.port() >> 8));
    compact.push_back(static_cast<char>(addr.port() & 0xff));
    name_peer(compact);
    ASSERT_TRUE(wait_for([&] { return finished(got); }, std::chrono::seconds(60)));
    EXPECT_EQ(torrent.compare(dir.path() / "leech"), "");
    EXPECT_FALSE(seed->dormant());
    EXPECT_NE(seed->live(), nullptr);
    stop(*leecher);
    stop(*seeder);
}

// Pausing a seed that waits ends its wait and is kept; a resume then builds its
// live state at once. A seed whose data is not all there no longer waits.
TEST_F(SessionTest, ARestoredSeedThatWaitsPausesAndResumesLikeAnyTorrent) {
    const auto torrent = live_test::generate_torrent("pz", {{"p.bin", 100000}}, 32768, 9);
    torrent.write_data(dir.path() / "data");
    const auto store = dir.path() / "session";
    const auto restart = [&] {
        auto session = start(listening_options(store));
        EXPECT_TRUE(session) << session.error().chain();
        return session ? *session : nullptr;
    };
    ASSERT_NO_FATAL_FAILURE(store_complete(torrent, store, dir.path() / "data"));
    {
        auto session = restart();
        ASSERT_TRUE(session);
        const auto seed = session->torrents().front().second;
        ASSERT_TRUE(wait_for([&] { return seed->dormant(); }, std::chrono::seconds(30)));
        ASSERT_TRUE(swarmkeep::runtime::block_on(rt, session->pause(seed)));
        EXPECT_FALSE(seed->dormant());
        EXPECT_TRUE(seed->is_paused());
        EXPECT_EQ(seed->progress().state, swarmkeep::TorrentProgress::State::paused);
        stop(session);
    }
    {
        // Stored paused: it comes back paused, and a resume makes it live.
        auto session = restart();
        ASSERT_TRUE(session);
        const auto seed = session->torrents().front().second;
        ASSERT_TRUE(wait_for([&] { return seed->progress().state == swarmkeep::TorrentProgress::State::paused; },
                             std::chrono::seconds(30)));
        ASSERT_TRUE(swarmkeep::runtime::block_on(rt, session->unpause(seed)));
        ASSERT_TRUE(wait_for([&] { return finished(seed); }, std::chrono::seconds(30)));
        stop(session);
    }
    // Stored running with its bitfield claiming nothing: it is checked and goes live
    // instead of waiting.
    for (const auto& entry : std::filesystem::directory_iterator(store)) {
        if (entry.path().extension() == ".bitv") {
            std::filesystem::remove(entry.path());
        }
    }
    auto session = restart();
    ASSERT_TRUE(session);
    const auto seed = session->torrents().front().second;
    ASSERT_TRUE(wait_for([&] { return finished(seed); }, std::chrono::seconds(30)));
    EXPECT_FALSE(seed->dormant());
    stop(session);
}

// Removing a seed that waits for its first peer, its tracker's announce done and
// its next one waiting in the session's queue, ends the wait and frees the torrent:
// nothing of it (its parked stream, its tracker's record) keeps it alive.
TEST_F(SessionTest, ARestoredSeedThatWaitsIsFreedWhenRemoved) {
    swarmkeep_http::testing::LoopbackHttpServer tracker(
        [](const auto&) { return swarmkeep_http::testing::HttpReply::ok("d8:intervali1800e5:peers0:e"); });
    const std::string announce = tracker.url("/announce");
    const auto torrent = live_test::generate_torrent("gone", {{"g.bin", 90000}}, 32768, 13);
    torrent.write_data(dir.path() / "seed");
    const auto store = dir.path() / "seed-session";
    ss::AddParams params;
    params.trackers = std::vector<std::string>{announce};
    ASSERT_NO_FATAL_FAILURE(store_complete(torrent, store, dir.path() / "seed", std::move(params)));
    const std::size_t announced = tracker.request_count();
    auto seeder = start(listening_options(store));
    ASSERT_TRUE(seeder) << seeder.error().chain();
    std::weak_ptr<swarmkeep::ManagedTorrent> weak = (*seeder)->torrents().front().second;
    {
        const auto seed = weak.lock();
        ASSERT_TRUE(wait_for([&] { return seed->dormant(); }, std::chrono::seconds(30)));
        ASSERT_TRUE(tracker.wait_for_requests(announced + 1));
        EXPECT_TRUE(seed->dormant());
        EXPECT_EQ(seed->live(), nullptr);
        const auto hash = seed->info_hash();
        ASSERT_TRUE(swarmkeep::runtime::block_on(rt, (*seeder)->delete_torrent(hash, false)));
        EXPECT_FALSE((*seeder)->get(hash));
    }
    EXPECT_TRUE(wait_for([&] { return weak.expired(); }, std::chrono::seconds(30)));
    EXPECT_EQ(torrent.compare(dir.path() / "seed"), "");
    stop(*seeder);
}

// The paused flags the session folder holds now, by info hash, read as a start
// after a crash would read them (the session still runs).
std::map<std::string, bool> stored_paused(const std::filesystem::path& store) {
    std::map<std::string, bool> out;
    swarmkeep::runtime::Runtime reader{1};
    const auto runner = swarmkeep::spawn_utils::BlockingRunner::for_runtime(reader, 1);
    auto opened = swarmkeep::runtime::block_on(
        reader, swarmkeep::session_persistence::JsonSessionPersistenceStore::open(store, runner));
    EXPECT_TRUE(opened) << opened.error().chain();
    if (!opened) {
        return out;
    }
    swarmkeep::runtime::block_on(reader, [](auto opened_store, auto& into) -> boost::asio::awaitable<void> {
        auto stream = co_await opened_store->read_all_torrents();
        while (auto item = co_await stream->next()) {
            if (item->second) {
                into[item->second->info_hash.to_hex()] = item->second->is_paused;
            }
        }
    }(*opened, out));
    return out;
}

// A batch of pauses (the queue holding back most of a collection) and one of
// resumes: each torrent's result in order, and every change in the session
// folder when the batch returns.
TEST_F(SessionTest, EveryChangeOfABatchOfPausesAndResumesIsStoredWhenItReturns) {
    const auto store = dir.path() / "session";
    auto session = start(listening_options(store));
    ASSERT_TRUE(session) << session.error().chain();
    std::vector<swarmkeep::TorrentHandle> handles;
    std::map<std::string, bool> running;
    for (int i = 0; i < 4; ++i) {
        const auto torrent =
            live_test::generate_torrent("batch" + std::to_string(i), {{"f.bin", 20000 + static_cast<std::size_t>(i)}},
                                        16384, static_cast<std::uint32_t>(30 + i));
        torrent.write_data(dir.path() / "data");
        ss::AddParams params;
        params.output_folder = (dir.path() / "data").string();
        params.append_default_sub_folder = true;
        params.allow_overwrite = true;
        auto added = swarmkeep::runtime::block_on(rt, (*session)->add_torrent(bytes_source(torrent), params));
        ASSERT_TRUE(added) << added.error().chain();
        const auto handle = std::get<ss::AddedTorrent>(*added).handle;
        ASSERT_TRUE(wait_for([&] { return finished(handle.managed()); }, std::chrono::seconds(30)));
        handles.push_back(handle);
        running[handle.info_hash().to_hex()] = false;
    }
    ss::Session face(*session);
    ASSERT_EQ(stored_paused(store), running);
    ASSERT_TRUE(swarmkeep::runtime::block_on(rt, face.pause(handles[1])));

    const auto paused = swarmkeep::runtime::block_on(rt, face.pause_each(handles));
    ASSERT_EQ(paused.size(), handles.size());
    for (std::size_t i = 0; i < paused.size(); ++i) {
        EXPECT_EQ(paused[i].has_value(), i != 1) << i;
        EXPECT_TRUE(handles[i].is_paused()) << i;
    }
    EXPECT_EQ(paused[1].error().chain(), "torrent is already paused");
    std::map<std::string, bool> all_paused = running;
    for (auto& [hash, flag] : all_paused) {
        flag = true;
    }
    EXPECT_EQ(stored_paused(store), all_paused);

    const std::vector<swarmkeep::TorrentHandle> some{handles[3], handles[0]};
    const auto resumed = swarmkeep::runtime::block_on(rt, face.unpause_each(some));
    ASSERT_EQ(resumed.size(), 2u);
    EXPECT_TRUE(resumed[0].has_value()) << resumed[0].error().chain();
    EXPECT_TRUE(resumed[1].has_value()) << resumed[1].error().chain();
    auto expected = all_paused;
    expected[handles[3].info_hash().to_hex()] = false;
    expected[handles[0].info_hash().to_hex()] = false;
    EXPECT_EQ(stored_paused(store), expected);
    EXPECT_TRUE(swarmkeep::runtime::block_on(rt, face.unpause_each({})).empty());
    stop(*session);
}

// Every file of the folder with its bytes.
std::map<std::string, std::string> folder_files(const std::filesystem::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        out[entry.path().filename().string()] =
            std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return out;
}

// A stopped session leaves its folder to the session that opens it next (an
// engine rebuilt with new settings): an add, a removal with the data and a re-add
// that still reach it are refused, and the folder and the data stay as they were.
TEST_F(SessionTest, AStoppedSessionChangesNothingInItsFolder) {
    const auto store = dir.path() / "session";
    const auto kept = live_test::generate_torrent("kept", {{"k.bin", 30000}}, 16384, 70);
    const auto late = live_test::generate_torrent("late", {{"l.bin", 30000}}, 16384, 71);
    kept.write_data(dir.path() / "data");
    late.write_data(dir.path() / "data");
    auto session = start(listening_options(store));
    ASSERT_TRUE(session) << session.error().chain();
    const auto handle = add_complete(rt, **session, kept, dir.path() / "data");
    ASSERT_TRUE(handle);
    stop(*session);
    const auto before = folder_files(store);
    ASSERT_TRUE(before.contains("session.json"));

    ss::AddParams params;
    params.output_folder = (dir.path() / "data").string();
    params.append_default_sub_folder = true;
    params.allow_overwrite = true;
    const auto added = swarmkeep::runtime::block_on(rt, (*session)->add_torrent(bytes_source(late), params));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().chain(), "the session has stopped");
    const auto deleted = swarmkeep::runtime::block_on(rt, (*session)->delete_torrent(handle->info_hash(), true));
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().chain(), "the session has stopped");
    ss::ReaddRequest planned;
    planned.output_folder = dir.path() / "moved" / "kept";
    planned.operation = "move";
    const auto taken = swarmkeep::runtime::block_on(rt, ss::take_out(**session, handle, planned));
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().error.chain(), "the session has stopped");

    EXPECT_EQ(folder_files(store), before);
    EXPECT_EQ(kept.compare(dir.path() / "data"), "");
    EXPECT_TRUE((*session)->get(swarmkeep::TorrentIdOrHash(handle->info_hash())));
}

// A restore hands out its torrents faster than they are added: the start still
// returns only once every one is in the session, and the application's hook has
// seen each one's metainfo once, before its add (what it sets takes effect).
TEST_F(SessionTest, ARestoreEndsWithEveryTorrentAddedAndEachPassedThroughTheRestoreHook) {
    constexpr int k_count = 12;
    std::vector<live_test::GeneratedTorrent> torrents;
    for (int i = 0; i < k_count; ++i) {
        torrents.push_back(live_test::generate_torrent("many" + std::to_string(i),
                                                       {{"f.bin", 40000 + static_cast<std::size_t>(i)}}, 16384,
                                                       static_cast<std::uint32_t>(100 + i)));
        torrents.back().write_data(dir.path() / "data");
    }
    const auto store = dir.path() / "session";
    {
        auto session = start(listening_options(store));
        ASSERT_TRUE(session) << session.error().chain();
        for (const auto& torrent : torrents) {
            ss::AddParams params;
            params.output_folder = (dir.path() / "data").string();
            params.append_default_sub_folder = true;
            params.allow_overwrite = true;
            auto added = swarmkeep::runtime::block_on(rt, (*session)->add_torrent(bytes_source(torrent), params));
            ASSERT_TRUE(added) << added.error().chain();
            const auto handle = std::get<ss::AddedTorrent>(*added).handle.managed();
            ASSERT_TRUE(wait_for([&] { return finished(handle); }, std::chrono::seconds(30)));
        }
        stop(*session);
    }

    std::mutex seen_lock;
    std::map<std::string, int> seen;  // the torrent's name: how often the hook saw it
    const auto& held_back = torrents[3];
    auto o = listening_options(store);
    o.restore_hook = [&](const swarmkeep_bencode::Id20&, const swarmkeep_bencode::ByteBuffer& bytes,
                         ss::AddParams& params) {
        const std::lock_guard lock(seen_lock);
        for (const auto& torrent : torrents) {
            if (bytes == torrent.torrent_bytes) {
                ++seen[torrent.name];
            }
        }
        if (bytes == held_back.torrent_bytes) {
            params.paused = true;
        }
    };
    swarmkeep::log::Capture capture;
    auto session = start(std::move(o));
    ASSERT_TRUE(session) << session.error().chain();
    const auto restored = (*session)->torrents();
    ASSERT_EQ(restored.size(), static_cast<std::size_t>(k_count));
    {
        const std::lock_guard lock(seen_lock);
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(k_count));
        for (const auto& [name, times] : seen) {
            EXPECT_EQ(times, 1) << name;
        }
    }
    for (const auto& [id, torrent] : restored) {
        const auto hash = torrent->info_hash();
        const bool is_held_back =
            std::memcmp(hash.bytes().data(), held_back.info_hash.data(), held_back.info_hash.size()) == 0;
        EXPECT_EQ(torrent->is_paused(), is_held_back) << torrent->info_hash().to_hex();
    }
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::info, "restored 12 torrent(s) from the session folder"));
    stop(*session);
}

// A restore of a collection larger than the number it adds at a time: it waits for
// room again and again, and still brings back every torrent, each as it was stored,
// and ends, and each one's first work, held meanwhile, runs afterwards. A lost wake
// would leave the start waiting for ever, lost work a torrent initializing for ever.
TEST_F(SessionTest, ARestoreOfMoreTorrentsThanItAddsAtOnceBringsBackEveryOne) {
    constexpr int k_count = 300;
    std::map<std::string, bool> stored;  // info hash: stored paused
    {
        auto session = start(listening_options(dir.path() / "session"));
        ASSERT_TRUE(session) << session.error().chain();
        for (int i = 0; i < k_count; ++i) {
            const auto torrent = live_test::generate_torrent("room" + std::to_string(i), {{"f.bin", 1000}}, 16384,
                                                             static_cast<std::uint32_t>(500 + i));
            ss::AddParams params;
            params.output_folder = (dir.path() / "data").string();
            params.append_default_sub_folder = true;
            // Paused but for every seventh: nothing waits for data, and the restore
            // must keep each one's own state.
            params.paused = i % 7 != 0;
            auto added = swarmkeep::runtime::block_on(rt, (*session)->add_torrent(bytes_source(torrent), params));
            ASSERT_TRUE(added) << added.error().chain();
            stored[std::get<ss::AddedTorrent>(*added).handle.managed()->info_hash().to_hex()] = params.paused;
        }
        stop(*session);
    }
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(k_count));

    swarmkeep::log::Capture capture;
    auto starting = boost::asio::co_spawn(
        rt.executor(), ss::SessionImpl::create(rt, dir.path() / "downloads", listening_options(dir.path() / "session")),
        boost::asio::use_future);
    ASSERT_EQ(starting.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    auto session = starting.get();
    ASSERT_TRUE(session) << session.error().chain();
    std::map<std::string, bool> restored;
    for (const auto& [id, torrent] : (*session)->torrents()) {
        restored[torrent->info_hash().to_hex()] = torrent->is_paused();
    }
    EXPECT_EQ(restored, stored);
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::info, "restored 300 torrent(s) from the session folder"));
    // The first work of every one, held while the restore added them, is handed on.
    const auto torrents = (*session)->torrents();
    EXPECT_TRUE(wait_for(
        [&] {
            return std::ranges::none_of(torrents,
                                        [](const auto& entry) { return entry.second->state_name() == "initializing"; });
        },
        std::chrono::seconds(60)));
    stop(*session);
}

}  // namespace

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "torrent_state/streaming.hpp"

namespace {

// Opens a stream on the file and reads it to its end.
boost::asio::awaitable<swarmkeep::base::Result<std::vector<std::byte>>> read_whole_file(
    std::shared_ptr<swarmkeep::ManagedTorrent> torrent, std::size_t file, std::shared_ptr<std::atomic<bool>> opened) {
    auto stream = co_await torrent->open_file_reader(file);
    if (!stream) {
        co_return std::unexpected(std::move(stream.error()));
    }
    opened->store(true);
    std::vector<std::byte> out;
    std::vector<std::byte> buffer(10000);
    for (;;) {
        auto n = co_await stream->read(buffer);
        if (!n) {
            co_return swarmkeep::base::fail(std::move(n.error().error));
        }
        if (*n == 0) {
            break;
        }
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return out;
}

// Lookups by info hash go through an index beside the table: it must follow every
// add and removal, or a removed torrent would still be found or block its re-add.
// Without fast resume a torrent added paused has nothing to read before it is
// paused: its start must not wait on itself.
TEST_F(SessionTest, ATorrentAddedPausedWithoutFastResumeSettlesPausedAndStartsLater) {
    const auto torrent = live_test::generate_torrent("still", {{"s.bin", 70000}}, 32768, 23);
    torrent.write_data(dir.path() / "out");
    auto session = start(quiet_options());
    ASSERT_TRUE(session);
    ss::AddParams params;
    params.output_folder = (dir.path() / "out").string();
    params.append_default_sub_folder = true;
    params.allow_overwrite = true;
    params.paused = true;
    auto added = swarmkeep::runtime::block_on(rt, (*session)->add_torrent(bytes_source(torrent), params));
    ASSERT_TRUE(added && std::holds_alternative<ss::AddedTorrent>(*added));
    const auto handle = std::get<ss::AddedTorrent>(*added).handle.managed();
    ASSERT_TRUE(wait_for([&] { return handle->state_name() == "paused"; }, std::chrono::seconds(10)))
        << handle->state_name();
    ASSERT_TRUE(swarmkeep::runtime::block_on(rt, (*session)->unpause(handle)));
    ASSERT_TRUE(wait_for([&] { return finished(handle); }, std::chrono::seconds(30)));
    stop(*session);
}

TEST_F(SessionTest, TorrentsAreFoundByHashUntilRemovedAndCanBeAddedAgain) {
    const auto first = live_test::generate_torrent("one", {{"a.bin", 40000}}, 32768, 21);
    const auto second = live_test::generate_torrent("two", {{"b.bin", 40000}}, 32768, 22);
    auto session = start(quiet_options());
    ASSERT_TRUE(session);
    ss::AddParams params;
    params.output_folder = (dir.path() / "out").string();
    params.paused = true;
    const auto add = [&](const auto& torrent) {
        auto added = swarmkeep::runtime::block_on(rt, (*session)->add_torrent(bytes_source(torrent), params));
        EXPECT_TRUE(added && std::holds_alternative<ss::AddedTorrent>(*added));
        return added && std::holds_alternative<ss::AddedTorrent>(*added) ? std::get<ss::AddedTorrent>(*added).handle
                                                                         : swarmkeep::TorrentHandle();
    };
    const auto one = add(first);
    const auto two = add(second);
    ASSERT_TRUE(one && two);
    EXPECT_EQ((*session)->get(one.info_hash()), one.managed());
    EXPECT_EQ((*session)->get(two.info_hash()), two.managed());

    ASSERT_TRUE(swarmkeep::runtime::block_on(rt, (*session)->delete_torrent(one.info_hash(), false)));
    EXPECT_FALSE((*session)->get(one.info_hash()));
    EXPECT_EQ((*session)->get(two.info_hash()), two.managed());
    auto gone = swarmkeep::runtime::block_on(rt, (*session)->delete_torrent(one.info_hash(), false));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "no such torrent in db");

    const auto back = add(first);
    ASSERT_TRUE(back);
    EXPECT_NE(back.id(), one.id());
    EXPECT_EQ((*session)->get(back.info_hash()), back.managed());
    stop(*session);
}

// When the stream is opened: while the torrent downloads, or while it is paused
// (after it ran, or since it was added, its files not yet checked); a paused
// torrent's stream delivers once the torrent is resumed.
enum class PausedAt : std::uint8_t { Never, AfterRunning, Added };

struct StreamOpening {
    std::string name;
    PausedAt paused;
};

class StreamedFile : public SessionTest, public testing::WithParamInterface<StreamOpening> {};

TEST_P(StreamedFile, IsReadWhileTheTorrentDownloadsIt) {
    const auto torrent = live_test::generate_torrent("set", {{"a.bin", 50000}, {"movie.mkv", 700000}}, 32768, 23);
    torrent.write_data(dir.path() / "seed");
    auto seeder = start(listening_options(dir.path() / "seed-session"));
    ASSERT_TRUE(seeder) << seeder.error().chain();
    ss::AddParams seed_params;
    seed_params.output_folder = (dir.path() / "seed").string();
    seed_params.append_default_sub_folder = true;
    seed_params.allow_overwrite = true;
    auto seeded = swarmkeep::runtime::block_on(rt, (*seeder)->add_torrent(bytes_source(torrent), seed_params));
    ASSERT_TRUE(seeded) << seeded.error().chain();
    ASSERT_TRUE(wait_for([&] { return finished(std::get<ss::AddedTorrent>(*seeded).handle.managed()); },
                         std::chrono::seconds(30)));

    // The application is told of the finish once, by the engine itself.
    std::mutex finished_lock;
    std::vector<swarmkeep::TorrentId> finished_ids;
    auto leech_options = listening_options(dir.path() / "leech-session");
    leech_options.on_torrent_finished = [&](swarmkeep::TorrentId id) {
        const std::lock_guard lock(finished_lock);
        finished_ids.push_back(id);
    };
    auto leecher = start(leech_options);
    ASSERT_TRUE(leecher) << leecher.error().chain();
    ss::AddParams leech_params;
    leech_params.output_folder = (dir.path() / "leech").string();
    leech_params.append_default_sub_folder = true;
    leech_params.paused = GetParam().paused == PausedAt::Added;
    auto leeching = swarmkeep::runtime::block_on(rt, (*leecher)->add_torrent(bytes_source(torrent), leech_params));
    ASSERT_TRUE(leeching) << leeching.error().chain();
    const auto handle = std::get<ss::AddedTorrent>(*leeching).handle.managed();
    if (GetParam().paused == PausedAt::Added) {
        ASSERT_TRUE(wait_for([&] { return handle->state_name() == "paused"; }, std::chrono::seconds(30)));
    } else {
        ASSERT_TRUE(wait_for([&] { return handle->live() != nullptr; }, std::chrono::seconds(30)));
    }
    if (GetParam().paused == PausedAt::AfterRunning) {
        ASSERT_TRUE(swarmkeep::runtime::block_on(rt, (*leecher)->pause(handle)));
        ASSERT_EQ(handle->state_name(), "paused");
    }

    // The reader starts before any piece is there and waits for them.
    auto opened = std::make_shared<std::atomic<bool>>(false);
    auto reading = boost::asio::co_spawn(rt.executor(), read_whole_file(handle, 1, opened), boost::asio::use_future);
    ASSERT_TRUE(wait_for([&] { return opened->load(); }, std::chrono::seconds(30)));
    EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    if (GetParam().paused != PausedAt::Never) {
        ASSERT_TRUE(swarmkeep::runtime::block_on(rt, (*leecher)->unpause(handle)));
        ASSERT_TRUE(wait_for([&] { return handle->live() != nullptr; }, std::chrono::seconds(30)));
    }
    ASSERT_TRUE(
        handle->live()
            ->add_peer_if_not_seen(*(*seeder)->listen_addr(), swarmkeep::torrent_state::live::PeerSource::Initial)
            .value());
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto bytes = reading.get();
    ASSERT_TRUE(bytes) << bytes.error().chain();
    EXPECT_EQ(*bytes, torrent.files[1].second);
    stop(*leecher);
    stop(*seeder);
}

INSTANTIATE_TEST_SUITE_P(Opened, StreamedFile,
                         testing::Values(StreamOpening{"WhileLive", PausedAt::Never},
                                         StreamOpening{"WhilePausedAfterRunning", PausedAt::AfterRunning},
                                         StreamOpening{"WhileAddedPausedAndUnchecked", PausedAt::Added}),
                         [](const auto& c) { return c.param.name; });

}  // namespace
