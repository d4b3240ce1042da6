// Adding torrents to an engine session the three ways a user does, each ending in a
// download: a magnet link whose metadata comes from a real aria2c seeder found
// through opentracker, a .torrent URL on a loopback HTTP server, and then the
// torrent operations: pause, resume, a new file selection and deletion with and
// without the files.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "loopback_servers.hpp"
#include "managed_torrent.hpp"
#include "opentracker_process.hpp"
#include "session/session_impl.hpp"
#include "support/conn_support.hpp"
#include "support/live_harness.hpp"
#include "support/session_support.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/listen/listener_options.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "torrent_state/live/live_state.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ss = swarmkeep::session;
using session_test::finished;
using session_test::wait_for;
using swarmkeep_dualstack_sockets::SocketAddr;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The body of a GET to 127.0.0.1:port (empty when it fails).
std::string http_get(std::uint16_t port, const std::string& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
            reply.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    const auto body = reply.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : reply.substr(body + 4);
}

std::string percent_encoded(const std::array<std::byte, 20>& hash) {
    std::string out;
    for (const auto b : hash) {
        out += fmt::format("%{:02X}", static_cast<unsigned>(b));
    }
    return out;
}

std::string hex(const std::array<std::byte, 20>& hash) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const auto b : hash) {
        out += digits[static_cast<unsigned>(b) >> 4];
        out += digits[static_cast<unsigned>(b) & 15];
    }
    return out;
}

class SessionAdds : public testing::Test {
protected:
    void SetUp() override { session_test::log_from_environment(); }

    std::shared_ptr<ss::SessionImpl> start(const std::string& name, bool trackers = false) {
        ss::SessionOptions base;
        base.disable_trackers = !trackers;
        if (trackers) {
            // A loopback listener announces no port of its own: name it.
            const auto port = conn_test::free_tcp_port();
            swarmkeep::listen::ListenerOptions listen;
            listen.listen_addr = SocketAddr::parse("127.0.0.1:" + std::to_string(port)).value();
            listen.announce_port = port;
            base.listen = listen;
        }
        auto o = session_test::loopback_options(dir.path() / (name + "-session"), std::move(base));
        auto s = swarmkeep::runtime::block_on(rt, ss::SessionImpl::create(rt, dir.path() / name, std::move(o)));
        EXPECT_TRUE(s) << s.error().chain();
        if (!s) {
            return nullptr;
        }
        sessions.push_back(*s);
        return *s;
    }

    swarmkeep::base::Result<ss::AddOutcome> add(const std::shared_ptr<ss::SessionImpl>& session, ss::AddSource source,
                                                ss::AddParams params) {
        return swarmkeep::runtime::block_on(rt, session->add_torrent(std::move(source), std::move(params)));
    }

    ss::AddSource bytes_source() const {
        return ss::AddTorrentFileBytes{std::make_shared<const swarmkeep_bencode::ByteBuffer>(torrent.torrent_bytes)};
    }

    ss::AddParams params_for(const std::string& folder) const {
        ss::AddParams p;
        p.output_folder = (dir.path() / folder).string();
        p.append_default_sub_folder = true;
        return p;
    }

    std::shared_ptr<ss::SessionImpl> seeder() {
        torrent.write_data(dir.path() / "seed");
        auto s = start("seeder");
        if (!s) {
            return nullptr;
        }
        auto p = params_for("seed");
        p.allow_overwrite = true;
        auto added = add(s, bytes_source(), p);
        EXPECT_TRUE(added) << added.error().chain();
        if (!added) {
            return nullptr;
        }
        const auto handle = std::get<ss::AddedTorrent>(*added).handle.managed();
        EXPECT_TRUE(wait_for([&] { return finished(handle); }, 30s));
        return s;
    }

    void TearDown() override {
        for (const auto& s : sessions) {
            swarmkeep::runtime::block_on(rt, s->stop());
        }
    }

    conn_test::TempDir dir;
    swarmkeep::runtime::Runtime rt{2};
    live_test::GeneratedTorrent torrent = live_test::generate_torrent(
        "adds", {{"first.bin", 300000}, {"second/part.bin", 200001}, {"third.txt", 5000}}, 32768, 21);
    std::vector<std::shared_ptr<ss::SessionImpl>> sessions;
};

TEST_F(SessionAdds, AMagnetResolvesFromAnAria2SeederFoundThroughOpentracker) {
    if (!conn_test::have_program("aria2c")) {
        GTEST_SKIP() << "aria2c is not installed";
    }
    const swarmkeep_bencode::Id20 hash(torrent.info_hash);
    std::string why;
    auto tracker = tracker_test::Opentracker::start({hash}, why);
    if (!tracker) {
        if (why == "opentracker is not installed") {
            GTEST_SKIP() << why;
        }
        FAIL() << why;
    }
    torrent.write_data(dir.path() / "aria2-seed");
    const auto file = torrent.write_torrent(dir.path() / "adds.torrent");
    conn_test::Child aria2;
    const auto log = dir.path() / "aria2c.log";
    const auto port = conn_test::free_tcp_port();
    ASSERT_TRUE(aria2.start(
        {"aria2c", "--no-conf", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
         "--enable-peer-exchange=false", "--bt-external-ip=127.0.0.1", "--listen-port=" + std::to_string(port),
         "--bt-tracker=" + tracker->http_url(), "--seed-ratio=0", "--check-integrity=true", "--summary-interval=0",
         "--console-log-level=warn", "--stop-with-process=" + std::to_string(::getpid()), "-d",
         (dir.path() / "aria2-seed").string(), file.string()},
        log));
    ASSERT_TRUE(conn_test::wait_for_listener(port, 60s)) << read_text(log);
    // The tracker knows the seeder before the leecher's first announce, which would
    // otherwise find nobody and wait out the tracker's interval.
    ASSERT_TRUE(conn_test::wait_until(
        [&] {
            const auto scrape = http_get(tracker->port(), "/scrape?info_hash=" + percent_encoded(torrent.info_hash));
            return scrape.find("8:completei1e") != std::string::npos;
        },
        60s))
        << read_text(log);

    auto leecher = start("leecher", true);
    ASSERT_TRUE(leecher);
    const std::string magnet = "magnet:?xt=urn:btih:" + hex(torrent.info_hash) + "&dn=adds&tr=" + tracker->http_url();
    auto added = add(leecher, ss::AddUrl{magnet}, params_for("leech"));
    ASSERT_TRUE(added) << added.error().chain() << read_text(log);
    const auto handle = std::get<ss::AddedTorrent>(*added).handle.managed();
    ASSERT_TRUE(wait_for([&] { return finished(handle); }, 80s)) << read_text(log);
    EXPECT_EQ(torrent.compare(dir.path() / "leech"), "");
    // The resolved info is the torrent's own.
    EXPECT_EQ(handle->metadata()->info_bytes().size(), torrent.metadata->info_bytes().size());
}

TEST_F(SessionAdds, ATorrentUrlIsFetchedAndDownloads) {
    auto seed = seeder();
    ASSERT_TRUE(seed);
    const std::string body(reinterpret_cast<const char*>(torrent.torrent_bytes.data()), torrent.torrent_bytes.size());
    swarmkeep_http::testing::LoopbackHttpServer server([&](const swarmkeep_http::testing::HttpRequestRecord& r) {
        return r.target == "/files/adds.torrent" ? swarmkeep_http::testing::HttpReply::ok(body)
                                                 : swarmkeep_http::testing::HttpReply::with(404, "");
    });
    auto leecher = start("leecher");
    ASSERT_TRUE(leecher);
    auto p = params_for("leech");
    p.initial_peers = std::vector<SocketAddr>{*seed->listen_addr()};
    auto added = add(leecher, ss::AddUrl{server.url("/files/adds.torrent")}, p);
    ASSERT_TRUE(added) << added.error().chain();
    const auto handle = std::get<ss::AddedTorrent>(*added).handle.managed();
    ASSERT_TRUE(wait_for([&] { return finished(handle); }, 60s));
    EXPECT_EQ(torrent.compare(dir.path() / "leech"), "");

    // The same URL again names the torrent already there.
    auto again = add(leecher, ss::AddUrl{server.url("/files/adds.torrent")}, p);
    ASSERT_TRUE(again) << again.error().chain();
    EXPECT_TRUE(std::holds_alternative<ss::AlreadyPresent>(*again));
    // A URL that answers with an error adds nothing.
    auto missing = add(leecher, ss::AddUrl{server.url("/files/none.torrent")}, p);
    EXPECT_FALSE(missing);
    EXPECT_EQ(leecher->torrents().size(), 1u);
}

TEST_F(SessionAdds, PauseResumeSelectAndDelete) {
    auto seed = seeder();
    ASSERT_TRUE(seed);
    auto leecher = start("leecher");
    ASSERT_TRUE(leecher);
    auto p = params_for("leech");
    p.initial_peers = std::vector<SocketAddr>{*seed->listen_addr()};
    p.only_files = std::vector<std::size_t>{0};
    auto added = add(leecher, bytes_source(), p);
    ASSERT_TRUE(added) << added.error().chain();
    const auto handle = std::get<ss::AddedTorrent>(*added).handle.managed();
    ASSERT_TRUE(wait_for([&] { return finished(handle); }, 60s));
    const fs::path root = dir.path() / "leech" / "adds";
    EXPECT_EQ(read_text(root / "first.bin").size(), 300000u);

    // Selecting every file brings the rest from the peer set aside as not needed.
    ASSERT_TRUE(swarmkeep::runtime::block_on(rt, leecher->update_only_files(handle, {0, 1, 2})));
    ASSERT_TRUE(wait_for([&] { return finished(handle) && handle->stats().progress_bytes == 505001u; }, 60s));
    EXPECT_EQ(torrent.compare(dir.path() / "leech"), "");

    // Pause and resume keep what is there.
    ASSERT_TRUE(swarmkeep::runtime::block_on(rt, leecher->pause(handle)));
    EXPECT_EQ(handle->state_name(), "paused");
    EXPECT_TRUE(handle->is_paused());
    ASSERT_TRUE(swarmkeep::runtime::block_on(rt, leecher->unpause(handle)));
    EXPECT_FALSE(handle->is_paused());
    ASSERT_TRUE(wait_for([&] { return finished(handle); }, 30s));
    EXPECT_EQ(handle->stats().progress_bytes, 505001u);

    // Deleting without files leaves them; with files removes exactly the torrent's.
    const auto id = handle->shared().id;
    ASSERT_TRUE(swarmkeep::runtime::block_on(rt, leecher->delete_torrent(id, false)));
    EXPECT_TRUE(leecher->torrents().empty());
    EXPECT_EQ(torrent.compare(dir.path() / "leech"), "");
    std::ofstream(root / "second" / "mine.txt") << "not the torrent's";
    p.allow_overwrite = true;  // the files of the first add are still there
    auto back = add(leecher, bytes_source(), p);
    ASSERT_TRUE(back) << back.error().chain();
    const auto again = std::get<ss::AddedTorrent>(*back).handle.managed();
    ASSERT_TRUE(wait_for([&] { return again->live() != nullptr; }, 30s));
    ASSERT_TRUE(swarmkeep::runtime::block_on(rt, leecher->delete_torrent(again->shared().id, true)));
    EXPECT_FALSE(fs::exists(root / "first.bin"));
    EXPECT_FALSE(fs::exists(root / "second" / "part.bin"));
    EXPECT_FALSE(fs::exists(root / "third.txt"));
    EXPECT_EQ(read_text(root / "second" / "mine.txt"), "not the torrent's");
    // Deleting it again names what is missing.
    EXPECT_FALSE(swarmkeep::runtime::block_on(rt, leecher->delete_torrent(again->shared().id, true)));
}

// A restored seed that waits for its first peer keeps announcing: the leecher its
// tracker hands out wakes it, and it serves the leecher, which never learned the
// seed's address (it announced before the seed came back, and announces again only
// after the tracker's interval).
TEST_F(SessionAdds, ARestoredSeedThatWaitsIsWokenByAPeerItsTrackerHandsOut) {
    const swarmkeep_bencode::Id20 hash(torrent.info_hash);
    std::string why;
    auto tracker = tracker_test::Opentracker::start({hash}, why);
    if (!tracker) {
        if (why == "opentracker is not installed") {
            GTEST_SKIP() << why;
        }
        FAIL() << why;
    }
    const auto with_tracker = [&](const std::string& folder) {
        auto p = params_for(folder);
        p.trackers = std::vector<std::string>{tracker->http_url()};
        return p;
    };
    torrent.write_data(dir.path() / "seed");
    {
        // Stored without announcing: no session of this seed is known to the tracker.
        auto first = start("seeder");
        ASSERT_TRUE(first);
        auto p = with_tracker("seed");
        p.allow_overwrite = true;
        auto added = add(first, bytes_source(), p);
        ASSERT_TRUE(added) << added.error().chain();
        const auto handle = std::get<ss::AddedTorrent>(*added).handle.managed();
        ASSERT_TRUE(wait_for([&] { return finished(handle); }, 30s));
        swarmkeep::runtime::block_on(rt, first->stop());
        sessions.clear();
    }

    auto leecher = start("leecher", true);
    ASSERT_TRUE(leecher);
    auto leeching = add(leecher, bytes_source(), with_tracker("leech"));
    ASSERT_TRUE(leeching) << leeching.error().chain();
    const auto got = std::get<ss::AddedTorrent>(*leeching).handle.managed();
    ASSERT_TRUE(conn_test::wait_until(
        [&] {
            const auto scrape = http_get(tracker->port(), "/scrape?info_hash=" + percent_encoded(torrent.info_hash));
            return scrape.find("10:incompletei1e") != std::string::npos;
        },
        60s));

    auto seeder = start("seeder", true);
    ASSERT_TRUE(seeder);
    ASSERT_EQ(seeder->torrents().size(), 1u);
    const auto seed = seeder->torrents().front().second;
    ASSERT_TRUE(wait_for([&] { return finished(got); }, 60s));
    EXPECT_EQ(torrent.compare(dir.path() / "leech"), "");
    EXPECT_FALSE(seed->dormant());
    EXPECT_NE(seed->live(), nullptr);
}

}  // namespace
