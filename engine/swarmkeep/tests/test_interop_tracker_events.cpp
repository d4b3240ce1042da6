// What a torrent's trackers hear of its life, over HTTP and over UDP: "started"
// when it starts and after a resume, "completed" once when its download from a
// seeder (a second engine on loopback) finishes, "stopped" on pause, removal and
// exit, and no "completed" for a torrent added complete. The tracker is a scripted
// one that records the event of every announce.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "event_tracker.hpp"
#include "managed_torrent.hpp"
#include "session/session_impl.hpp"
#include "support/conn_support.hpp"
#include "support/live_harness.hpp"
#include "support/session_support.hpp"
#include "swarmkeep/listen/listener_options.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
namespace ss = swarmkeep::session;
using session_test::finished;
using session_test::wait_for;
using swarmkeep_dualstack_sockets::SocketAddr;
using tracker_test::EventTracker;

using Events = std::vector<std::string>;

class TrackerEvents : public testing::Test {
protected:
    void SetUp() override { session_test::log_from_environment(); }

    std::shared_ptr<ss::SessionImpl> start(const std::string& name, bool trackers) {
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

    std::shared_ptr<swarmkeep::ManagedTorrent> add(const std::shared_ptr<ss::SessionImpl>& session,
                                                   const std::string& folder, bool with_trackers) {
        ss::AddParams p;
        p.output_folder = (dir.path() / folder).string();
        p.append_default_sub_folder = true;
        p.allow_overwrite = true;
        if (with_trackers) {
            p.trackers = std::vector<std::string>{tracker.http_url(), tracker.udp_url()};
        }
        auto added = swarmkeep::runtime::block_on(
            rt,
            session->add_torrent(
                ss::AddTorrentFileBytes{std::make_shared<const swarmkeep_bencode::ByteBuffer>(torrent.torrent_bytes)},
                std::move(p)));
        EXPECT_TRUE(added) << added.error().chain();
        if (!added) {
            return nullptr;
        }
        return std::get<ss::AddedTorrent>(*added).handle.managed();
    }

    // The events of the torrent's announces over one protocol, in order.
    [[nodiscard]] Events events(bool udp) const {
        Events out;
        const std::string hash(reinterpret_cast<const char*>(torrent.info_hash.data()), torrent.info_hash.size());
        for (const auto& a : tracker.announces()) {
            if (a.udp == udp && a.info_hash == hash) {
                out.push_back(a.event);
            }
        }
        return out;
    }
    [[nodiscard]] static std::size_t count(const Events& e, const std::string& event) {
        return static_cast<std::size_t>(std::count(e.begin(), e.end(), event));
    }
    // Both protocols have heard `event` `n` times.
    bool both_heard(const std::string& event, std::size_t n) {
        return wait_for([&] { return count(events(false), event) >= n && count(events(true), event) >= n; }, 30s);
    }

    // Stops the session at once (the exit), not again at the end.
    void stop(const std::shared_ptr<ss::SessionImpl>& session) {
        std::erase(sessions, session);
        swarmkeep::runtime::block_on(rt, session->stop());
    }

    void TearDown() override {
        for (const auto& s : sessions) {
            swarmkeep::runtime::block_on(rt, s->stop());
        }
    }

    conn_test::TempDir dir;
    swarmkeep::runtime::Runtime rt{2};
    EventTracker tracker;
    live_test::GeneratedTorrent torrent =
        live_test::generate_torrent("events", {{"one.bin", 300000}, {"two.bin", 70001}}, 32768, 5);
    std::vector<std::shared_ptr<ss::SessionImpl>> sessions;
};

TEST_F(TrackerEvents, StartedCompletedStoppedOverHttpAndUdp) {
    // The seeder, found only through the tracker.
    torrent.write_data(dir.path() / "seed");
    auto seeder = start("seeder", false);
    ASSERT_TRUE(seeder);
    const auto seed = add(seeder, "seed", false);
    ASSERT_TRUE(seed);
    ASSERT_TRUE(wait_for([&] { return finished(seed); }, 30s));
    tracker.set_peer_port(seeder->listen_addr()->port());

    auto leecher = start("leecher", true);
    ASSERT_TRUE(leecher);
    const auto got = add(leecher, "leech", true);
    ASSERT_TRUE(got);
    ASSERT_TRUE(wait_for([&] { return finished(got); }, 60s));
    EXPECT_EQ(torrent.compare(dir.path() / "leech"), "");

    // completed, once, after the first announce's started, with nothing left.
    ASSERT_TRUE(both_heard("completed", 1))
        << testing::PrintToString(events(false)) << testing::PrintToString(events(true));
    for (const bool udp : {false, true}) {
        const Events e = events(udp);
        EXPECT_EQ(e.front(), "started") << udp;
        EXPECT_EQ(count(e, "completed"), 1u) << udp;
    }
    for (const auto& a : tracker.announces()) {
        if (a.event == "completed") {
            EXPECT_EQ(a.left, 0u);
        }
    }

    // Pause: stopped; resume: started again.
    ASSERT_TRUE(swarmkeep::runtime::block_on(rt, leecher->pause(got)).has_value());
    ASSERT_TRUE(both_heard("stopped", 1)) << testing::PrintToString(events(false));
    ASSERT_TRUE(swarmkeep::runtime::block_on(rt, leecher->unpause(got)).has_value());
    ASSERT_TRUE(both_heard("started", 2)) << testing::PrintToString(events(false));

    // Removal: stopped.
    ASSERT_TRUE(swarmkeep::runtime::block_on(rt, leecher->delete_torrent(got->shared().id, false)).has_value());
    ASSERT_TRUE(both_heard("stopped", 2)) << testing::PrintToString(events(false));

    // Added again with its data complete: started, never completed; stopped at exit.
    const auto again = add(leecher, "leech", true);
    ASSERT_TRUE(again);
    ASSERT_TRUE(wait_for([&] { return finished(again); }, 30s));
    ASSERT_TRUE(both_heard("started", 3)) << testing::PrintToString(events(false));
    stop(leecher);
    ASSERT_TRUE(both_heard("stopped", 3)) << testing::PrintToString(events(false));
    for (const bool udp : {false, true}) {
        const Events e = events(udp);
        EXPECT_EQ(count(e, "completed"), 1u) << udp << testing::PrintToString(e);
        EXPECT_EQ(e.back(), "stopped") << udp << testing::PrintToString(e);
    }
}

// A tracker that stops answering does not hold up the exit: the stopped announces
// are given a bound of a few seconds.
TEST_F(TrackerEvents, ADeadTrackerDoesNotHoldUpTheExit) {
    torrent.write_data(dir.path() / "seed");
    auto session = start("seeding", true);
    ASSERT_TRUE(session);
    const auto seed = add(session, "seed", true);
    ASSERT_TRUE(seed);
    ASSERT_TRUE(both_heard("started", 1));
    tracker.set_silent(true);
    const auto before = std::chrono::steady_clock::now();
    stop(session);
    const auto took = std::chrono::steady_clock::now() - before;
    // The stop waits at most 2.5 s for the stopped announces, then a second for its tasks.
    EXPECT_LT(took, 8s);
    EXPECT_TRUE(both_heard("stopped", 1)) << testing::PrintToString(events(false));
}

}  // namespace
