// Checks of outside bytes before they are shown as text.
#include "detail/escape.hpp"

namespace swarmkeep_bencode::detail {

bool is_valid_utf8(ByteView bytes) noexcept {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < n) {
        const unsigned char c = byte(i);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) {
            extra = 1;
        } else if (c == 0xe0) {
            extra = 2;
            lo = 0xa0;
        } else if (c == 0xed) {
            extra = 2;
            hi = 0x9f;  // no surrogates
        } else if (c >= 0xe1 && c <= 0xef) {
            extra = 2;
        } else if (c == 0xf0) {
            extra = 3;
            lo = 0x90;
        } else if (c >= 0xf1 && c <= 0xf3) {
            extra = 3;
        } else if (c == 0xf4) {
            extra = 3;
            hi = 0x8f;
        } else {
            return false;
        }
        if (n - i <= extra) {
            return false;
        }
        if (byte(i + 1) < lo || byte(i + 1) > hi) {
            return false;
        }
        for (std::size_t k = 2; k <= extra; ++k) {
            if ((byte(i + k) & 0xc0) != 0x80) {
                return false;
            }
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace swarmkeep_bencode::detail
