// Exponential back-off and the thread's random numbers.
#include "swarmkeep/tracker/backoff.hpp"

#include <algorithm>
#include <random>

namespace swarmkeep_tracker_comms {

namespace {

std::mt19937_64& generator() {
    thread_local std::mt19937_64 g{std::random_device{}()};
    return g;
}

}  // namespace

double random_fraction() { return std::uniform_real_distribution<double>(0.0, 1.0)(generator()); }

std::uint32_t random_u32() { return std::uniform_int_distribution<std::uint32_t>()(generator()); }

std::uint64_t random_u64() { return std::uniform_int_distribution<std::uint64_t>()(generator()); }

BackoffPolicy http_announce_backoff(std::optional<std::uint32_t> give_up_after) {
    using namespace std::chrono_literals;
    return BackoffPolicy{10s, 2.0, 600s, true, give_up_after};
}

BackoffPolicy resolve_backoff() {
    using namespace std::chrono_literals;
    return BackoffPolicy{1s, 2.0, 60s, true, std::nullopt};
}

Backoff::Backoff(BackoffPolicy policy, std::function<double()> fraction)
    : m_policy(policy),
      m_fraction(fraction ? std::make_unique<std::function<double()>>(std::move(fraction)) : nullptr),
      m_current(policy.initial) {}

double Backoff::fraction() const { return m_fraction ? (*m_fraction)() : random_fraction(); }

std::optional<std::chrono::nanoseconds> Backoff::take_base() {
    if (m_policy.max_retries && m_retries >= *m_policy.max_retries) {
        return std::nullopt;
    }
    ++m_retries;
    const std::chrono::nanoseconds delay = m_current;
    // The next one grows from the delay before jitter.
    const double grown = static_cast<double>(m_current.count()) * m_policy.factor;
    const double cap = static_cast<double>(m_policy.max_delay.count());
    m_current = std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(grown, cap)));
    return delay;
}

std::optional<std::chrono::nanoseconds> Backoff::next_delay() {
    const auto delay = take_base();
    if (!delay || !m_policy.jitter) {
        return delay;
    }
    const double u = std::clamp(fraction(), 0.0, 1.0);
    return *delay + std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(delay->count()) * u));
}

std::optional<std::chrono::nanoseconds> Backoff::next_delay_on_grid(std::chrono::nanoseconds now,
                                                                    std::chrono::nanoseconds grid) {
    const auto delay = take_base();
    if (!delay || !m_policy.jitter) {
        return delay;
    }
    const double u = std::clamp(fraction(), 0.0, 1.0);
    const auto jittered = [&] {
        return *delay + std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(delay->count()) * u));
    };
    if (grid.count() <= 0) {
        return jittered();
    }
    // The grid points in [now + d, now + 2d).
    const std::int64_t g = grid.count();
    const std::int64_t low = now.count() + delay->count();
    const std::int64_t high = low + delay->count();
    const std::int64_t first = (low + g - 1) / g;
    const std::int64_t past_last = (high + g - 1) / g;
    if (low < 0 || past_last <= first) {
        return jittered();
    }
    const auto points = static_cast<double>(past_last - first);
    const auto k = std::min(static_cast<std::int64_t>(u * points), past_last - first - 1);
    return std::chrono::nanoseconds((first + k) * g - now.count());
}

}  // namespace swarmkeep_tracker_comms
