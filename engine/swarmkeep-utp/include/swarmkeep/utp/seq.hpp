// Arithmetic on 16-bit uTP sequence and ack numbers, which wrap around: a number
// is "after" another when it lies less than half the number space ahead of it.
#pragma once

#include <cstdint>

namespace swarmkeep_utp {

// b - a modulo 2^16: how far b lies ahead of a.
[[nodiscard]] constexpr std::uint16_t seq_distance(std::uint16_t a, std::uint16_t b) noexcept {
    return static_cast<std::uint16_t>(b - a);
}

// Whether a comes before b, modulo 2^16 (a != b and b is at most 32767 ahead).
[[nodiscard]] constexpr bool seq_less(std::uint16_t a, std::uint16_t b) noexcept {
    const std::uint16_t d = seq_distance(a, b);
    return d != 0 && d < 0x8000;
}

[[nodiscard]] constexpr bool seq_less_equal(std::uint16_t a, std::uint16_t b) noexcept {
    return a == b || seq_less(a, b);
}

}  // namespace swarmkeep_utp
