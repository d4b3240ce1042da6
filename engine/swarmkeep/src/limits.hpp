// Byte-rate limits: token-bucket limiters (a generic cell rate algorithm, one cell
// per byte) and the swappable download/upload pair that the engine session and
// every live torrent hold. Only piece payload is limited: a task about to request
// or send a block waits on each limit that applies for the block's length.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "swarmkeep/byte_rates.hpp"

namespace swarmkeep::limits {

// The bucket's burst never holds less than one block, so that a rate below one
// block per second still moves blocks at that rate instead of stopping.
inline constexpr std::uint32_t k_min_burst_bytes = 16384;

// A monotonic clock and a sleep on it. The engine uses steady_clock(); tests give
// a clock they advance by hand.
class Clock {
public:
    virtual ~Clock() = default;
    // Nanoseconds on a monotonic scale; only differences matter.
    [[nodiscard]] virtual std::chrono::nanoseconds now() const = 0;
    // Completes once now() has moved on by at least `duration`. Cancellable where
    // the clock's timer is (the steady clock's is).
    [[nodiscard]] virtual boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds duration) const = 0;
};

// The process's steady clock with an Asio timer; shared, never freed.
[[nodiscard]] const std::shared_ptr<const Clock>& steady_clock();

// One token bucket for N bytes per second. Refill is one byte every 1000000000 / N
// nanoseconds (rounded down; one second for N = 1); the burst is N bytes, or one
// block when N is smaller; a new limiter starts full unless given the level to
// start at. Thread-safe: its state is one atomic word updated by compare-and-swap,
// so concurrent admissions never take more than the bucket holds.
class RateLimiter {
public:
    RateLimiter(std::uint32_t bytes_per_second, std::shared_ptr<const Clock> clock);
    // Starts with `level` bytes in the bucket (at most the burst; below 0 is a debt
    // that admissions wait out first).
    RateLimiter(std::uint32_t bytes_per_second, std::shared_ptr<const Clock> clock, std::int64_t level);
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    struct Admitted {};
    // Not yet: the amount fits at this instant (nanoseconds since the limiter was
    // made).
    struct NotUntil {
        std::chrono::nanoseconds at;
    };
    using Decision = std::variant<Admitted, NotUntil>;

    // Admits `amount` bytes (never 0) at `now` (nanoseconds since the limiter was
    // made) or says when it will fit. An amount above the burst is admitted once the
    // bucket is full and leaves the bucket in debt, so large amounts pass at the
    // configured rate on average and are never refused.
    [[nodiscard]] Decision try_admit(std::uint32_t amount, std::chrono::nanoseconds now) const noexcept;
    // The same at the clock's current time.
    [[nodiscard]] Decision try_admit(std::uint32_t amount) const noexcept { return try_admit(amount, elapsed()); }

    // Nanoseconds since the limiter was made, on its clock.
    [[nodiscard]] std::chrono::nanoseconds elapsed() const { return m_clock->now() - m_start; }
    [[nodiscard]] const Clock& clock() const noexcept { return *m_clock; }

    [[nodiscard]] std::uint32_t bytes_per_second() const noexcept { return m_rate; }
    // The emission interval: nanoseconds per byte.
    [[nodiscard]] std::int64_t interval_ns() const noexcept { return m_interval; }
    // Bytes that pass at once when the bucket is full.
    [[nodiscard]] std::uint32_t capacity() const noexcept { return m_capacity; }
    // Bytes the bucket holds at `now` (nanoseconds since the limiter was made): the
    // burst when full, less once drained, below 0 while in debt.
    [[nodiscard]] std::int64_t level(std::chrono::nanoseconds now) const noexcept;
    // Bytes that waits sleeping on this limiter until they fit still claim (counted
    // by RateLimit::wait_for), so that a replacement does not hand them out again.
    [[nodiscard]] std::int64_t waiting() const noexcept { return m_waiting.load(std::memory_order_acquire); }

private:
    std::shared_ptr<const Clock> m_clock;
    std::chrono::nanoseconds m_start;
    std::uint32_t m_rate;
    std::uint32_t m_capacity;
    std::int64_t m_interval;
    std::int64_t m_tolerance;
    // Theoretical arrival time in nanoseconds since m_start; 0 is an idle bucket.
    mutable std::atomic<std::int64_t> m_tat{0};
    // See waiting(); RateLimit::wait_for keeps it.
    mutable std::atomic<std::int64_t> m_waiting{0};
    friend class RateLimit;
};

// No limiter for 0, otherwise a new full one.
[[nodiscard]] std::shared_ptr<const RateLimiter> new_rate_limiter(
    std::uint32_t bytes_per_second, const std::shared_ptr<const Clock>& clock = steady_clock());

// The limit of one direction: a slot holding the current limiter (empty: no
// limit), read without locks by any number of waits and replaced atomically.
class RateLimit {
public:
    explicit RateLimit(std::uint32_t bytes_per_second = 0, std::shared_ptr<const Clock> clock = steady_clock());
    RateLimit(const RateLimit&) = delete;
    RateLimit& operator=(const RateLimit&) = delete;

    // Sets the rate, then records it. An unchanged rate leaves the limiter as it is,
    // drained or not; 0 empties the slot; a rate where there was none puts a new,
    // full limiter in it; a changed rate puts in a limiter for the new rate that
    // holds what the old one held at this instant, less what the waits sleeping on
    // it still claim, and at most its own burst. A wait already running keeps the
    // limiter it loaded; the change applies from the next wait. So a change lets no
    // more through than the new rate allows beyond what the old bucket held. Any
    // thread.
    void set(std::uint32_t bytes_per_second);

    // Completes once the current limiter admits `amount` bytes (never 0); at once,
    // without suspending, when there is no limit. The limiter loaded at the start
    // serves the whole wait. Sleeps on the limiter's clock, never blocks a thread;
    // cancelling the awaiting coroutine ends the sleep with the timer's
    // operation-aborted exception.
    [[nodiscard]] boost::asio::awaitable<void> wait_for(std::uint32_t amount) const;

    // The rate of the current limiter; may lag a replacement for a moment.
    [[nodiscard]] std::uint32_t bps() const noexcept { return m_bps.load(std::memory_order_acquire); }
    // The current limiter, or null for no limit.
    [[nodiscard]] std::shared_ptr<const RateLimiter> limiter() const {
        return m_limiter.load(std::memory_order_acquire);
    }

private:
    std::atomic<std::shared_ptr<const RateLimiter>> m_limiter;
    std::atomic<std::uint32_t> m_bps;
    std::shared_ptr<const Clock> m_clock;
};

// A download and an upload limit. The session's pair is changed through the
// setters while the engine runs (setting both where one changed leaves the other
// as it was); a live torrent's pair is fixed for its life.
class Limits {
public:
    // Two empty slots: no limits.
    Limits() = default;
    explicit Limits(ByteRates rates, std::shared_ptr<const Clock> clock = steady_clock());

    void set_download_bps(std::uint32_t bytes_per_second) { download.set(bytes_per_second); }
    void set_upload_bps(std::uint32_t bytes_per_second) { upload.set(bytes_per_second); }

    RateLimit download;
    RateLimit upload;
};

}  // namespace swarmkeep::limits
