// LEDBAT window arithmetic.
#include "swarmkeep/utp/ledbat.hpp"

#include <algorithm>

namespace swarmkeep_utp {

namespace {

// a is below b when their signed 32-bit difference is negative (wrap-safe).
bool delay_below(std::uint32_t a, std::uint32_t b) noexcept { return static_cast<std::int32_t>(a - b) < 0; }

}  // namespace

void DelayHistory::add_sample(std::uint32_t delay_us, TimePoint now) noexcept {
    if (!m_bucket_start) {
        m_bucket_start = now;
    }
    // Move to a fresh bucket for every span that has passed; old minima age out.
    std::size_t steps = 0;
    while (now - *m_bucket_start >= bucket_span && steps < bucket_count) {
        m_current = (m_current + 1) % bucket_count;
        m_valid[m_current] = false;
        *m_bucket_start += bucket_span;
        ++steps;
    }
    if (now - *m_bucket_start >= bucket_span) {
        m_bucket_start = now;  // a long silence: every bucket is stale already
    }
    if (!m_valid[m_current] || delay_below(delay_us, m_min[m_current])) {
        m_min[m_current] = delay_us;
        m_valid[m_current] = true;
    }
}

std::optional<std::uint32_t> DelayHistory::base() const noexcept {
    std::optional<std::uint32_t> best;
    for (std::size_t i = 0; i < bucket_count; ++i) {
        if (m_valid[i] && (!best || delay_below(m_min[i], *best))) {
            best = m_min[i];
        }
    }
    return best;
}

Ledbat::Ledbat(std::size_t packet_size) noexcept
    : m_packet_size(packet_size),
      m_cwnd(static_cast<double>(initial_window_packets * packet_size)),
      m_ssthresh(static_cast<double>(max_window_bytes)) {}

double Ledbat::min_window() const noexcept { return static_cast<double>(min_window_packets * m_packet_size); }

void Ledbat::on_delay_sample(std::uint32_t delay_us, TimePoint now) noexcept {
    m_history.add_sample(delay_us, now);
    m_recent[m_recent_next] = delay_us;
    m_recent_next = (m_recent_next + 1) % current_filter;
    m_recent_count = std::min(m_recent_count + 1, current_filter);
}

std::uint32_t Ledbat::queuing_delay_us() const noexcept {
    const auto base = m_history.base();
    if (!base || m_recent_count == 0) {
        return 0;
    }
    std::uint32_t current = m_recent[0];
    for (std::size_t i = 1; i < m_recent_count; ++i) {
        if (delay_below(m_recent[i], current)) {
            current = m_recent[i];
        }
    }
    const auto d = static_cast<std::int32_t>(current - *base);
    return d > 0 ? static_cast<std::uint32_t>(d) : 0;
}

void Ledbat::on_ack(std::size_t bytes_acked, bool window_limited) noexcept {
    if (bytes_acked == 0) {
        return;
    }
    const double queuing = static_cast<double>(queuing_delay_us());
    const double t = static_cast<double>(target.count());
    if (m_slow_start) {
        if (queuing > t / 2) {
            // The queue starts to build: leave slow start before it overshoots.
            m_slow_start = false;
            m_ssthresh = m_cwnd;
        } else if (window_limited) {
            m_cwnd += static_cast<double>(bytes_acked);
            if (m_cwnd >= m_ssthresh) {
                m_slow_start = false;
            }
        }
    }
    if (!m_slow_start) {
        const double off_target = std::clamp((t - queuing) / t, -1.0, 1.0);
        // Growth needs a sender that used its window; shrinking applies regardless.
        if (off_target < 0 || window_limited) {
            m_cwnd += gain_bytes_per_rtt * off_target * static_cast<double>(bytes_acked) / m_cwnd;
        }
    }
    m_cwnd = std::clamp(m_cwnd, min_window(), static_cast<double>(max_window_bytes));
}

void Ledbat::on_loss() noexcept {
    m_cwnd = std::max(m_cwnd / 2, min_window());
    m_ssthresh = m_cwnd;
    m_slow_start = false;
}

void Ledbat::on_timeout() noexcept {
    m_ssthresh = std::max(m_cwnd / 2, min_window());
    m_cwnd = static_cast<double>(m_packet_size);
    m_slow_start = true;
}

}  // namespace swarmkeep_utp
