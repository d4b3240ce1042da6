// The two-part view's reads, moves and I/O vectors.
#include "swarmkeep/peer_protocol/split_bytes.hpp"

#include <algorithm>
#include <limits>

#include "detail/big_endian.hpp"

namespace swarmkeep_peer_protocol {

void SplitBytes::advance(std::size_t n) noexcept {
    const std::size_t from_first = std::min(n, m_first.size());
    m_first = m_first.subspan(from_first);
    n -= from_first;
    m_second = m_second.subspan(std::min(n, m_second.size()));
}

std::expected<std::uint32_t, std::size_t> SplitBytes::read_u32() noexcept {
    auto bytes = read_array<4>();
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    return detail::get_u32(bytes->data());
}

std::expected<std::uint8_t, std::size_t> SplitBytes::read_u8() noexcept {
    auto bytes = read_array<1>();
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    return std::to_integer<std::uint8_t>((*bytes)[0]);
}

std::optional<ByteView> SplitBytes::take_contiguous(std::size_t n) noexcept {
    if (m_first.size() >= n) {
        const ByteView out = m_first.first(n);
        m_first = m_first.subspan(n);
        return out;
    }
    if (m_first.empty() && m_second.size() >= n) {
        const ByteView out = m_second.first(n);
        m_second = m_second.subspan(n);
        return out;
    }
    return std::nullopt;
}

SplitBytes SplitBytes::take(std::size_t n) noexcept {
    n = std::min(n, size());
    const std::size_t from_first = std::min(n, m_first.size());
    SplitBytes out(m_first.first(from_first), m_second.first(n - from_first));
    advance(n);
    return out;
}

std::array<iovec, 2> SplitBytes::as_io_slices(std::size_t n) const noexcept {
    constexpr std::size_t max_slice = std::numeric_limits<std::uint32_t>::max();
    n = std::min(n, size());
    const std::size_t want_0 = std::min(n, m_first.size());
    const std::size_t len_0 = std::min(want_0, max_slice);
    // A first part cut short by the limit must not be followed by second-part bytes.
    const std::size_t len_1 = len_0 < want_0 ? 0 : std::min(n - want_0, max_slice);
    // iovec has no const variant; vectored writes only read through it.
    return {iovec{const_cast<std::byte*>(m_first.data()), len_0},
            iovec{const_cast<std::byte*>(m_second.data()), len_1}};
}

void SplitBytes::copy_to(std::span<std::byte> dest) const noexcept {
    const std::size_t len_0 = std::min(dest.size(), m_first.size());
    std::copy_n(m_first.begin(), len_0, dest.begin());
    const std::size_t len_1 = std::min(dest.size() - len_0, m_second.size());
    std::copy_n(m_second.begin(), len_1, dest.begin() + static_cast<std::ptrdiff_t>(len_0));
}

}  // namespace swarmkeep_peer_protocol
