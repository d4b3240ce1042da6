// Delay-based congestion control (LEDBAT, RFC 6817, as BEP 29 applies it): the
// one-way delay of our packets comes back in the peer's
// timestamp_difference_microseconds; its minimum over the last two minutes is the
// base delay, and what lies above it is queuing delay. The window grows while the
// queuing delay is under the 100 ms target and shrinks above it; a loss halves it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "swarmkeep/utp/clock.hpp"

namespace swarmkeep_utp {

// Sliding minimum of delay samples over a fixed span, kept as per-interval minima
// so that a drifting clock offset between the hosts ages out. Samples are 32-bit
// values that may wrap; they are compared by their signed difference.
class DelayHistory {
public:
    static constexpr std::size_t bucket_count = 6;
    static constexpr std::chrono::seconds bucket_span{20};  // 6 x 20 s = two minutes

    void add_sample(std::uint32_t delay_us, TimePoint now) noexcept;
    [[nodiscard]] std::optional<std::uint32_t> base() const noexcept;

private:
    std::array<std::uint32_t, bucket_count> m_min{};
    std::array<bool, bucket_count> m_valid{};
    std::size_t m_current = 0;
    std::optional<TimePoint> m_bucket_start;
};

class Ledbat {
public:
    static constexpr std::chrono::microseconds target{100'000};
    // Most bytes the window grows by in one round trip with no queuing delay.
    static constexpr double gain_bytes_per_rtt = 3000.0;
    static constexpr std::size_t min_window_packets = 2;
    static constexpr std::size_t initial_window_packets = 2;
    static constexpr std::size_t max_window_bytes = 16u << 20;
    // Samples of the current delay filter (the minimum of the last few).
    static constexpr std::size_t current_filter = 4;

    explicit Ledbat(std::size_t packet_size) noexcept;

    // One timestamp_difference_microseconds value from the peer (0 means none and is
    // ignored by the caller).
    void on_delay_sample(std::uint32_t delay_us, TimePoint now) noexcept;
    // Bytes newly acknowledged; window_limited says whether the sender had more to
    // send than the window let out (an application-limited sender does not grow it).
    void on_ack(std::size_t bytes_acked, bool window_limited) noexcept;
    // A loss was detected (the caller reacts once per window of data).
    void on_loss() noexcept;
    // The retransmission timer expired: back to one packet, slow start again.
    void on_timeout() noexcept;

    [[nodiscard]] std::size_t window() const noexcept { return static_cast<std::size_t>(m_cwnd); }
    [[nodiscard]] std::uint32_t queuing_delay_us() const noexcept;
    [[nodiscard]] bool in_slow_start() const noexcept { return m_slow_start; }
    [[nodiscard]] std::optional<std::uint32_t> base_delay_us() const noexcept { return m_history.base(); }

private:
    [[nodiscard]] double min_window() const noexcept;

    std::size_t m_packet_size;
    double m_cwnd;
    double m_ssthresh;
    bool m_slow_start = true;
    DelayHistory m_history;
    std::array<std::uint32_t, current_filter> m_recent{};
    std::size_t m_recent_count = 0;
    std::size_t m_recent_next = 0;
};

}  // namespace swarmkeep_utp
