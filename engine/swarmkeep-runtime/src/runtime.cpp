// Worker threads of the runtime.
#include "swarmkeep/runtime/runtime.hpp"

#include <algorithm>

#include <pthread.h>

namespace swarmkeep::runtime {

namespace {
thread_local bool t_runtime_worker = false;
}

bool on_runtime_thread() noexcept { return t_runtime_worker; }

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads, std::string thread_name)
    : m_io(), m_work(m_io.get_executor()), m_blocking(std::max<std::size_t>(blocking_threads, 1)) {
    if (worker_threads == 0) {
        worker_threads = std::max(1U, std::thread::hardware_concurrency());
    }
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
