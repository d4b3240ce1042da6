// A read-only view of bytes held in two consecutive parts: the unread bytes of a
// ring buffer (its tail, then the part that wrapped to its start). Every reader
// of the peer wire codec works on this view and refers into it instead of
// copying, so the caller's buffer must outlive whatever was decoded from it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>

#include <sys/uio.h>

namespace swarmkeep_peer_protocol {

// Borrowed bytes.
using ByteView = std::span<const std::byte>;

class SplitBytes {
public:
    SplitBytes() = default;
    explicit SplitBytes(ByteView first, ByteView second = {}) noexcept : m_first(first), m_second(second) {}

    [[nodiscard]] ByteView first() const noexcept { return m_first; }
    [[nodiscard]] ByteView second() const noexcept { return m_second; }

    // Total length of both parts.
    [[nodiscard]] std::size_t size() const noexcept { return m_first.size() + m_second.size(); }
    [[nodiscard]] bool empty() const noexcept { return m_first.empty() && m_second.empty(); }

    // Drops n bytes from the front, from the first part and then from the second;
    // n beyond the end empties the view.
    void advance(std::size_t n) noexcept;

    // Reads the next N bytes of a fixed-size field and advances past them. The
    // field is copied out (at most a small header), assembled across the parts
    // when it straddles them. Fails with the number of missing bytes when both
    // parts together hold fewer than N.
    template <std::size_t N>
    [[nodiscard]] std::expected<std::array<std::byte, N>, std::size_t> read_array() noexcept {
        if (size() < N) {
            return std::unexpected(N - size());
        }
        std::array<std::byte, N> out;
        const std::size_t from_first = m_first.size() < N ? m_first.size() : N;
        if (from_first > 0) {
            std::memcpy(out.data(), m_first.data(), from_first);
        }
        if (from_first < N) {
            std::memcpy(out.data() + from_first, m_second.data(), N - from_first);
        }
        advance(N);
        return out;
    }

    // The next four bytes as a big-endian integer; fails with the missing count.
    [[nodiscard]] std::expected<std::uint32_t, std::size_t> read_u32() noexcept;
    // The next byte; fails with 1 when the view is empty.
    [[nodiscard]] std::expected<std::uint8_t, std::size_t> read_u8() noexcept;

    // The next n bytes when they lie wholly in one part (the first, or the second
    // once the first is exhausted), advancing past them; none when they straddle
    // the parts or fewer than n remain.
    [[nodiscard]] std::optional<ByteView> take_contiguous(std::size_t n) noexcept;

    // The next n bytes (clamped to what remains) as a view of their own, which may
    // straddle the parts; advances past them.
    [[nodiscard]] SplitBytes take(std::size_t n) noexcept;

    // The first n bytes (clamped to what remains) as two I/O vectors for a vectored
    // write: the first part, then the rest from the second. Each vector holds at
    // most 2^32 - 1 bytes, the largest a vectored write takes on every platform.
    // The vectors point at the borrowed bytes; writers only read through them.
    [[nodiscard]] std::array<iovec, 2> as_io_slices(std::size_t n) const noexcept;

    // Copies every byte, first part then second, to dest, which must hold size() bytes.
    void copy_to(std::span<std::byte> dest) const noexcept;

private:
    ByteView m_first;
    ByteView m_second;
};

}  // namespace swarmkeep_peer_protocol
