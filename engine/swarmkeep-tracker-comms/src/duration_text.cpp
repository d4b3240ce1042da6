// Duration text of log records.
#include "swarmkeep/tracker/duration_text.hpp"

#include <cstdint>

namespace swarmkeep_tracker_comms {

namespace {

// integer, then the fraction's digits down to the last non-zero one; divisor is the
// place value of the fraction's first digit.
std::string decimal(std::uint64_t integer, std::uint64_t fraction, std::uint64_t divisor) {
    std::string out = std::to_string(integer);
    if (fraction > 0) {
        out += '.';
        while (fraction > 0 && divisor > 0) {
            out += static_cast<char>('0' + fraction / divisor);
            fraction %= divisor;
            divisor /= 10;
        }
    }
    return out;
}

}  // namespace

std::string debug_duration(std::chrono::nanoseconds duration) {
    const std::uint64_t ns = duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count());
    const std::uint64_t secs = ns / 1'000'000'000;
    const std::uint64_t sub = ns % 1'000'000'000;
    if (secs > 0) {
        return decimal(secs, sub, 100'000'000) + "s";
    }
    if (sub >= 1'000'000) {
        return decimal(sub / 1'000'000, sub % 1'000'000, 100'000) + "ms";
    }
    if (sub >= 1'000) {
        return decimal(sub / 1'000, sub % 1'000, 100) + "\u00b5s";
    }
    return std::to_string(sub) + "ns";
}

}  // namespace swarmkeep_tracker_comms
