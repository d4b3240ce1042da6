// Token-bucket limiters and the swappable limits that hold them.
#include "limits.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace swarmkeep::limits {

namespace {

class SteadyClock final : public Clock {
public:
    [[nodiscard]] std::chrono::nanoseconds now() const override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    }

    [[nodiscard]] boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds duration) const override {
        // Asio clamps an expiry past the clock's range, so a wait too long to
        // represent simply never ends.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        timer.expires_after(duration);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
};

std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) {
        return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return out;
}

}  // namespace

const std::shared_ptr<const Clock>& steady_clock() {
    static const std::shared_ptr<const Clock> clock = std::make_shared<SteadyClock>();
    return clock;
}

RateLimiter::RateLimiter(std::uint32_t bytes_per_second, std::shared_ptr<const Clock> clock)
    : m_clock(std::move(clock)),
      m_start(m_clock->now()),
      m_rate(std::max<std::uint32_t>(bytes_per_second, 1)),
      m_capacity(std::max(m_rate, k_min_burst_bytes)),
      m_interval(std::max<std::int64_t>(1'000'000'000 / m_rate, 1)),
      m_tolerance(static_cast<std::int64_t>(m_capacity - 1) * m_interval) {}

RateLimiter::RateLimiter(std::uint32_t bytes_per_second, std::shared_ptr<const Clock> clock, std::int64_t level)
    : RateLimiter(bytes_per_second, std::move(clock)) {
    // A bucket holding `level` bytes is one whose theoretical arrival time lies
    // the missing bytes' worth of intervals ahead of now (0 here).
    const std::int64_t held = std::clamp<std::int64_t>(level, -std::numeric_limits<std::int64_t>::max(), m_capacity);
    const std::int64_t missing = saturating_add(m_capacity, -held);
    m_tat.store(saturating_mul(missing, m_interval), std::memory_order_release);
}

std::int64_t RateLimiter::level(std::chrono::nanoseconds now) const noexcept {
    const std::int64_t ahead = m_tat.load(std::memory_order_acquire) - now.count();
    if (ahead <= 0) {
        return m_capacity;
    }
    // Whole bytes owed, rounded up, so that a carried level never exceeds this one.
    return static_cast<std::int64_t>(m_capacity) - (ahead / m_interval + (ahead % m_interval != 0 ? 1 : 0));
}

RateLimiter::Decision RateLimiter::try_admit(std::uint32_t amount, std::chrono::nanoseconds now) const noexcept {
    const std::int64_t at = now.count();
    // Admission looks at no more than a full bucket; the rest of a larger amount
    // becomes debt that later admissions wait out.
    const std::int64_t cells = std::min(amount, m_capacity);
    const std::int64_t charge = saturating_mul(m_interval, amount);
    std::int64_t tat = m_tat.load(std::memory_order_acquire);
    for (;;) {
        const std::int64_t earliest = saturating_add(tat, (cells - 1) * m_interval - m_tolerance);
        if (at < earliest) {
            return NotUntil{std::chrono::nanoseconds(earliest)};
        }
        const std::int64_t next = saturating_add(std::max(tat, at), charge);
        if (m_tat.compare_exchange_weak(tat, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
            return Admitted{};
        }
    }
}

std::shared_ptr<const RateLimiter> new_rate_limiter(std::uint32_t bytes_per_second,
                                                    const std::shared_ptr<const Clock>& clock) {
    if (bytes_per_second == 0) {
        return nullptr;
    }
    return std::make_shared<const RateLimiter>(bytes_per_second, clock);
}

RateLimit::RateLimit(std::uint32_t bytes_per_second, std::shared_ptr<const Clock> clock)
    : m_limiter(new_rate_limiter(bytes_per_second, clock)), m_bps(bytes_per_second), m_clock(std::move(clock)) {}

void RateLimit::set(std::uint32_t bytes_per_second) {
    // A fresh, full bucket at every change would let a whole second of traffic
    // through at once on top of the new rate; the replacement carries the old
    // bucket's level instead. The exchange is a compare-and-swap, so a setter that
    // raced another carries the level of the limiter it actually replaces. Waits
    // that loaded the previous limiter hold their own references, so dropping ours
    // never frees it under them.
    std::shared_ptr<const RateLimiter> current = m_limiter.load(std::memory_order_acquire);
    for (;;) {
        const bool unchanged = current ? current->bytes_per_second() == bytes_per_second : bytes_per_second == 0;
        if (unchanged) {
            break;
        }
        std::shared_ptr<const RateLimiter> replacement =
            !current || bytes_per_second == 0
                ? new_rate_limiter(bytes_per_second, m_clock)
                : std::make_shared<const RateLimiter>(
                      bytes_per_second, m_clock,
                      saturating_add(current->level(current->elapsed()), -current->waiting()));
        if (m_limiter.compare_exchange_strong(current, std::move(replacement), std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
            break;
        }
    }
    current.reset();
    m_bps.store(bytes_per_second, std::memory_order_release);
}

boost::asio::awaitable<void> RateLimit::wait_for(std::uint32_t amount) const {
    const std::shared_ptr<const RateLimiter> limiter = m_limiter.load(std::memory_order_acquire);
    if (!limiter) {
        co_return;
    }
    // While it sleeps, the wait's amount is counted as claimed on the limiter, until
    // it is admitted or the wait ends otherwise.
    struct Claim {
        const RateLimiter& limiter;
        std::int64_t bytes = 0;
        ~Claim() {
            if (bytes != 0) {
                limiter.m_waiting.fetch_sub(bytes, std::memory_order_acq_rel);
            }
        }
    } claim{*limiter};
    for (;;) {
        const std::chrono::nanoseconds now = limiter->elapsed();
        const RateLimiter::Decision decision = limiter->try_admit(amount, now);
        const auto* later = std::get_if<RateLimiter::NotUntil>(&decision);
        if (later == nullptr) {
            co_return;
        }
        if (claim.bytes == 0) {
            claim.bytes = amount;
            limiter->m_waiting.fetch_add(claim.bytes, std::memory_order_acq_rel);
        }
        const std::chrono::nanoseconds pause = later->at - now;
        co_await limiter->clock().sleep_for(pause);
    }
}

Limits::Limits(ByteRates rates, std::shared_ptr<const Clock> clock)
    : download(rates.download_bps, clock), upload(rates.upload_bps, std::move(clock)) {}

}  // namespace swarmkeep::limits
