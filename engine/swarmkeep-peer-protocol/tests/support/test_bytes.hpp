// Byte helpers shared by the codec's tests: hex and text literals, and a split of
// one buffer into two separately allocated parts, so that the sanitizer catches
// any read past the end of either part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace test_bytes {

using Bytes = std::vector<std::byte>;

// "00 0a ff" (spaces ignored).
inline Bytes hex(std::string_view text) {
    Bytes out;
    int hi = -1;
    for (const char c : text) {
        int v = -1;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else if (c == ' ') {
            continue;
        } else {
            throw std::invalid_argument("bad hex");
        }
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::byte>(hi * 16 + v));
            hi = -1;
        }
    }
    if (hi >= 0) {
        throw std::invalid_argument("odd hex");
    }
    return out;
}

inline Bytes str(std::string_view text) {
    Bytes out(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        out[i] = static_cast<std::byte>(text[i]);
    }
    return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

inline Bytes filled(std::size_t n, std::uint8_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::byte>((seed + i * 7) & 0xff);
    }
    return out;
}

inline std::string to_hex(std::span<const std::byte> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const std::byte b : bytes) {
        if (!out.empty()) {
            out.push_back(' ');
        }
        out.push_back(digits[std::to_integer<unsigned>(b) >> 4]);
        out.push_back(digits[std::to_integer<unsigned>(b) & 0xf]);
    }
    return out;
}

// Two separately allocated parts of one byte sequence, split at k.
struct Parts {
    Bytes a;
    Bytes b;
    Parts(const Bytes& all, std::size_t k)
        : a(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k)),
          b(all.begin() + static_cast<std::ptrdiff_t>(k), all.end()) {}
    [[nodiscard]] std::span<const std::byte> first() const { return a; }
    [[nodiscard]] std::span<const std::byte> second() const { return b; }
};

inline std::span<const std::byte> view(const Bytes& b) { return b; }

}  // namespace test_bytes
