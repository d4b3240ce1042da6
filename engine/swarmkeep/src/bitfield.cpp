// Piece bitfields in BitTorrent bit order.
#include "bitfield.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace swarmkeep {

void Bitfield::allocate(std::size_t bits) {
    const std::size_t bytes = (bits + 7) / 8;
    if (bytes > k_inline_bytes) {
        m_heap = new std::uint8_t[bytes]();
    } else {
        std::fill_n(m_inline, k_inline_bytes, std::uint8_t{0});
    }
    m_bits = bits;
}

void Bitfield::release() noexcept {
    if (on_heap()) {
        delete[] m_heap;
    }
    m_bits = 0;
    std::fill_n(m_inline, k_inline_bytes, std::uint8_t{0});
}

Bitfield::Bitfield(std::size_t bits) { allocate(bits); }

Bitfield Bitfield::from_bytes(std::span<const std::uint8_t> bytes) {
    Bitfield b(bytes.size() * 8);
    std::copy(bytes.begin(), bytes.end(), b.data());
    return b;
}

Bitfield::Bitfield(const Bitfield& other) {
    allocate(other.m_bits);
    std::copy_n(other.data(), other.byte_count(), data());
}

// Moves other's bits here and leaves it empty; what this held is already released.
void Bitfield::take(Bitfield& other) noexcept {
    m_bits = other.m_bits;
    if (other.on_heap()) {
        m_heap = std::exchange(other.m_heap, nullptr);
    } else {
        std::copy_n(other.m_inline, k_inline_bytes, m_inline);
    }
    other.m_bits = 0;
    std::fill_n(other.m_inline, k_inline_bytes, std::uint8_t{0});
}

Bitfield::Bitfield(Bitfield&& other) noexcept { take(other); }

Bitfield& Bitfield::operator=(const Bitfield& other) {
    if (this != &other) {
        Bitfield copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Bitfield& Bitfield::operator=(Bitfield&& other) noexcept {
    if (this != &other) {
        release();
        take(other);
    }
    return *this;
}

Bitfield::~Bitfield() {
    if (on_heap()) {
        delete[] m_heap;
    }
}

bool operator==(const Bitfield& a, const Bitfield& b) noexcept {
    const auto x = a.bytes();
    const auto y = b.bytes();
    return a.m_bits == b.m_bits && std::equal(x.begin(), x.end(), y.begin(), y.end());
}

bool Bitfield::get(std::size_t index) const noexcept {
    if (index >= m_bits) {
        return false;
    }
    return (data()[index / 8] & (0x80u >> (index % 8))) != 0;
}

bool Bitfield::all_set(std::size_t first, std::size_t count) const noexcept {
    if (count == 0) {
        return true;
    }
    if (first >= m_bits || count > m_bits - first) {
        return false;
    }
    const std::uint8_t* bytes = data();
    std::size_t index = first;
    const std::size_t end = first + count;
    for (; index < end && index % 8 != 0; ++index) {
        if (!get(index)) {
            return false;
        }
    }
    for (; end - index >= 8; index += 8) {
        if (bytes[index / 8] != 0xFF) {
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
    std::uint8_t* bytes = data();
    const auto mask = static_cast<std::uint8_t>(0x80u >> (index % 8));
    if (value) {
        bytes[index / 8] = static_cast<std::uint8_t>(bytes[index / 8] | mask);
    } else {
        bytes[index / 8] = static_cast<std::uint8_t>(bytes[index / 8] & ~mask);
    }
}

}  // namespace swarmkeep
