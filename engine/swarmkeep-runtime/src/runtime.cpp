// Worker threads of the runtime.
#include "swarmkeep/runtime/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <boost/asio/post.hpp>

#include <pthread.h>

namespace swarmkeep::runtime {

namespace {
thread_local bool t_runtime_worker = false;
thread_local unsigned t_block_on_forbidden = 0;
}  // namespace

bool on_runtime_thread() noexcept { return t_runtime_worker; }

BlockOnForbidden::BlockOnForbidden() noexcept { ++t_block_on_forbidden; }

BlockOnForbidden::~BlockOnForbidden() { --t_block_on_forbidden; }

bool block_on_forbidden() noexcept { return t_block_on_forbidden > 0; }

// Park jobs are handlers that wait on the condition until released; one running
// job holds one worker. Counted under the mutex: jobs posted and not ended, how
// many of those are to end without (or stop) waiting, and how many wait now.
struct Runtime::ParkState {
    std::mutex mutex;
    std::condition_variable released;
    boost::asio::io_context* io = nullptr;  // null once the runtime stops
    std::size_t workers = 0;
    std::size_t votes = 0;
    std::size_t busy = 0;
    std::size_t jobs = 0;
    std::size_t releases = 0;
    std::size_t parked = 0;

    static void apply(const std::shared_ptr<ParkState>& state) {
        ParkState& s = *state;
        if (s.io == nullptr) {
            return;
        }
        const std::size_t want = s.votes > 0 && s.busy == 0 ? s.workers - 1 : 0;
        const std::size_t have = s.jobs - s.releases;
        if (want < have) {
            s.releases += have - want;
            s.released.notify_all();
            return;
        }
        std::size_t more = want - have;
        const std::size_t kept = std::min(s.releases, more);
        s.releases -= kept;
        more -= kept;
        for (; more > 0; --more) {
            ++s.jobs;
            boost::asio::post(*s.io, [state] {
                std::unique_lock lock(state->mutex);
                ++state->parked;
                state->released.wait(lock, [&] { return state->releases > 0 || state->io == nullptr; });
                --state->parked;
                if (state->releases > 0) {
                    --state->releases;
                }
                --state->jobs;
            });
        }
    }
};

Runtime::WorkerVote::WorkerVote(std::shared_ptr<ParkState> state) : m_state(std::move(state)) {
    const std::lock_guard lock(m_state->mutex);
    ++m_state->votes;
    ++m_state->busy;
    ParkState::apply(m_state);
}

Runtime::WorkerVote::~WorkerVote() {
    const std::lock_guard lock(m_state->mutex);
    --m_state->votes;
    if (m_busy) {
        --m_state->busy;
    }
    ParkState::apply(m_state);
}

void Runtime::WorkerVote::set_busy(bool busy) {
    const std::lock_guard lock(m_state->mutex);
    if (busy == m_busy) {
        return;
    }
    m_busy = busy;
    if (busy) {
        ++m_state->busy;
    } else {
        --m_state->busy;
    }
    ParkState::apply(m_state);
}

std::unique_ptr<Runtime::WorkerVote> Runtime::worker_vote() { return std::make_unique<WorkerVote>(m_park); }

std::size_t Runtime::parked_workers() const {
    const std::lock_guard lock(m_park->mutex);
    return m_park->parked;
}

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads, std::string thread_name)
    : m_io(),
      m_work(m_io.get_executor()),
      m_blocking(std::max<std::size_t>(blocking_threads, 1)),
      m_park(std::make_shared<ParkState>()) {
    if (worker_threads == 0) {
        worker_threads = std::max(1U, std::thread::hardware_concurrency());
    }
    m_park->io = &m_io;
    m_park->workers = worker_threads;
    m_workers.reserve(worker_threads);
    for (std::size_t i = 0; i < worker_threads; ++i) {
        m_workers.emplace_back([this, thread_name] {
            t_runtime_worker = true;
            if (!thread_name.empty()) {
                // Linux keeps 15 bytes of a thread name.
                pthread_setname_np(pthread_self(), thread_name.substr(0, 15).c_str());
            }
            m_io.run();
        });
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    if (m_stopped) {
        return;
    }
    m_stopped = true;
    {
        const std::lock_guard lock(m_park->mutex);
        m_park->io = nullptr;
        m_park->released.notify_all();
    }
    m_work.reset();
    m_io.stop();
    for (auto& t : m_workers) {
        if (t.joinable()) {
            t.join();
        }
    }
    m_blocking.stop();
    m_blocking.join();
}

}  // namespace swarmkeep::runtime
