// Exponential back-off for retried tracker work: first delay, factor, cap, optional
// jitter and an optional limit on the number of retries. Pure: the caller logs
// before each wait and sleeps on its own timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace swarmkeep_tracker_comms {

struct BackoffPolicy {
    std::chrono::nanoseconds initial;
    double factor;
    std::chrono::nanoseconds max_delay;
    // Each delay d handed out becomes d + d * u with u uniform in [0, 1).
    bool jitter;
    // Delays handed out before next_delay() gives none; unset: no limit.
    std::optional<std::uint32_t> max_retries;
};

// HTTP announce retries: 10 s, doubling, capped at 600 s, with jitter.
[[nodiscard]] BackoffPolicy http_announce_backoff(std::optional<std::uint32_t> give_up_after);
// Host lookups of UDP trackers: 1 s, doubling, capped at 60 s, with jitter, no limit.
[[nodiscard]] BackoffPolicy resolve_backoff();

class Backoff {
public:
    // fraction: uniform numbers in [0, 1) for the jitter; the thread's generator by default.
    explicit Backoff(BackoffPolicy policy, std::function<double()> fraction = {});
    Backoff(Backoff&&) noexcept = default;
    Backoff& operator=(Backoff&&) noexcept = default;

    // The wait before the next retry, or none once max_retries delays were handed out.
    [[nodiscard]] std::optional<std::chrono::nanoseconds> next_delay();
    // The same, with the jitter choosing among the points of a grid of the clock
    // (`now` since its epoch) that lie in the jittered range [d, 2d): many clients
    // retrying at once then retry together at a few instants, which wakes far fewer
    // threads than one instant each, yet spread over the same range. A range that
    // holds no grid point, or a policy without jitter, gives next_delay()'s delay.
    [[nodiscard]] std::optional<std::chrono::nanoseconds> next_delay_on_grid(std::chrono::nanoseconds now,
                                                                             std::chrono::nanoseconds grid);
    [[nodiscard]] std::uint32_t retries() const noexcept { return m_retries; }

private:
    // The delay before jitter, or none once max_retries delays were handed out.
    std::optional<std::chrono::nanoseconds> take_base();

    // A fraction between 0 and 1 from the given source, else the thread's generator.
    [[nodiscard]] double fraction() const;

    BackoffPolicy m_policy;
    // Boxed, and none for the thread's generator: every waiting tracker of every
    // torrent keeps a back-off, and only tests give a source of their own.
    std::unique_ptr<std::function<double()>> m_fraction;
    std::chrono::nanoseconds m_current;
    std::uint32_t m_retries = 0;
};

// A uniform number in [0, 1) from the calling thread's generator.
[[nodiscard]] double random_fraction();
// Uniform numbers from the calling thread's generator.
[[nodiscard]] std::uint32_t random_u32();
[[nodiscard]] std::uint64_t random_u64();

}  // namespace swarmkeep_tracker_comms
