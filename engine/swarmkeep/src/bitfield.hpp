// Piece bitfields in BitTorrent bit order: piece 0 is the most significant bit of the
// first byte. Reading an index at or past the length gives "not set"; setting one
// there does nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace swarmkeep {

class Bitfield {
public:
    Bitfield() = default;
    // bits bits, all clear.
    explicit Bitfield(std::size_t bits);
    // The bytes as received (a peer's Bitfield message): 8 bits per byte.
    static Bitfield from_bytes(std::span<const std::uint8_t> bytes);

    [[nodiscard]] std::size_t size() const noexcept { return m_bits; }
    [[nodiscard]] bool get(std::size_t index) const noexcept;
    void set(std::size_t index, bool value) noexcept;
    // Whether every bit of [first, first + count) is set, a byte at a time where it
    // can; an empty range is, and a range reaching past the length is not.
    [[nodiscard]] bool all_set(std::size_t first, std::size_t count) const noexcept;
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return m_bytes; }

    friend bool operator==(const Bitfield&, const Bitfield&) = default;

private:
    std::vector<std::uint8_t> m_bytes;
    std::size_t m_bits = 0;
};

}  // namespace swarmkeep
