// A service run in a forked child and killed, and its profile opened again.
#include "support/killed_child.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>
#include <thread>

#include "core/migrations.hpp"
#include "core/profile.hpp"
#include "support/service_fixture.hpp"

namespace fw_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<core::DatabaseHandle> open_profile(const fs::path& profile) {
    auto db = core::database::open(profile);
    if (!db) {
        return std::nullopt;
    }
    core::DatabaseHandle handle(std::move(*db));
    if (!core::database::migrate(handle)) {
        return std::nullopt;
    }
    return handle;
}

std::shared_ptr<bittorrent::session::Session> start_service(const fs::path& profile, const core::DatabaseHandle& db) {
    make_quiet(core::Configuration(db), profile / "downloads");
    const core::Profile where(profile, std::chrono::system_clock::now(), false);
    auto service = bittorrent::session::Session::start(where, db, core::Configuration(db));
    return service ? *service : nullptr;
}

void kill_self() { ::kill(::getpid(), SIGKILL); }

testing::AssertionResult killed_in_child(const std::function<int()>& body) {
    std::fflush(nullptr);
    // Forked while this process runs no other thread (an earlier case's service
    // has ended with all of its), so that the child finds no lock held.
    const auto threads = std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
    if (threads != 1) {
        return testing::AssertionFailure() << "the test process runs " << threads << " threads";
    }
    const pid_t child = ::fork();
    if (child < 0) {
        return testing::AssertionFailure() << "cannot fork";
    }
    if (child == 0) {
        ::_exit(body());
    }
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 1200 && ended == 0; ++i) {
        ended = ::waitpid(child, &status, WNOHANG);
        if (ended == 0) {
            std::this_thread::sleep_for(100ms);
        }
    }
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return testing::AssertionFailure() << "the child was not killed within two minutes";
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "the child ended with "
                                       << (WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                                             : "signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace fw_test
