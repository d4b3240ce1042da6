// The operations on torrents held against a rebuild of the engine.
#include "bittorrent/detail/engine_work.hpp"

#include <utility>

#include "bittorrent/engine_options.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/semaphore.hpp"

namespace bittorrent::session {

// Counts the operations on torrents in progress so that a rebuild of the engine can wait for them,
// and parks the ones that arrive meanwhile. hold() hands out a shared token whose destruction
// calls release(); quiesce() closes the gate and waits for the count to reach zero; reopen() opens
// the gate and returns the parked steps for its caller to run. One mutex guards the count, the
// flag and the parked list.
struct EngineWork::Held {
    explicit Held(std::shared_ptr<EngineWork> held) : work(std::move(held)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { work->release(); }
    std::shared_ptr<EngineWork> work;
};

EngineHold EngineWork::hold(LaterStep retry) {
    {
        const std::lock_guard lock(m_lock);
        if (m_replacing) {
            if (retry) {
                m_waiting.push_back(std::move(retry));
            }
            return nullptr;
        }
        // Counted under the lock that checked the flag, so quiesce() either sees this hold or has
        // already turned it away.
        ++m_held;
    }
    return std::make_shared<const Held>(shared_from_this());
}

void EngineWork::release() {
    std::shared_ptr<swarmkeep::runtime::AsyncSemaphore> drained;
    {
        const std::lock_guard lock(m_lock);
        if (--m_held == 0) {
            drained = std::move(m_drained);
        }
    }
    if (drained) {
        drained->release();
    }
}

boost::asio::awaitable<void> EngineWork::quiesce() {
    std::shared_ptr<swarmkeep::runtime::AsyncSemaphore> drained;
    std::size_t held = 0;
    {
        const std::lock_guard lock(m_lock);
        m_replacing = true;
        held = m_held;
        if (held > 0) {
            // Starts with no permits: a last release() that comes before the acquire below leaves
            // its permit there, so the wake-up is not lost.
            drained = std::make_shared<swarmkeep::runtime::AsyncSemaphore>(0);
            m_drained = drained;
        }
    }
    if (!drained) {
        co_return;
    }
    swarmkeep::log::info(log_target, "waiting for {} operation(s) on torrents to end before the engine is rebuilt",
                         held);
    co_await drained->acquire();
}

std::vector<LaterStep> EngineWork::reopen() {
    const std::lock_guard lock(m_lock);
    m_replacing = false;
    return std::exchange(m_waiting, {});
}

std::size_t EngineWork::held() const {
    const std::lock_guard lock(m_lock);
    return m_held;
}

bool EngineWork::replacing() const {
    const std::lock_guard lock(m_lock);
    return m_replacing;
}

}  // namespace bittorrent::session
