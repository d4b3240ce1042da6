// Fixed-size binary identifiers: Id20 (v1 info hashes, peer ids, SHA-1 digests)
// and Id32 (v2 info hashes, SHA-256 digests). Text forms are lower-case hex;
// Id20 also reads and writes RFC 4648 base32, the other btih spelling of magnets.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/bencode/bytes.hpp"

namespace swarmkeep_bencode {

template <std::size_t N>
class Id {
public:
    static constexpr std::size_t size = N;

    constexpr Id() = default;  // all zero
    explicit constexpr Id(const std::array<std::byte, N>& bytes) : m_bytes(bytes) {}

    // Exactly N bytes, else nullopt.
    [[nodiscard]] static std::optional<Id> from_bytes(ByteView bytes) noexcept {
        if (bytes.size() != N) {
            return std::nullopt;
        }
        Id id;
        std::memcpy(id.m_bytes.data(), bytes.data(), N);
        return id;
    }
    // 2N hex digits in either case; Errc::invalid_hash otherwise.
    [[nodiscard]] static swarmkeep::base::Result<Id> from_hex(std::string_view text);

    [[nodiscard]] std::string to_hex() const;
    [[nodiscard]] ByteView bytes() const noexcept { return m_bytes; }
    [[nodiscard]] const std::array<std::byte, N>& array() const noexcept { return m_bytes; }
    [[nodiscard]] std::byte* data() noexcept { return m_bytes.data(); }
    [[nodiscard]] bool is_zero() const noexcept { return *this == Id{}; }

    friend constexpr bool operator==(const Id&, const Id&) = default;
    friend constexpr auto operator<=>(const Id&, const Id&) = default;

private:
    std::array<std::byte, N> m_bytes{};
};

using Id20 = Id<20>;
using Id32 = Id<32>;

extern template class Id<20>;
extern template class Id<32>;

// 32 base32 characters (RFC 4648 alphabet, either case) into 20 bytes;
// Errc::invalid_hash otherwise (padding cannot occur in 32 characters of 20 bytes).
[[nodiscard]] swarmkeep::base::Result<Id20> id20_from_base32(std::string_view text);
// The 32 upper-case base32 characters of an Id20.
[[nodiscard]] std::string to_base32(const Id20& id);

// Lower-case hex of any bytes.
[[nodiscard]] std::string to_hex(ByteView bytes);

}  // namespace swarmkeep_bencode

template <std::size_t N>
struct std::hash<swarmkeep_bencode::Id<N>> {
    std::size_t operator()(const swarmkeep_bencode::Id<N>& id) const noexcept {
        // Digests are uniformly distributed already: their first bytes suffice.
        std::size_t h;
        std::memcpy(&h, id.bytes().data(), sizeof h);
        return h;
    }
};
