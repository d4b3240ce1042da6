// Port forwarding against a real gateway: miniupnpd in a network namespace of the
// test ("router", LAN side 10.90.0.1) and our forwarder in another ("host",
// 10.90.0.2), joined by a veth pair. miniupnpd's lease file shows what it mapped.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "support/netns.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/upnp/port_forwarder.hpp"
#include "temp_dir.hpp"

// miniupnpc's HTTP parser (getHTTPResponse, reached from UPNP_GetValidIGD) runs
// strtol over the 2048-byte header buffer it allocates itself, which it does not
// end with a NUL. strtol stops at the first non-digit inside the buffer, so
// nothing past it is read, but with strict_string_checks the sanitizer measures
// the whole string and reports a heap overflow in the library on every run.
// Only reports of string functions called from that one function are let go;
// our own code keeps the strict checks.
extern "C" const char* __asan_default_suppressions() { return "interceptor_via_fun:getHTTPResponse\n"; }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using swarmkeep::runtime::CancellationToken;
using swarmkeep::runtime::Runtime;
using swarmkeep::upnp::PortForwarder;

const char* const k_miniupnpd = "/usr/sbin/miniupnpd";
const char* const k_nft = "/usr/sbin/nft";

// Forks a child inside the namespace that runs body (whose value is its exit code).
pid_t start_in(const test_netns::Namespace& ns, const std::function<int()>& body) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            ::_exit(3);
        }
        ::close(fd);
        ::_exit(body());
    }
    return pid;
}

// Replaces the child with the program, its output going to log.
int exec_program(std::vector<std::string> argv, const fs::path& log) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
    }
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    return 127;
}

// "" when the child exited 0 within the bound; it is killed otherwise.
std::string finish(pid_t pid, std::chrono::seconds limit) {
    if (pid < 0)
        return "fork failed";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return "the child did not finish in time";
        }
        std::this_thread::sleep_for(20ms);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0
               ? ""
               : "the child exited with " + std::to_string(WEXITSTATUS(status));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Polls until pred holds or the bound passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The lease file line of a mapping ("TCP:7881:10.90.0.2:7881:EXPIRY:DESC"), or "".
std::string lease_line(const fs::path& leases, const std::string& prefix) {
    std::istringstream lines(read_file(leases));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) == 0)
            return line;
    }
    return "";
}

class UpnpNetnsTest : public testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = test_netns::unavailable_reason(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        if (::access(k_miniupnpd, X_OK) != 0 || ::access(k_nft, X_OK) != 0) {
            GTEST_SKIP() << "miniupnpd or nft is not installed";
        }
        if (!router.ok() || !host.ok()) {
            GTEST_SKIP() << "ip netns add was refused";
        }
        if (!router.ip({"link", "add", "vl", "type", "veth", "peer", "name", "vc", "netns", host.name()})) {
            GTEST_SKIP() << "veth links are not available";
        }
        // The WAN side: a veth whose other end stays in the router, so nothing leaves.
        ASSERT_TRUE(router.ip({"link", "add", "vx", "type", "veth", "peer", "name", "vy"}));
        ASSERT_TRUE(router.ip({"addr", "add", "10.90.0.1/24", "dev", "vl"}));
        ASSERT_TRUE(router.ip({"addr", "add", "44.0.0.1/24", "dev", "vx"}));
        ASSERT_TRUE(host.ip({"addr", "add", "10.90.0.2/24", "dev", "vc"}));
        for (const char* dev : {"lo", "vl", "vx", "vy"})
            ASSERT_TRUE(router.ip({"link", "set", dev, "up"}));
        for (const char* dev : {"lo", "vc"})
            ASSERT_TRUE(host.ip({"link", "set", dev, "up"}));

        // The chains miniupnpd's nftables back end fills.
        const fs::path rules = dir.path() / "rules.nft";
        std::ofstream(rules)
            << "table inet filter {\n"
               "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
               "  chain miniupnpd { }\n"
               "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; "
               "}\n"
               "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump "
               "postrouting_miniupnpd; }\n"
               "  chain prerouting_miniupnpd { }\n"
               "  chain postrouting_miniupnpd { }\n"
               "}\n";
        const fs::path nft_log = dir.path() / "nft.log";
        const std::string loaded = finish(start_in(router,
                                                   [&] {
                                                       return exec_program({k_nft, "-f", rules.string()}, nft_log);
                                                   }),
                                          30s);
        if (!loaded.empty()) {
            GTEST_SKIP() << "nftables is not usable here: " << read_file(nft_log);
        }

        std::ofstream(dir.path() / "miniupnpd.conf")
            << "ext_ifname=vx\nlistening_ip=vl\nport=0\nenable_natpmp=no\nenable_upnp=yes\nsecure_mode=yes\n"
               "system_uptime=yes\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
               "lease_file="
            << leases.string()
            << "\n"
               "allow 1024-65535 10.90.0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
        const fs::path conf = dir.path() / "miniupnpd.conf";
        const fs::path pid_file = dir.path() / "miniupnpd.pid";
        daemon = start_in(router, [&] {
            return exec_program({k_miniupnpd, "-d", "-f", conf.string(), "-P", pid_file.string()}, daemon_log);
        });
        ASSERT_GT(daemon, 0);
        ASSERT_TRUE(
            wait_until([&] { return read_file(daemon_log).find("HTTP listening on port") != std::string::npos; }, 20s))
            << read_file(daemon_log);
    }

    void TearDown() override {
        if (daemon > 0) {
            ::kill(daemon, SIGTERM);
            if (!finish(daemon, 10s).empty()) {
                // finish() already killed it
            }
        }
    }

    fw_test::TempDir dir;
    fs::path leases = dir.path() / "leases";
    fs::path daemon_log = dir.path() / "miniupnpd.log";
    test_netns::Namespace router;
    test_netns::Namespace host;
    pid_t daemon = -1;
};

TEST_F(UpnpNetnsTest, MapsBothProtocolsRenewsThemAndRemovesThemOnStop) {
    const fs::path lease_file = leases;
    const std::string outcome =
        finish(start_in(host,
                        [&] {
                            Runtime rt(1, 2);
                            CancellationToken token;
                            // A short lease, so that a renewal comes within the test.
                            const PortForwarder forwarder({.ports = {7881},
                                                           .interface_name = "vc",
                                                           .lease = 4s,
                                                           .discover_wait = 1000ms,
                                                           .retry_interval = 1s},
                                                          rt.blocking_pool());
                            auto done = boost::asio::co_spawn(rt.executor(), forwarder.run_forever(token),
                                                              boost::asio::use_future);

                            const bool mapped = wait_until(
                                [&] {
                                    return !lease_line(lease_file, "TCP:7881:10.90.0.2:7881:").empty() &&
                                           !lease_line(lease_file, "UDP:7881:10.90.0.2:7881:").empty();
                                },
                                30s);
                            EXPECT_TRUE(mapped) << read_file(lease_file);
                            const std::string first = lease_line(lease_file, "TCP:7881:");
                            // The expiry moves forward when the forwarder renews.
                            const bool renewed = wait_until(
                                [&] {
                                    const std::string now = lease_line(lease_file, "TCP:7881:");
                                    return !now.empty() && now != first;
                                },
                                30s);
                            EXPECT_TRUE(renewed) << first;

                            token.cancel();
                            EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
                            EXPECT_EQ(lease_line(lease_file, "TCP:7881:"), "");
                            EXPECT_EQ(lease_line(lease_file, "UDP:7881:"), "");
                            return testing::Test::HasFailure() ? 1 : 0;
                        }),
               100s);
    EXPECT_EQ(outcome, "") << read_file(daemon_log);
}

}  // namespace
