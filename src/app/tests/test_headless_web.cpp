// The web interface in a headless run of the real ferrowisp-gui on a quiet
// loopback profile: it prints the address it listens on, answers there, moves
// to a new port when its settings change, stops with the run, and refuses to
// start the run without a password.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/configuration.hpp"
#include "core/database.hpp"
#include "core/migrations.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "program_runner.hpp"
#include "quiet_profile.hpp"
#include "temp_dir.hpp"
#include "webui/server/auth.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace settings = core::settings;
using namespace std::chrono_literals;

using program_test::free_loopback_port;

// The status code of one plain GET, 0 when nothing answers.
int http_status(std::uint16_t port, const std::string& authorization = "") {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int status = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        std::string request = "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
        if (!authorization.empty()) {
            request += "Authorization: " + authorization + "\r\n";
        }
        request += "\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[64] = {};
        if (::recv(fd, buf, sizeof buf - 1, 0) >= 12) {
            status = std::atoi(buf + 9);
        }
    }
    ::close(fd);
    return status;
}

class HeadlessWeb : public testing::Test {
protected:
    fw_test::TempDir root;
    fs::path app = root.path() / "app";
    fs::path program;
    std::uint16_t web_port = free_loopback_port();
    pid_t pid = -1;

    void SetUp() override {
        program = program_test::place_program(FW_GUI_BINARY, app);
        ASSERT_EQ(program_test::prepare_quiet_profile(app, root.path() / "downloads", free_loopback_port()), "");
        auto opened = core::database::open(app);
        ASSERT_TRUE(opened) << opened.error().chain();
        const core::DatabaseHandle handle(std::move(*opened));
        const core::Configuration config(handle);
        settings::webui::enabled.set(config, true);
        settings::webui::port.set(config, web_port);
        settings::webui::tls_mode.set(config, "off");
        settings::webui::username.set(config, "admin");
        settings::webui::password_hash.set(config, *webui::auth::hash_password("long enough"));
    }
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    fs::path log() const { return root.path() / "out.log"; }

    void start_headless() {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> env{"HOME=" + (root.path() / "home").string(),
                                     "LOCALAPPDATA=" + (root.path() / "lad").string(),
                                     "FERROWISP_PORTABLE=", "NO_COLOR=1"};
        for (const char* kept : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* v = std::getenv(kept)) {
                env.push_back(std::string(kept) + "=" + v);
            }
        }
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::string arg0 = program.string();
        std::string arg1 = "--headless";
        char* argv[] = {arg0.data(), arg1.data(), nullptr};
        ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }

    // Whether the output holds the text within the bound.
    bool output_has(const std::string& text, std::chrono::seconds bound) const {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < until) {
            if (program_test::read_file(log()).find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // The exit code after SIGINT, -1 when the run does not end in time.
    int interrupt() {
        ::kill(pid, SIGINT);
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    }

    program_test::Finished command(const std::vector<std::string>& args, const std::string& input = "") const {
        return program_test::run(program, args,
                                 {{"HOME", (root.path() / "home").string()},
                                  {"LOCALAPPDATA", (root.path() / "lad").string()},
                                  {"FERROWISP_PORTABLE", ""}},
                                 input);
    }
};

TEST_F(HeadlessWeb, PrintsTheAddressAndAnswersThereUntilTheRunStops) {
    start_headless();
    const std::string address = "web interface listening on http://127.0.0.1:" + std::to_string(web_port);
    ASSERT_TRUE(output_has(address, 60s)) << program_test::read_file(log());
    ASSERT_TRUE(output_has("Ferrowisp is running without a window. Press Ctrl-C to stop.", 10s));
    EXPECT_EQ(program_test::read_file(log()).find("The web interface is not running"), std::string::npos);
    EXPECT_EQ(http_status(web_port), 401);
    EXPECT_EQ(http_status(web_port, "Basic " + std::string("YWRtaW46bG9uZyBlbm91Z2g=")), 404);  // admin:long enough
    EXPECT_EQ(interrupt(), 0);
    EXPECT_EQ(http_status(web_port), 0);
}

TEST_F(HeadlessWeb, ANewPortInTheSettingsMovesTheServer) {
    start_headless();
    ASSERT_TRUE(output_has("web interface listening on http://127.0.0.1:" + std::to_string(web_port), 60s));
    const std::uint16_t moved = free_loopback_port();
    ASSERT_EQ(command({"--set", "web-port", std::to_string(moved)}).code, 0);
    ASSERT_TRUE(output_has("web interface listening on http://127.0.0.1:" + std::to_string(moved), 20s))
        << program_test::read_file(log());
    EXPECT_EQ(http_status(moved), 401);
    EXPECT_EQ(http_status(web_port), 0);
    EXPECT_EQ(interrupt(), 0);
}

// What --set-web-password says of a run without a window holds: its server
// takes the new password while it runs.
TEST_F(HeadlessWeb, ANewPasswordIsTakenByTheRunningServer) {
    start_headless();
    ASSERT_TRUE(output_has("web interface listening on http://127.0.0.1:" + std::to_string(web_port), 60s));
    const std::string old_pair = "Basic YWRtaW46bG9uZyBlbm91Z2g=";          // admin:long enough
    const std::string new_pair = "Basic YWRtaW46YSBzZWNvbmQgcGFzc3dvcmQ=";  // admin:a second password
    ASSERT_EQ(http_status(web_port, old_pair), 404);
    const auto set = command({"--set-web-password"}, "a second password\n");
    ASSERT_EQ(set.code, 0) << set.err;
    EXPECT_NE(set.out.find("A copy running without a window uses it within a second"), std::string::npos) << set.out;
    int status = 0;
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         (status = http_status(web_port, new_pair)) != 404 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status, 404) << program_test::read_file(log());
    EXPECT_EQ(http_status(web_port, old_pair), 401);
    EXPECT_EQ(interrupt(), 0);
}

TEST_F(HeadlessWeb, WithoutAPasswordTheRunDoesNotStart) {
    ASSERT_EQ(command({"--set", "web-enabled", "true"}).code, 0);
    {
        auto opened = core::database::open(app);
        ASSERT_TRUE(opened);
        const core::DatabaseHandle handle(std::move(*opened));
        settings::webui::password_hash.set(core::Configuration(handle), "");
    }
    const auto done = command({"--headless"});
    EXPECT_EQ(done.code, 1);
    EXPECT_NE(done.err.find("Ferrowisp could not start: the web interface is the only way into a headless run: the "
                            "web interface is enabled but has no password set"),
              std::string::npos)
        << done.err;
}

TEST_F(HeadlessWeb, SwitchedOffTheBannerNamesACommandThatSwitchesItOn) {
    ASSERT_EQ(command({"--webui", "off"}).code, 0);
    start_headless();
    ASSERT_TRUE(
        output_has("The web interface is not running, so nothing can control this session. Turn it on "
                   "with:  ferrowisp --webui on",
                   60s))
        << program_test::read_file(log());
    EXPECT_EQ(interrupt(), 0);
    const auto on = command({"--webui", "on"});
    EXPECT_EQ(on.code, 0);
    EXPECT_EQ(on.out, "Web interface enabled.\nChanges apply the next time Ferrowisp starts.\n");
    start_headless();
    EXPECT_TRUE(output_has("web interface listening on http://127.0.0.1:" + std::to_string(web_port), 60s));
    EXPECT_EQ(interrupt(), 0);
}

}  // namespace
