// Piece bitfields in BitTorrent bit order.
#include "bitfield.hpp"

namespace swarmkeep {

Bitfield::Bitfield(std::size_t bits) : m_bytes((bits + 7) / 8, 0), m_bits(bits) {}

Bitfield Bitfield::from_bytes(std::span<const std::uint8_t> bytes) {
    Bitfield b;
    b.m_bytes.assign(bytes.begin(), bytes.end());
    b.m_bits = bytes.size() * 8;
    return b;
}

bool Bitfield::get(std::size_t index) const noexcept {
    if (index >= m_bits) {
        return false;
    }
    return (m_bytes[index / 8] & (0x80u >> (index % 8))) != 0;
}

bool Bitfield::all_set(std::size_t first, std::size_t count) const noexcept {
    if (count == 0) {
        return true;
    }
    if (first >= m_bits || count > m_bits - first) {
        return false;
    }
    std::size_t index = first;
    const std::size_t end = first + count;
    for (; index < end && index % 8 != 0; ++index) {
        if (!get(index)) {
            return false;
        }
    }
    for (; end - index >= 8; index += 8) {
        if (m_bytes[index / 8] != 0xFF) {
            return false;
        }
    }
    for (; index < end; ++index) {
        if (!get(index)) {
            return false;
        }
    }
    return true;
}

void Bitfield::set(std::size_t index, bool value) noexcept {
    if (index >= m_bits) {
        return;
    }
    const auto mask = static_cast<std::uint8_t>(0x80u >> (index % 8));
    if (value) {
        m_bytes[index / 8] = static_cast<std::uint8_t>(m_bytes[index / 8] | mask);
    } else {
        m_bytes[index / 8] = static_cast<std::uint8_t>(m_bytes[index / 8] & ~mask);
    }
}

}  // namespace swarmkeep
