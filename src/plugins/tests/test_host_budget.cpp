// One plugin's event call holds the host, and with it every other plugin and
// event, no longer than a run's time: long comparisons, tight sleeps and fetches
// from a server that never answers all end within it, and the next plugin's
// handler runs soon after.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "core/configuration.hpp"
#include "plugins/host.hpp"
#include "plugins/loader.hpp"
#include "plugins/plugin_files.hpp"
#include "support/host_fixture.hpp"

namespace {

using swarmkeep::log::Level;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

}  // namespace
