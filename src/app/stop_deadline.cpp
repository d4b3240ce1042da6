// The bound on a stop: a thread of its own that, once a stop is asked, asks the
// engine's threads to answer and ends the process when they do not.
#include "app/stop_deadline.hpp"

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>

#include <spdlog/spdlog.h>
#include <boost/asio/post.hpp>

#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace app::stop_deadline {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view k_target = "ferrowisp_gui";
// How often the watch looks.
constexpr std::chrono::milliseconds k_look{200};

sem_t g_asked_sem;
std::atomic<bool> g_started{false};
std::atomic<bool> g_asked{false};
std::atomic<bool> g_exit_taken{false};

// The last moment the engine's threads ran a probe, as ticks of Clock.
struct Answers {
    std::atomic<Clock::rep> last{0};
    std::atomic<bool> out{false};  // a probe waits in their queue
};

[[noreturn]] void end_process(const std::function<void()>& before_exit, std::string_view why) {
    // A log call can itself wait for a thread the stall holds (one that stopped
    // inside a write): the end comes a moment later whatever it does.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        std::_Exit(0);
    }).detach();
    swarmkeep::log::warn(k_target, "stopping without waiting for the engine: {}", why);
    if (before_exit) {
        before_exit();
    }
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    std::_Exit(0);
}

void watch(swarmkeep::runtime::Runtime& runtime, const std::function<void()>& before_exit) {
    while (::sem_wait(&g_asked_sem) != 0 && errno == EINTR) {
    }
    const auto asked = Clock::now();
    const auto answers = std::make_shared<Answers>();
    answers->last = asked.time_since_epoch().count();
    for (;;) {
        if (!answers->out.exchange(true)) {
            boost::asio::post(runtime.io(), [answers] {
                answers->last = Clock::now().time_since_epoch().count();
                answers->out = false;
            });
        }
        std::this_thread::sleep_for(k_look);
        const auto now = Clock::now();
        const auto silent = now - Clock::time_point(Clock::duration(answers->last.load()));
        const bool unanswered = silent >= k_unanswered;
        if ((unanswered || now - asked >= k_longest) && !g_exit_taken.exchange(true)) {
            end_process(before_exit,
                        unanswered ? "it has not answered for " + std::to_string(k_unanswered.count()) + " s"
                                   : "it has not finished stopping in " + std::to_string(k_longest.count()) + " s");
        }
        if (g_exit_taken) {
            // The run's own end has the exit.
            return;
        }
    }
}

}  // namespace

void start(swarmkeep::runtime::Runtime& runtime, std::function<void()> before_exit) {
    if (g_started) {
        return;
    }
    // Ready before a stop may post it.
    ::sem_init(&g_asked_sem, 0, 0);
    g_started = true;
    std::thread([&runtime, before_exit = std::move(before_exit)] {
        pthread_setname_np(pthread_self(), "fw-stop-watch");
        watch(runtime, before_exit);
    }).detach();
    // A stop asked before the watch was there.
    if (g_asked) {
        ::sem_post(&g_asked_sem);
    }
}

void stop_asked() noexcept {
    if (!g_asked.exchange(true) && g_started) {
        ::sem_post(&g_asked_sem);
    }
}

bool take_exit() noexcept { return !g_exit_taken.exchange(true); }

}  // namespace app::stop_deadline
