// Deadline arithmetic that saturates instead of overflowing.
#include "peer_connection/with_timeout.hpp"

namespace swarmkeep::peer_connection {

std::optional<std::chrono::steady_clock::time_point> deadline_after(Duration d) noexcept {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    if (d <= Duration::zero()) {
        return now;
    }
    const auto room = std::chrono::duration_cast<Duration>(Clock::time_point::max() - now);
    if (d >= room) {
        return std::nullopt;
    }
    return now + std::chrono::duration_cast<Clock::duration>(d);
}

}  // namespace swarmkeep::peer_connection
