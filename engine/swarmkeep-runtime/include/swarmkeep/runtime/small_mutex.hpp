// A mutex of four bytes for the records there are thousands of (a cancellation
// token per torrent's peer stream, a tracker status table per torrent), where a
// std::mutex is forty. Held only for a few instructions; a thread that finds it
// taken sleeps on the atomic (a futex on Linux) instead of spinning. Not recursive.
// Usable with std::lock_guard and std::unique_lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace swarmkeep::runtime {

class SmallMutex {
public:
    SmallMutex() = default;
    SmallMutex(const SmallMutex&) = delete;
    SmallMutex& operator=(const SmallMutex&) = delete;

    void lock() noexcept {
        std::uint32_t expected = k_free;
        if (m_state.compare_exchange_strong(expected, k_taken, std::memory_order_acquire, std::memory_order_relaxed)) {
            return;
        }
        // Taken: say a thread waits, and sleep until the holder lets go.
        while (m_state.exchange(k_waited_on, std::memory_order_acquire) != k_free) {
            m_state.wait(k_waited_on, std::memory_order_relaxed);
        }
    }

    [[nodiscard]] bool try_lock() noexcept {
        std::uint32_t expected = k_free;
        return m_state.compare_exchange_strong(expected, k_taken, std::memory_order_acquire, std::memory_order_relaxed);
    }

    void unlock() noexcept {
        if (m_state.exchange(k_free, std::memory_order_release) == k_waited_on) {
            m_state.notify_one();
        }
    }

private:
    static constexpr std::uint32_t k_free = 0;
    static constexpr std::uint32_t k_taken = 1;
    // Taken, and a thread may be waiting for it.
    static constexpr std::uint32_t k_waited_on = 2;

    std::atomic<std::uint32_t> m_state{k_free};
};

}  // namespace swarmkeep::runtime
