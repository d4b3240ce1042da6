// Reading hexadecimal digits, as info hashes, magnet links, percent escapes and
// tracker replies write them.
#pragma once

namespace swarmkeep::base {

// The value of one hexadecimal digit in either case (0..15), or -1 for any
// other character.
[[nodiscard]] constexpr int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace swarmkeep::base
