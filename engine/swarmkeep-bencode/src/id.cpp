// Hex and base32 text forms of identifiers.
#include "swarmkeep/bencode/id.hpp"

#include <fmt/core.h>

#include "detail/escape.hpp"
#include "swarmkeep/base/hex.hpp"
#include "swarmkeep/bencode/errc.hpp"

namespace swarmkeep_bencode {

namespace {

int base32_value(char c) noexcept {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a';
    }
    if (c >= '2' && c <= '7') {
        return c - '2' + 26;
    }
    return -1;
}

swarmkeep::base::Error bad_hash(std::string_view what, std::string_view text) {
    return make_error(Errc::invalid_hash, fmt::format("invalid {} \"{}\"", what, detail::escape_bytes(as_bytes(text))));
}

}  // namespace

template <std::size_t N>
swarmkeep::base::Result<Id<N>> Id<N>::from_hex(std::string_view text) {
    if (text.size() != 2 * N) {
        return std::unexpected(bad_hash(N == 20 ? "hex sha1 hash" : "hex sha256 hash", text));
    }
    Id id;
    for (std::size_t i = 0; i < N; ++i) {
        const int hi = swarmkeep::base::hex_digit_value(text[2 * i]);
        const int lo = swarmkeep::base::hex_digit_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return std::unexpected(bad_hash(N == 20 ? "hex sha1 hash" : "hex sha256 hash", text));
        }
        id.m_bytes[i] = static_cast<std::byte>(hi * 16 + lo);
    }
    return id;
}

template <std::size_t N>
std::string Id<N>::to_hex() const {
    return swarmkeep_bencode::to_hex(m_bytes);
}

template class Id<20>;
template class Id<32>;

std::string to_hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::byte b : bytes) {
        const auto v = static_cast<unsigned>(b);
        out += digits[v >> 4];
        out += digits[v & 15];
    }
    return out;
}

swarmkeep::base::Result<Id20> id20_from_base32(std::string_view text) {
    // 20 bytes are exactly 160 bits, 32 characters: a padded text is a shorter hash.
    if (text.size() != 32) {
        return std::unexpected(bad_hash("base32 sha1 hash", text));
    }
    std::array<std::byte, 20> out{};
    std::uint64_t acc = 0;
    int bits = 0;
    std::size_t n = 0;
    for (const char c : text) {
        const int v = base32_value(c);
        if (v < 0) {
            return std::unexpected(bad_hash("base32 sha1 hash", text));
        }
        acc = (acc << 5) | static_cast<std::uint64_t>(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out[n++] = static_cast<std::byte>((acc >> bits) & 0xff);
        }
    }
    return Id20(out);
}

std::string to_base32(const Id20& id) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    out.reserve(32);
    std::uint64_t acc = 0;
    int bits = 0;
    for (const std::byte b : id.bytes()) {
        acc = (acc << 8) | static_cast<std::uint64_t>(b);
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out += alphabet[(acc >> bits) & 31];
        }
    }
    return out;
}

}  // namespace swarmkeep_bencode
