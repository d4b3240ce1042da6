// One plugin's event call holds the host, and with it every other plugin and
// event, no longer than a run's time: long comparisons, tight sleeps and fetches
// from a server that never answers all end within it, and the next plugin's
// handler runs soon after.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "core/configuration.hpp"
#include "plugins/detail/api_families.hpp"
#include "plugins/host.hpp"
#include "plugins/loader.hpp"
#include "plugins/plugin_files.hpp"
#include "support/host_fixture.hpp"

namespace {

using swarmkeep::log::Level;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using plugins_test::HostTest;

// A loopback listener that lets connections in (the kernel's backlog does) and
// never answers them.
class SilentServer {
public:
    SilentServer() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(m_fd, 16) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            m_port = ntohs(a.sin_port);
        }
    }
    ~SilentServer() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    [[nodiscard]] std::uint16_t port() const noexcept { return m_port; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

struct HoldCase {
    const char* name;
    const char* handler;  // the body of a_holds's on_tick; PORT is the silent server's
    bool sleeps = false;  // bounded by the run's sleep time rather than its whole time
};

std::ostream& operator<<(std::ostream& os, const HoldCase& c) { return os << c.name; }

class HostBudget : public plugins_test::HostTest, public testing::WithParamInterface<HoldCase> {};

TEST_P(HostBudget, APluginHoldsTheOthersNoLongerThanARunsTime) {
    SilentServer silent;
    ASSERT_NE(silent.port(), 0);
    std::string handler = GetParam().handler;
    for (auto at = handler.find("PORT"); at != std::string::npos; at = handler.find("PORT")) {
        handler.replace(at, 4, std::to_string(silent.port()));
    }
    // The profile's fetches go through its proxy: the silent server is that too.
    core::configuration::set_i64(config(), "libtorrent.proxy_port", silent.port());
    write("a_holds", "//! permissions: network\nfn on_tick() { " + handler + " }\n");
    plugins::set_grant(config(), "a_holds", plugins::PermissionSet{plugins::Permission::network});
    write("b_counts", "fn on_tick() { log(\"b ticks\"); }\n");
    switch_plugins(true);
    ASSERT_TRUE(wait_record(Level::info, "plugin host running with 2 plugin(s)"));
    const auto limits = plugins::plugin_limits();
    const auto budget =
        std::chrono::duration<double>(GetParam().sleeps ? limits.max_sleep_seconds : limits.max_run_seconds);
    ASSERT_GT(budget.count(), 0);
    const auto start = Clock::now();
    clock->advance(60s);
    ASSERT_TRUE(wait_line("b ticks", 1, 60s));
    const auto took = Clock::now() - start;
    // The plugin was stopped within its time (and a margin for a loaded machine).
    EXPECT_TRUE(wait_record(Level::error, "plugin a_holds: on_tick failed: "));
    EXPECT_LT(took, budget + 2s);
}

INSTANTIATE_TEST_SUITE_P(
    Plugins, HostBudget,
    testing::Values(HoldCase{"comparing_long_texts",
                             "let s = \"\"; s.pad(8388608, 'a'); let t = \"\"; "
                             "t.pad(8388608, 'b'); loop { if s == t {} }"},
                    HoldCase{"sleeping_in_a_tight_loop", "loop { sleep(0.000001); }", true},
                    HoldCase{"fetching_from_a_silent_server",
                             "http_get(\"http://127.0.0.1:PORT/\"); http_get(\"http://127.0.0.1:PORT/\");"}),
    [](const testing::TestParamInfo<HoldCase>& p) { return std::string(p.param.name); });

// A plugin that keeps closures over distinct 1 MiB texts, 16 more on every
// event (a run's operations build some 32 MB at most), is stopped at its memory
// budget with the data-size error long before it holds 1 GiB; the next plugin
// is served every time, the process grew by no more than the budget (and a
// margin), and what the plugin keeps stays counted: its next event fails too.
TEST_F(HostTest, APluginIsStoppedAtItsMemoryBudget) {
    write("a_hoards",
          "let kept = [];\n"
          "fn on_tick() { let s = \"\"; s.pad(1048576, \"aaaaaaaa\");"
          " for i in 0..16 { let t = s + i; kept.push(|| t.len()); } }\n");
    write("b_counts", "fn on_tick() { log(\"b ticks\"); }\n");
    switch_plugins(true);
    ASSERT_TRUE(wait_record(Level::info, "plugin host running with 2 plugin(s)"));
    const std::size_t before = plugins_test::resident_bytes();
    const auto failures = [&] {
        std::size_t n = 0;
        for (const auto& r : capture.records()) {
            n += r.message.starts_with("plugin a_hoards: on_tick failed: Size of data too large");
        }
        return n;
    };
    // 64 events would keep 1 GiB.
    std::size_t ticks = 0;
    while (ticks < 64 && failures() == 0) {
        clock->advance(60s);
        ++ticks;
        ASSERT_TRUE(wait_line("b ticks", ticks, 60s));
    }
    ASSERT_EQ(failures(), 1u) << "after " << ticks << " events";
    const std::size_t grown = plugins_test::resident_bytes() - std::min(before, plugins_test::resident_bytes());
    std::printf("stopped at event %zu; resident memory grew by %zu bytes\n", ticks, grown);
    EXPECT_LT(grown, plugins::plugin_limits().max_memory + std::size_t{100} * 1024 * 1024);
    clock->advance(60s);
    ASSERT_TRUE(wait_line("b ticks", ticks + 1, 60s));
    EXPECT_TRUE(plugins_test::eventually([&] { return failures() == 2; }));
}

// parse_json of an array or object past the plugin limits stops one entry past
// them: the run fails with the size error as before, having built no more.
TEST(PluginMemory, ParseJsonStopsAtTheSizeLimits) {
    rhai::Engine engine;
    engine.set_limits(plugins::plugin_limits());
    plugins::api::detail::install_always(engine, "p");
    std::string list = "[";
    std::string object = "{\"wrapped\": {";
    for (int i = 0; i < 2000000; ++i) {
        list += i == 0 ? "1" : ",1";
        if (i < 200000) {
            object += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":1";
        }
    }
    list += "]";
    object += "}}";
    for (const auto& [text, message] :
         {std::pair{list, "Size of array too large"}, std::pair{object, "Size of object map too large"}}) {
        rhai::Scope scope;
        scope.push("text", rhai::Value(text));
        const auto script = engine.compile("let v = parse_json(text); v.len()");
        ASSERT_TRUE(script.has_value());
        const auto r = engine.run(*script, scope);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, rhai::ErrorKind::DataTooLarge);
        EXPECT_NE(r.error().message.find(message), std::string::npos) << r.error().to_string();
        EXPECT_LT(engine.memory_peak(), std::size_t{16} * 1024 * 1024);
    }
    // Within the limits nothing changes.
    const auto fits = engine.eval("parse_json(\"[1, 2, {\\\"a\\\": [3]}]\")");
    ASSERT_TRUE(fits.has_value()) << fits.error().to_string();
    EXPECT_EQ(fits->to_debug(), "[1, 2, #{\"a\": [3]}]");
}

// The built-in RSS plugin's largest work: a feed of 10,000 items parsed and
// walked fits the memory budget with room to spare.
TEST(PluginMemory, ATenThousandItemFeedFitsTheBudget) {
    rhai::Engine engine;
    // Memory is what this measures, not time (which a sanitizer build on a
    // loaded machine stretches).
    rhai::Limits limits = plugins::plugin_limits();
    limits.max_run_seconds = 0;
    engine.set_limits(limits);
    plugins::api::detail::install_text_tools(engine);
    std::string feed = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel><title>Shows</title>";
    for (int i = 0; i < 10000; ++i) {
        const std::string n = std::to_string(i);
        feed += "<item><title>Show " + n + " S01E01 1080p WEB</title><link>http://example.org/page/" + n +
                "</link><enclosure url=\"http://example.org/t/" + n +
                ".torrent\" type=\"application/x-bittorrent\" length=\"1\"/><guid>" + n +
                "</guid><pubDate>Mon, 01 Jan 2024 00:00:00 GMT</pubDate></item>";
    }
    feed += "</channel></rss>";
    rhai::Scope scope;
    scope.push("body", rhai::Value(feed));
    const auto script = engine.compile(
        "let doc = parse_xml(body); let n = 0;"
        "for c in doc.children { for item in c.children { if item.tag == \"item\" { n += 1; } } } n");
    ASSERT_TRUE(script.has_value()) << script.error().to_string();
    const auto r = engine.run(*script, scope);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->as_int(), 10000);
    std::printf("feed of %zu bytes: the plugin's values peaked at %zu bytes\n", feed.size(), engine.memory_peak());
    EXPECT_LT(engine.memory_peak(), plugins::plugin_limits().max_memory / 2);
}

}  // namespace
