// Piece bitfields in BitTorrent bit order: piece 0 is the most significant bit of the
// first byte. Reading an index at or past the length gives "not set"; setting one
// there does nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace swarmkeep {

class Bitfield {
public:
    // Bytes held in the object itself: a torrent of up to this many pieces times 8
    // has no heap block for each of its bitfields (a large collection of small
    // torrents holds a few of them per torrent).
    static constexpr std::size_t k_inline_bytes = 40;

    Bitfield() noexcept = default;
    // bits bits, all clear.
    explicit Bitfield(std::size_t bits);
    // The bytes as received (a peer's Bitfield message): 8 bits per byte.
    static Bitfield from_bytes(std::span<const std::uint8_t> bytes);

    Bitfield(const Bitfield& other);
    Bitfield(Bitfield&& other) noexcept;
    Bitfield& operator=(const Bitfield& other);
    Bitfield& operator=(Bitfield&& other) noexcept;
    ~Bitfield();

    [[nodiscard]] std::size_t size() const noexcept { return m_bits; }
    [[nodiscard]] bool get(std::size_t index) const noexcept;
    void set(std::size_t index, bool value) noexcept;
    // Whether every bit of [first, first + count) is set, a byte at a time where it
    // can; an empty range is, and a range reaching past the length is not.
    [[nodiscard]] bool all_set(std::size_t first, std::size_t count) const noexcept;
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {data(), byte_count()}; }

    friend bool operator==(const Bitfield& a, const Bitfield& b) noexcept;

private:
    [[nodiscard]] std::size_t byte_count() const noexcept { return (m_bits + 7) / 8; }
    [[nodiscard]] bool on_heap() const noexcept { return byte_count() > k_inline_bytes; }
    [[nodiscard]] const std::uint8_t* data() const noexcept { return on_heap() ? m_heap : m_inline; }
    [[nodiscard]] std::uint8_t* data() noexcept { return on_heap() ? m_heap : m_inline; }
    // Room for bits bits, all clear; the object holds no bits beforehand.
    void allocate(std::size_t bits);
    void release() noexcept;
    void take(Bitfield& other) noexcept;

    std::size_t m_bits = 0;
    union {
        std::uint8_t m_inline[k_inline_bytes] = {};
        std::uint8_t* m_heap;
    };
};

}  // namespace swarmkeep
