// Round-trip time estimate and retransmission timeout (RFC 6298 with the bounds
// of BEP 29: 1 s before the first sample, never below 500 ms). Samples come only
// from packets sent once, so that a retransmission never muddles them.
#pragma once

#include <chrono>
#include <optional>

namespace swarmkeep_utp {

class RttEstimator {
public:
    static constexpr std::chrono::microseconds initial_rto{1'000'000};
    static constexpr std::chrono::microseconds min_rto{500'000};
    static constexpr std::chrono::microseconds max_rto{60'000'000};

    // A measured round trip (negative values count as 0).
    void add_sample(std::chrono::microseconds rtt) noexcept;

    // srtt + 4 * rttvar within [min_rto, max_rto]; initial_rto before any sample.
    [[nodiscard]] std::chrono::microseconds rto() const noexcept;
    // rto() doubled once per consecutive timeout, capped at max_rto.
    [[nodiscard]] std::chrono::microseconds backed_off_rto(unsigned timeouts) const noexcept;

    [[nodiscard]] std::optional<std::chrono::microseconds> srtt() const noexcept;
    [[nodiscard]] std::chrono::microseconds rttvar() const noexcept { return m_rttvar; }

private:
    bool m_have_sample = false;
    std::chrono::microseconds m_srtt{0};
    std::chrono::microseconds m_rttvar{0};
};

}  // namespace swarmkeep_utp
