// A polite stop (SIGTERM) of a full run, headless and with its window, as a
// service manager or a log-out sends it: with a magnet link still waiting for
// its metadata the run ends without reporting a failure, and while the engine's
// threads are held (a disk or share that hangs) it still ends within a few
// seconds, saying that it did not wait for the engine, with what was stored kept.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include <boost/asio/post.hpp>

#include "app/front.hpp"
#include "app/startup.hpp"
#include "bittorrent/session.hpp"
#include "core/database.hpp"
#include "core/records.hpp"
#include "core/torrent_records.hpp"
#include "quiet_profile.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string k_hash(40, 'd');
// Its tracker never answers: the magnet stays waiting for its metadata.
const std::string k_magnet = "magnet:?xt=urn:btih:" + k_hash + "&dn=waiting&tr=http://127.0.0.1:1/announce";

struct StopCase {
    std::string name;
    bool window = false;
    bool hold_engine = false;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The holds the test seam puts on the engine's worker threads: each runs a job
// that never ends, as a thread stopped inside a hung disk read never returns.
void hold_engine_on_word(bittorrent::session::Session& service, int word) {
    auto& runtime = service.runtime();
    std::thread([&runtime, word] {
        char c = 0;
        if (::read(word, &c, 1) != 1) {
            return;
        }
        // A busy vote keeps either worker from parking, so both take a hold.
        const auto busy = runtime.worker_vote();
        std::latch holding(2);
        for (int i = 0; i < 2; ++i) {
            boost::asio::post(runtime.io(), [&holding] {
                holding.count_down();
                for (;;) {
                    ::pause();
                }
            });
        }
        holding.wait();
        constexpr std::string_view held = "test: the engine is held\n";
        [[maybe_unused]] const auto written = ::write(STDOUT_FILENO, held.data(), held.size());
        for (;;) {
            ::pause();
        }
    }).detach();
}

class Stop : public testing::TestWithParam<StopCase> {
protected:
    void SetUp() override {
        profile = root.path() / "lad" / "Ferrowisp";
        fs::create_directories(root.path() / "home");
        fs::create_directories(root.path() / "downloads");
        ASSERT_EQ(
            program_test::prepare_quiet_profile(profile, root.path() / "downloads", program_test::free_loopback_port()),
            "");
        // A magnet added by an earlier run, still waiting for its metadata: the
        // run resolves it again from its start (a window run would ask before
        // adding a link named on its command line).
        auto opened = core::database::open(profile);
        ASSERT_TRUE(opened);
        const core::DatabaseHandle handle(std::move(*opened));
        ASSERT_TRUE(
            core::database::insert_torrent(handle, k_hash, std::nullopt, std::chrono::system_clock::now(), false));
        ASSERT_TRUE(core::database::set_torrent_magnet(handle, k_hash, k_magnet, (root.path() / "downloads").string()));
        ASSERT_TRUE(core::database::put_persistent_object(handle, "session.pending_magnets", k_hash + ":1"));
    }

    // The run's own log: its console (headless) and its log files (both runs).
    std::string logs() const {
        std::string all = read_text(root.path() / "console.log");
        std::error_code ec;
        for (fs::directory_iterator it(profile / "logs", ec), end; !ec && it != end; it.increment(ec)) {
            all += read_text(it->path());
        }
        return all;
    }

    bool wait_for_log(std::string_view text, std::chrono::seconds bound) const {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (logs().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }

    std::vector<std::string> stored_torrents() const {
        auto opened = core::database::open(profile);
        if (!opened) {
            return {};
        }
        const core::DatabaseHandle handle(std::move(*opened));
        auto rows = core::database::list_info_hashes(handle);
        return rows ? *rows : std::vector<std::string>{};
    }

    std::string persistent(const std::string& key) const {
        auto opened = core::database::open(profile);
        if (!opened) {
            return "<no database>";
        }
        const core::DatabaseHandle handle(std::move(*opened));
        auto value = core::database::get_persistent_object(handle, key);
        return value && *value ? **value : "<none>";
    }

    // The child: the full run of the program on the profile, its output in
    // console.log; with the seam set, the engine is held once `word` is written.
    [[noreturn]] void run_child(const StopCase& c, int word) {
        const int out = ::open((root.path() / "console.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        std::vector<std::pair<std::string, std::string>> kept;
        for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* v = std::getenv(name)) {
                kept.emplace_back(name, v);
            }
        }
        ::clearenv();
        for (const auto& [name, value] : kept) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        ::setenv("HOME", (root.path() / "home").c_str(), 1);
        ::setenv("LOCALAPPDATA", (root.path() / "lad").c_str(), 1);
        ::setenv("NO_COLOR", "1", 1);
        if (c.window) {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        }
        if (c.hold_engine) {
            app::set_service_seam(
                [word](bittorrent::session::Session& service) { hold_engine_on_word(service, word); });
        }
        app::ArgumentList args;
        if (!c.window) {
            args.emplace_back("--headless");
        }
        auto ran = app::main(std::move(args));
        std::_Exit(ran ? *ran : 99);
    }

    fw_test::TempDir root;
    fs::path profile;
};

TEST_P(Stop, EndsSoonWithoutAFalseFailure) {
    const StopCase& c = GetParam();
    int word[2];
    ASSERT_EQ(::pipe2(word, O_CLOEXEC), 0);
    std::fflush(nullptr);
    // Forked while this process runs no other thread, so that the child finds no lock held.
    const auto threads = std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
    ASSERT_EQ(threads, 1);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(word[1]);
        run_child(c, word[0]);
    }
    ::close(word[0]);
    struct Reap {
        pid_t pid;
        int word;
        ~Reap() {
            ::close(word);
            if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reap{child, word[1]};

    ASSERT_TRUE(wait_for_log(c.window ? "renderer:" : "Press Ctrl-C to stop.", 60s)) << logs();
    if (c.hold_engine) {
        ASSERT_EQ(::write(word[1], "h", 1), 1);
        ASSERT_TRUE(wait_for_log("test: the engine is held", 30s)) << logs();
    }
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    // Far above the few seconds the stop may take, far below forever.
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 300 && ended == 0; ++i) {
        ended = ::waitpid(child, &status, WNOHANG);
        if (ended == 0) {
            std::this_thread::sleep_for(100ms);
        }
    }
    ASSERT_EQ(ended, child) << "still running 30 s after SIGTERM\n" << logs();
    reap.pid = 0;
    ASSERT_TRUE(WIFEXITED(status)) << logs();
    EXPECT_EQ(WEXITSTATUS(status), 0) << logs();
    const std::string log = logs();
    EXPECT_EQ(log.find("Failed to add the torrent"), std::string::npos) << log;
    EXPECT_EQ(log.find("error_add_torrent_failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("error accepting"), std::string::npos) << log;
    const bool abandoned =
        log.find("stopping without waiting for the engine: it has not answered for 5 s") != std::string::npos;
    EXPECT_EQ(abandoned, c.hold_engine) << log;
    // What was stored stays stored, however the stop ended.
    EXPECT_EQ(stored_torrents(), std::vector<std::string>{k_hash});
    EXPECT_EQ(persistent("session.pending_magnets"), k_hash + ":1");
}

INSTANTIATE_TEST_SUITE_P(Runs, Stop,
                         testing::Values(StopCase{"headless", false, false}, StopCase{"window", true, false},
                                         StopCase{"headless_engine_held", false, true},
                                         StopCase{"window_engine_held", true, true}),
                         [](const auto& tc) { return tc.param.name; });

}  // namespace
