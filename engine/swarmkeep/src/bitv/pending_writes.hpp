// The count of bitfield snapshots handed to their flushers and not on disk yet,
// so that a session that stops can wait until every flush it asked for is written.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>

#include <boost/asio/awaitable.hpp>

namespace swarmkeep::bitv {

// Safe from any thread.
class PendingWrites {
public:
    void add(std::size_t n) noexcept { m_count.fetch_add(n, std::memory_order_acq_rel); }
    void done(std::size_t n) noexcept { m_count.fetch_sub(n, std::memory_order_acq_rel); }
    [[nodiscard]] std::size_t count() const noexcept { return m_count.load(std::memory_order_acquire); }
    // Waits, looking every few milliseconds, until none is left or the bound has
    // passed; true when none is left. Runs on the calling coroutine's executor.
    [[nodiscard]] boost::asio::awaitable<bool> drained(std::chrono::milliseconds bound) const;

private:
    std::atomic<std::size_t> m_count{0};
};

}  // namespace swarmkeep::bitv
