// The receive ring: views, refills, rotation, growth and the two readers.
#include "read_buf.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "peer_connection/with_timeout.hpp"

namespace swarmkeep::read_buf {

namespace asio = boost::asio;
namespace pp = swarmkeep_peer_protocol;
using E = pp::MessageDeserializeError;

namespace {

// A piece message with a full block, which may sit behind a bitfield.
constexpr std::size_t piece_message_len = pp::piece_preamble_len + 16384;

std::size_t round_capacity(std::size_t n) noexcept {
    n = std::clamp(n, ReadBuf::default_capacity, ReadBuf::max_capacity);
    return std::bit_ceil(n);
}

}  // namespace

ReadBuf::ReadBuf() : m_buf(default_capacity), m_limit(default_capacity) {}

ReadBuf::ReadBuf(std::size_t capacity, std::size_t limit)
    : m_buf(round_capacity(capacity)), m_limit(std::max(round_capacity(limit), round_capacity(capacity))) {}

std::size_t ReadBuf::capacity_for(std::uint64_t piece_count) noexcept {
    const std::uint64_t bitfield_frame = 5 + (piece_count + 7) / 8;
    const std::uint64_t want = bitfield_frame + piece_message_len;
    if (want >= max_capacity) {
        return max_capacity;
    }
    return round_capacity(static_cast<std::size_t>(want));
}

pp::SplitBytes ReadBuf::filled() const noexcept {
    const std::size_t cap = m_buf.size();
    const std::size_t first_len = std::min(m_len, cap - m_start);
    const pp::ByteView first(m_buf.data() + m_start, first_len);
    const pp::ByteView second(m_buf.data(), m_len - first_len);
    return pp::SplitBytes(first, second);
}

std::array<std::span<std::byte>, 2> ReadBuf::free_slices() noexcept {
    const std::size_t cap = m_buf.size();
    const std::size_t w = (m_start + m_len) & (cap - 1);
    const std::size_t free = cap - m_len;
    const std::size_t first_len = std::min(cap - w, free);
    const std::size_t second_len = std::min(free - first_len, w);
    return {std::span<std::byte>(m_buf.data() + w, first_len), std::span<std::byte>(m_buf.data(), second_len)};
}

void ReadBuf::consume(std::size_t n) noexcept {
    const std::size_t cap = m_buf.size();
    m_len = n >= m_len ? 0 : m_len - n;
    m_start = (m_start + (n & (cap - 1))) & (cap - 1);
}

void ReadBuf::commit(std::size_t n) noexcept { m_len = std::min(m_len + n, m_buf.size()); }

Result<void> ReadBuf::make_contiguous() {
    if (m_start + m_len < m_buf.size()) {
        return std::unexpected(Error(
            Error::BugReadBufMakeContiguous{static_cast<std::uint32_t>(m_start), static_cast<std::uint32_t>(m_len)}));
    }
    // The tail [start, end) followed by the head [0, start) is the unread bytes in
    // order, then stale bytes.
    std::rotate(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(m_start), m_buf.end());
    m_start = 0;
    return {};
}

void ReadBuf::reserve(std::size_t capacity) {
    const std::size_t want = round_capacity(capacity);
    m_limit = std::max(m_limit, want);
    if (want > m_buf.size()) {
        grow_to(want);
    }
}

void ReadBuf::grow_to(std::size_t capacity) {
    std::vector<std::byte> bigger(capacity);
    filled().copy_to(std::span(bigger).first(m_len));
    m_buf = std::move(bigger);
    m_start = 0;
}

asio::awaitable<Result<pp::Handshake>> ReadBuf::read_handshake(vectored_traits::AsyncReadVectored& reader) {
    for (;;) {
        auto n = co_await reader.read_some(std::span(m_buf).subspan(m_start + m_len));
        if (!n) {
            co_return std::unexpected(Error(Error::ReadHandshake{n.error()}));
        }
        if (*n == 0) {
            co_return std::unexpected(Error(Error::PeerDisconnectedReadingHandshake{}));
        }
        m_len += *n;
        auto decoded = pp::Handshake::deserialize(pp::ByteView(m_buf.data() + m_start, m_len));
        if (decoded) {
            consume(decoded->len);
            co_return decoded->value;
        }
        if (!decoded.error().is<E::NotEnoughData>()) {
            co_return std::unexpected(Error(Error::DeserializeHandshake{decoded.error().to_error()}));
        }
    }
}

asio::awaitable<Result<std::size_t>> ReadBuf::fill_once(vectored_traits::AsyncReadVectored& reader) {
    const auto slices = free_slices();
    auto n = co_await reader.read_vectored(std::span<const std::span<std::byte>>(slices));
    if (!n) {
        co_return std::unexpected(Error(Error::Read{n.error()}));
    }
    if (*n == 0) {
        co_return std::unexpected(Error(Error::PeerDisconnected{}));
    }
    commit(*n);
    co_return *n;
}

asio::awaitable<Result<pp::Message>> ReadBuf::read_message(vectored_traits::AsyncReadVectored& reader,
                                                           peer_connection::Duration timeout) {
    co_return co_await read_message_impl(reader, timeout, nullptr);
}

asio::awaitable<Result<pp::Message>> ReadBuf::read_message_watched(
    vectored_traits::AsyncReadVectored& reader, peer_connection::Duration timeout,
    std::optional<std::chrono::steady_clock::time_point>& wait_deadline) {
    co_return co_await read_message_impl(reader, timeout, &wait_deadline);
}

bool ReadBuf::needs_more() const noexcept {
    const auto decoded = pp::Message::deserialize(filled(), m_limit);
    return !decoded && decoded.error().get_if<E::NotEnoughData>() != nullptr;
}

asio::awaitable<Result<pp::Message>> ReadBuf::read_message_impl(
    vectored_traits::AsyncReadVectored& reader, peer_connection::Duration timeout,
    std::optional<std::chrono::steady_clock::time_point>* wait_deadline) {
    for (;;) {
        auto decoded = pp::Message::deserialize(filled(), m_limit);
        if (decoded) {
            consume(decoded->len);
            co_return std::move(decoded->value);
        }
        const E& error = decoded.error();
        if (const auto* more = error.get_if<E::NotEnoughData>()) {
            std::uint64_t missing = more->needed;
            while (missing > 0) {
                if (full()) {
                    if (m_buf.size() >= m_limit) {
                        co_return std::unexpected(Error(Error::ReadBufFull{missing}));
                    }
                    grow_to(m_buf.size() * 2);
                }
                Result<std::size_t> n;
                if (wait_deadline == nullptr) {
                    n = co_await peer_connection::with_timeout("reading", timeout, fill_once(reader));
                } else {
                    *wait_deadline = peer_connection::deadline_after(timeout);
                    n = co_await fill_once(reader);
                    wait_deadline->reset();
                }
                if (!n) {
                    co_return std::unexpected(std::move(n.error()));
                }
                missing -= std::min<std::uint64_t>(*n, missing);
            }
            continue;
        }
        if (error.is<E::NeedContiguous>()) {
            auto moved = make_contiguous();
            if (!moved) {
                co_return std::unexpected(std::move(moved.error()));
            }
            continue;
        }
        if (const auto* too_long = error.get_if<E::MessageTooLong>()) {
            // Waiting could never help: report how much more the frame claims.
            co_return std::unexpected(Error(Error::ReadBufFull{too_long->frame_len - m_len}));
        }
        co_return std::unexpected(Error(Error::Deserialize{error.to_error()}));
    }
}

}  // namespace swarmkeep::read_buf
