// The torrent service starts a torrent's web seeds itself: a .torrent made by
// mktorrent whose only source is its "url-list" downloads once added, through the
// service's HTTP client (here over the settings' SOCKS5 proxy, a loopback one);
// and a torrent that was still downloading when the service stopped, or was
// paused, or was added paused, gets its web seeds again when it starts.
#include <gtest/gtest.h>

#include <fstream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "bittorrent/detail/service.hpp"
#include "bittorrent/session.hpp"
#include "core/profile.hpp"
#include "core/records.hpp"
#include "loopback_servers.hpp"
#include "opentracker_process.hpp"
#include "support/engine_peers.hpp"
#include "support/held_at.hpp"
#include "support/programs.hpp"
#include "support/service_fixture.hpp"
#include "support/settings_store.hpp"
#include "swarmkeep/session/readd.hpp"

namespace {

namespace bs = bittorrent::session;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bittorrent::testing::have_program;
using bittorrent::testing::read_file;
using bittorrent::testing::run_program;
using bittorrent::testing::TempDir;
using bittorrent::testing::wait_until;
using bittorrent::testing::write_random_file;
using swarmkeep_http::testing::HttpReply;
using swarmkeep_http::testing::HttpRequestRecord;
using swarmkeep_http::testing::LoopbackHttpServer;
using swarmkeep_http::testing::LoopbackSocksServer;

class WebSeedService : public ::testing::Test {
protected:
    // Quiet settings: no DHT, local discovery or uTP, and strict mode over the
    // test's proxy so that no UPnP search leaves the machine.
    WebSeedService() : store(fw_test::SettingsStore::Start::migrated) {
        fw_test::make_quiet(store.config(), store.folder() / "downloads", socks.port());
    }

    void SetUp() override {
        if (!have_program("mktorrent")) {
            GTEST_SKIP() << "mktorrent is not installed";
        }
        content = dir.path() / "Served Set";
        write_random_file(content / "a.bin", 200001, 11);
        write_random_file(content / "b" / "c.bin", 90000, 12);
        files = {{"/w/Served%20Set/a.bin", text(read_file(content / "a.bin"))},
                 {"/w/Served%20Set/b/c.bin", text(read_file(content / "b" / "c.bin"))}};
        const fs::path out = dir.path() / "served.torrent";
        const auto made =
            run_program({"mktorrent", "-l", "15", "-w", http.url("/w"), "-o", out.string(), content.string()});
        ASSERT_EQ(made.exit_code, 0) << made.output;
        torrent = read_file(out);
    }

    static std::string text(const std::vector<std::byte>& bytes) {
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }

    HttpReply answer(const HttpRequestRecord& r) {
        if (!serving.load()) {
            return HttpReply::with(503, "");
        }
        {
            // From the request numbered `hold_from` on, the server says nothing until released.
            std::unique_lock lock(hold_lock);
            if (hold_from >= 0 && answered >= hold_from) {
                held.wait_for(lock, 30s, [this] { return released; });
                return HttpReply::with(503, "");
            }
            ++answered;
        }
        const auto file = files.find(r.target);
        const auto range = r.header("Range");
        if (file == files.end() || !range || !range->starts_with("bytes=")) {
            return HttpReply::with(404, "");
        }
        const auto dash = range->find('-');
        const std::size_t first = std::stoul(range->substr(6, dash - 6));
        const std::size_t last = std::stoul(range->substr(dash + 1));
        if (last < first || last >= file->second.size()) {
            return HttpReply::with(416, "");
        }
        return HttpReply::with(206, file->second.substr(first, last - first + 1));
    }

    std::shared_ptr<bs::Session> start() {
        const core::Profile profile(store.folder(), std::chrono::system_clock::now(), false);
        auto service = bs::Session::start(profile, store.config().database(), store.config());
        EXPECT_TRUE(service) << service.error().chain();
        return service ? *service : nullptr;
    }

    // Adds the torrent paused; its info hash once its row says so (empty after 30 s).
    std::string add_paused(bs::Session& service) {
        if (!service.add_torrent(
                bs::TorrentFile{torrent},
                bs::AddTorrentOptions{.save_path = {}, .only_files = {}, .label_id = {}, .start = false})) {
            return {};
        }
        std::string hash;
        (void)wait_until(
            [&] {
                const auto rows = service.torrents(service.labels());
                if (rows.size() == 1 && rows[0].state == bs::TorrentStatus::DownloadingPaused) {
                    hash = rows[0].info_hash;
                }
                return !hash.empty();
            },
            30s);
        return hash;
    }
    bool complete(bs::Session& service) {
        const auto rows = service.torrents(service.labels());
        // Progress alone also reaches 1 at the end of the first check, before any download.
        return rows.size() == 1 && rows[0].state == bs::TorrentStatus::Uploading && rows[0].progress >= 1.0F;
    }

    void expect_downloaded() const {
        const fs::path got = store.folder() / "downloads" / "Served Set";
        EXPECT_TRUE(read_file(got / "a.bin") == read_file(content / "a.bin"));
        EXPECT_TRUE(read_file(got / "b" / "c.bin") == read_file(content / "b" / "c.bin"));
    }

    void TearDown() override { release(); }
    void release() {
        const std::lock_guard lock(hold_lock);
        released = true;
        held.notify_all();
    }

    std::mutex hold_lock;
    std::condition_variable held;
    int hold_from = -1;
    int answered = 0;
    bool released = false;
    // The servers go first when the test ends, so no request finds the files gone.
    fw_test::SettingsStore store;
    TempDir dir;
    fs::path content;
    std::map<std::string, std::string> files;
    std::vector<std::byte> torrent;
    std::atomic<bool> serving{true};
    LoopbackSocksServer socks;
    LoopbackHttpServer http{[this](const HttpRequestRecord& r) { return answer(r); }};
};

TEST_F(WebSeedService, AddedTorrentDownloadsFromItsUrlListAlone) {
    auto service = start();
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->add_torrent(bs::TorrentFile{torrent}, bs::AddTorrentOptions{}));
    ASSERT_TRUE(wait_until([&] { return complete(*service); }, 60s)) << http.request_count() << " requests";
    expect_downloaded();
    // The fetches went through the client the settings configure.
    const auto targets = socks.targets();
    EXPECT_NE(std::find(targets.begin(), targets.end(), "127.0.0.1:" + std::to_string(http.port())), targets.end());
    service->save_running_state();
}

// A web seed is one of its torrent's peers only while its server answers: its
// stream to the engine is the program's own, live as soon as it is attached
// whatever its server does. A server that holds the seed's first request has
// given nothing, and the seed is not listed; one that gave a piece and holds
// the next shows it, live at its address.
struct HeldServer {
    const char* name;
    int hold_from;  // the first request the server holds
    bool listed;
};

class WebSeedRow : public WebSeedService, public ::testing::WithParamInterface<HeldServer> {};

TEST_P(WebSeedRow, IsAPeerOnlyWhileItsServerAnswers) {
    hold_from = GetParam().hold_from;
    auto service = start();
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->add_torrent(bs::TorrentFile{torrent}, bs::AddTorrentOptions{}));
    // The seed asks only once the engine, its peer, asks it for a piece.
    ASSERT_TRUE(http.wait_for_requests(std::size_t(hold_from) + 1));
    const auto rows = service->torrents(service->labels());
    ASSERT_EQ(rows.size(), 1U);
    const auto seed_rows = [&] {
        std::vector<bs::PeerSummary> out;
        for (const auto& peer : service->peers(rows[0].info_hash)) {
            if (peer.addr == "127.88.0.0:1") {
                out.push_back(peer);
            }
        }
        return out;
    };
    // The torrent's row counts it as a connected seed likewise.
    const auto row = [&] { return service->torrent(rows[0].info_hash).value_or(bs::TorrentSummary{}); };
    if (GetParam().listed) {
        ASSERT_TRUE(wait_until([&] { return seed_rows().size() == 1; }, 10s));
        EXPECT_EQ(seed_rows().at(0).state, "live");
        EXPECT_GT(seed_rows().at(0).fetched_bytes, 0U);
        EXPECT_TRUE(wait_until([&] { return row().seeds == 1 && row().availability >= 1.0F; }, 10s))
            << row().seeds << " seeds, availability " << row().availability;
    } else {
        EXPECT_TRUE(seed_rows().empty());
        EXPECT_EQ(row().seeds, 0U);
        EXPECT_EQ(row().peers, 0U);
        EXPECT_LT(row().availability, 1.0F);
    }
    release();
    service->save_running_state();
}

INSTANTIATE_TEST_SUITE_P(Servers, WebSeedRow,
                         ::testing::Values(HeldServer{"silent_from_the_first_request", 0, false},
                                           HeldServer{"silent_after_a_piece", 1, true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(WebSeedService, RestoredTorrentGetsItsWebSeedsAgain) {
    serving = false;
    {
        auto service = start();
        ASSERT_TRUE(service);
        ASSERT_TRUE(service->add_torrent(bs::TorrentFile{torrent}, bs::AddTorrentOptions{}));
        // The seed is at work, but the server has nothing to give yet.
        ASSERT_TRUE(http.wait_for_requests(1));
        EXPECT_FALSE(complete(*service));
        service->save_running_state();
    }
    serving = true;
    const std::size_t before = http.request_count();
    auto again = start();
    ASSERT_TRUE(again);
    ASSERT_TRUE(wait_until([&] { return complete(*again); }, 60s)) << http.request_count() - before << " requests";
    expect_downloaded();
    again->save_running_state();
}

TEST_F(WebSeedService, RecheckedTorrentFetchesADamagedPieceFromItsWebSeedAgain) {
    auto service = start();
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->add_torrent(bs::TorrentFile{torrent}, bs::AddTorrentOptions{}));
    ASSERT_TRUE(wait_until([&] { return complete(*service); }, 60s)) << http.request_count() << " requests";
    const auto rows = service->torrents(service->labels());
    ASSERT_EQ(rows.size(), 1U);
    const std::string hash = rows[0].info_hash;
    // One flipped byte: the recheck finds its piece missing, and only the web seed has it.
    const fs::path damaged = store.folder() / "downloads" / "Served Set" / "a.bin";
    {
        std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100000);
        f.put('\x5a' ^ static_cast<char>(read_file(damaged)[100000]));
    }
    ASSERT_NE(read_file(damaged), read_file(content / "a.bin"));
    const std::size_t before = http.request_count();
    service->recheck(hash);
    ASSERT_TRUE(wait_until([&] { return http.request_count() > before && complete(*service); }, 60s))
        << http.request_count() - before << " requests";
    expect_downloaded();
    service->save_running_state();
}

TEST_F(WebSeedService, ResumedTorrentFetchesFromItsWebSeedsAgain) {
    serving = false;
    auto service = start();
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->add_torrent(bs::TorrentFile{torrent}, bs::AddTorrentOptions{}));
    ASSERT_TRUE(http.wait_for_requests(1));
    const auto rows = service->torrents(service->labels());
    ASSERT_EQ(rows.size(), 1U);
    const std::string hash = rows[0].info_hash;
    // The pause closes the seed's connection, which ends it.
    service->pause(hash);
    ASSERT_TRUE(wait_until(
        [&] {
            const auto now = service->torrents(service->labels());
            return now.size() == 1 && now[0].state == bs::TorrentStatus::DownloadingPaused;
        },
        30s));
    serving = true;
    service->resume(hash);
    ASSERT_TRUE(wait_until([&] { return complete(*service); }, 60s)) << http.request_count() << " requests";
    expect_downloaded();
    service->save_running_state();
}

TEST_F(WebSeedService, TorrentAddedPausedUsesItsWebSeedsOnceStarted) {
    auto service = start();
    ASSERT_TRUE(service);
    const std::string hash = add_paused(*service);
    ASSERT_FALSE(hash.empty());
    EXPECT_EQ(http.request_count(), 0U);
    service->resume(hash);
    ASSERT_TRUE(wait_until([&] { return complete(*service); }, 60s)) << http.request_count() << " requests";
    expect_downloaded();
    service->save_running_state();
}

// A paused torrent transfers nothing until resumed, also when a second recheck
// (or a move, or a tracker edit) takes it out again while the check of the first
// one runs: a paused torrent under its check is still paused, and comes back
// paused with what its check found; its web seeds wait for the resume.
TEST_F(WebSeedService, PausedTorrentRecheckedDuringItsRecheckFetchesNothingUntilResumed) {
    auto service = start();
    ASSERT_TRUE(service);
    const std::string hash = add_paused(*service);
    ASSERT_FALSE(hash.empty());
    const auto added = service->service()->find_torrent(hash);
    swarmkeep::TorrentHandle checking;
    {
        bittorrent::testing::HeldAt checks("checking");
        service->recheck(hash);
        ASSERT_TRUE(wait_until([&] { return checks.holding(); }, 30s));
        checking = service->service()->find_torrent(hash);
        ASSERT_TRUE(checking && checking != added);
        ASSERT_TRUE(checking.is_paused());
        service->recheck(hash);
        // The second re-add has taken the torrent out, its snapshot taken.
        ASSERT_TRUE(wait_until([&] { return service->service()->find_torrent(hash) != checking; }, 30s));
    }
    ASSERT_TRUE(wait_until(
        [&] {
            const auto now = service->service()->find_torrent(hash);
            return now && now != checking && now.state_name() != "initializing";
        },
        30s));
    EXPECT_EQ(service->service()->find_torrent(hash).state_name(), "paused");
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(http.request_count(), 0U);
    const fs::path got = store.folder() / "downloads" / "Served Set";
    for (const fs::path& file : {got / "a.bin", got / "b" / "c.bin"}) {
        const auto bytes = fs::exists(file) ? read_file(file) : std::vector<std::byte>{};
        EXPECT_TRUE(std::ranges::all_of(bytes, [](std::byte b) { return b == std::byte{0}; })) << file;
    }
    const auto rows = service->torrents(service->labels());
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].state, bs::TorrentStatus::DownloadingPaused);
    service->resume(hash);
    ASSERT_TRUE(wait_until([&] { return complete(*service); }, 60s)) << http.request_count() << " requests";
    expect_downloaded();
    service->save_running_state();
}

}  // namespace
