// RFC 6298 smoothing: rttvar = 3/4 rttvar + 1/4 |srtt - r|, srtt = 7/8 srtt + 1/8 r.
#include "swarmkeep/utp/rtt.hpp"

#include <algorithm>

namespace swarmkeep_utp {

void RttEstimator::add_sample(std::chrono::microseconds rtt) noexcept {
    rtt = std::max(rtt, std::chrono::microseconds{0});
    if (!m_have_sample) {
        m_have_sample = true;
        m_srtt = rtt;
        m_rttvar = rtt / 2;
        return;
    }
    const auto delta = m_srtt > rtt ? m_srtt - rtt : rtt - m_srtt;
    m_rttvar = (3 * m_rttvar + delta) / 4;
    m_srtt = (7 * m_srtt + rtt) / 8;
}

std::chrono::microseconds RttEstimator::rto() const noexcept {
    if (!m_have_sample) {
        return initial_rto;
    }
    return std::clamp(m_srtt + 4 * m_rttvar, min_rto, max_rto);
}

std::chrono::microseconds RttEstimator::backed_off_rto(unsigned timeouts) const noexcept {
    auto r = rto();
    for (unsigned i = 0; i < timeouts && r < max_rto; ++i) {
        r *= 2;
    }
    return std::min(r, max_rto);
}

std::optional<std::chrono::microseconds> RttEstimator::srtt() const noexcept {
    if (!m_have_sample) {
        return std::nullopt;
    }
    return m_srtt;
}

}  // namespace swarmkeep_utp
