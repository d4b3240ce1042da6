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

// Blocks shorter than this come through the ring: landing them would save little.
constexpr std::size_t k_landing_min = 1024;
// At most this many blocks land with one read.
constexpr std::size_t k_landing_most = 16;

pp::Message landed_message(std::uint32_t index, std::uint32_t begin, std::span<std::byte> place) {
    pp::Message::Piece piece;
    piece.index = index;
    piece.begin = begin;
    piece.block = pp::SplitBytes(pp::ByteView(place.data(), place.size()));
    return piece;
}

asio::awaitable<Result<std::size_t>> read_into(vectored_traits::AsyncReadVectored& reader,
                                               std::span<const std::span<std::byte>> buffers) {
    auto n = co_await reader.read_vectored(buffers);
    if (!n) {
        co_return std::unexpected(Error(Error::Read{n.error()}));
    }
    if (*n == 0) {
        co_return std::unexpected(Error(Error::PeerDisconnected{}));
    }
    co_return *n;
}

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

asio::awaitable<Result<std::size_t>> ReadBuf::read_once(
    vectored_traits::AsyncReadVectored& reader, std::span<const std::span<std::byte>> buffers,
    peer_connection::Duration timeout, std::optional<std::chrono::steady_clock::time_point>* wait_deadline) {
    if (wait_deadline == nullptr) {
        co_return co_await peer_connection::with_timeout("reading", timeout, read_into(reader, buffers));
    }
    *wait_deadline = peer_connection::deadline_after(timeout);
    auto n = co_await read_into(reader, buffers);
    wait_deadline->reset();
    co_return n;
}

asio::awaitable<Result<pp::Message>> ReadBuf::read_message(vectored_traits::AsyncReadVectored& reader,
                                                           peer_connection::Duration timeout) {
    co_return co_await read_message_impl(reader, timeout, nullptr, nullptr);
}

asio::awaitable<Result<pp::Message>> ReadBuf::read_message_watched(
    vectored_traits::AsyncReadVectored& reader, peer_connection::Duration timeout,
    std::optional<std::chrono::steady_clock::time_point>& wait_deadline, BlockLanding* landing) {
    co_return co_await read_message_impl(reader, timeout, &wait_deadline, landing);
}

std::optional<pp::Message> ReadBuf::take_ready() {
    if (m_landed_next < m_landed.size()) {
        const Landed next = m_landed[m_landed_next++];
        return landed_message(next.index, next.begin, next.place);
    }
    auto decoded = pp::Message::deserialize(filled(), m_limit);
    if (!decoded) {
        return std::nullopt;
    }
    consume(decoded->len);
    return std::move(decoded->value);
}

bool ReadBuf::needs_more() const noexcept {
    if (m_landed_next < m_landed.size()) {
        return false;
    }
    const auto decoded = pp::Message::deserialize(filled(), m_limit);
    return !decoded && decoded.error().get_if<E::NotEnoughData>() != nullptr;
}

asio::awaitable<Result<pp::Message>> ReadBuf::read_message_impl(
    vectored_traits::AsyncReadVectored& reader, peer_connection::Duration timeout,
    std::optional<std::chrono::steady_clock::time_point>* wait_deadline, BlockLanding* landing) {
    if (m_landed_next < m_landed.size()) {
        const Landed next = m_landed[m_landed_next++];
        co_return landed_message(next.index, next.begin, next.place);
    }
    for (;;) {
        auto decoded = pp::Message::deserialize(filled(), m_limit);
        if (decoded) {
            consume(decoded->len);
            co_return std::move(decoded->value);
        }
        const E& error = decoded.error();
        if (const auto* more = error.get_if<E::NotEnoughData>()) {
            if (landing != nullptr && more->msg_id == pp::MsgId{pp::msg_ids::piece} &&
                m_len >= pp::piece_preamble_len) {
                const std::size_t block_len = m_len - pp::piece_preamble_len + more->needed;
                if (block_len >= k_landing_min) {
                    auto landed = co_await land_blocks(reader, timeout, wait_deadline, *landing, block_len, true);
                    if (landed) {
                        co_return std::move(*landed);
                    }
                }
            } else if (landing != nullptr && m_len == 0 && m_guess_len > 0) {
                // Nothing buffered after a run of landed blocks: the next message is
                // most likely one more.
                auto landed = co_await land_blocks(reader, timeout, wait_deadline, *landing, m_guess_len, false);
                if (landed) {
                    co_return std::move(*landed);
                }
                if (m_len > 0) {
                    continue;
                }
            }
            std::uint64_t missing = more->needed;
            while (missing > 0) {
                if (full()) {
                    if (m_buf.size() >= m_limit) {
                        co_return std::unexpected(Error(Error::ReadBufFull{missing}));
                    }
                    grow_to(m_buf.size() * 2);
                }
                const auto slices = free_slices();
                auto n = co_await read_once(reader, slices, timeout, wait_deadline);
                if (!n) {
                    co_return std::unexpected(std::move(n.error()));
                }
                commit(*n);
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

void ReadBuf::append(std::span<const std::byte> bytes) noexcept {
    for (const auto slice : free_slices()) {
        const std::size_t n = std::min(slice.size(), bytes.size());
        if (n > 0) {
            std::memcpy(slice.data(), bytes.data(), n);
        }
        commit(n);
        bytes = bytes.subspan(n);
    }
}

asio::awaitable<std::optional<Result<pp::Message>>> ReadBuf::land_blocks(
    vectored_traits::AsyncReadVectored& reader, peer_connection::Duration timeout,
    std::optional<std::chrono::steady_clock::time_point>* wait_deadline, BlockLanding& landing, std::size_t block_len,
    bool header_here) {
    const std::size_t frame_len = pp::piece_preamble_len + block_len;
    // What a wrong guess took in goes back to the ring, which is empty by then, so
    // the guessed messages have to fit it.
    const std::size_t guessable = std::min(k_landing_most, m_buf.size() / frame_len);
    const std::size_t most = header_here ? 1 + guessable : guessable;
    if (most == 0) {
        co_return std::nullopt;
    }
    const std::span<std::byte> places = landing.block_place(block_len, most);
    const std::size_t count = places.size() / block_len;
    if (count == 0 || count > most || places.size() != count * block_len) {
        co_return std::nullopt;
    }
    // A block whose header is here: every buffered byte belongs to its frame, the
    // header and then the block's start.
    std::uint32_t index = 0;
    std::uint32_t begin = 0;
    std::size_t have = 0;
    if (header_here) {
        pp::SplitBytes in = filled();
        (void)in.read_u32();
        (void)in.read_u8();
        index = *in.read_u32();
        begin = *in.read_u32();
        have = in.size();
        in.copy_to(places.first(have));
        consume(m_len);
    }

    // The read's buffers in stream order: the rest of the block whose header is
    // here, then the header and block of each message guessed to follow.
    const std::size_t first_guess = header_here ? 1 : 0;
    m_headers.assign((count - first_guess) * pp::piece_preamble_len, std::byte{0});
    m_segments.clear();
    if (header_here) {
        m_segments.push_back(places.first(block_len).subspan(have));
    }
    for (std::size_t i = first_guess; i < count; ++i) {
        m_segments.push_back(
            std::span(m_headers).subspan((i - first_guess) * pp::piece_preamble_len, pp::piece_preamble_len));
        m_segments.push_back(places.subspan(i * block_len, block_len));
    }
    // Without a header here, one read; with one, as many as finish its block.
    const std::size_t first = header_here ? block_len - have : 1;
    std::size_t got = 0;
    while (got < first) {
        m_iov.clear();
        std::size_t skip = got;
        for (const auto segment : m_segments) {
            if (skip >= segment.size()) {
                skip -= segment.size();
                continue;
            }
            m_iov.push_back(segment.subspan(skip));
            skip = 0;
        }
        auto n = co_await read_once(reader, m_iov, timeout, wait_deadline);
        if (!n) {
            co_return Result<pp::Message>(std::unexpected(std::move(n.error())));
        }
        got += *n;
    }

    // The guessed messages that came whole and are what was guessed.
    m_landed.clear();
    m_landed_next = 0;
    std::size_t done = header_here ? block_len - have : 0;
    for (std::size_t i = first_guess; i < count && got >= done + frame_len; ++i) {
        const pp::ByteView bytes =
            std::span(m_headers).subspan((i - first_guess) * pp::piece_preamble_len, pp::piece_preamble_len);
        pp::SplitBytes header{bytes};
        const std::uint32_t length = *header.read_u32();
        const std::uint8_t id = *header.read_u8();
        if (length != frame_len - 4 || id != pp::msg_ids::piece) {
            break;
        }
        const std::uint32_t next_index = *header.read_u32();
        const std::uint32_t next_begin = *header.read_u32();
        m_landed.push_back({next_index, next_begin, places.subspan(i * block_len, block_len)});
        done += frame_len;
    }
    // The rest goes to the ring, in order.
    std::size_t off = 0;
    for (const auto segment : m_segments) {
        const std::size_t lo = std::max(off, done);
        const std::size_t hi = std::min(off + segment.size(), got);
        if (lo < hi) {
            append(segment.subspan(lo - off, hi - lo));
        }
        off += segment.size();
        if (off >= got) {
            break;
        }
    }
    if (header_here) {
        m_guess_len = block_len;
        co_return Result<pp::Message>(landed_message(index, begin, places.first(block_len)));
    }
    if (m_landed.empty()) {
        // A wrong guess: no more until a block lands with its header here.
        m_guess_len = 0;
        co_return std::nullopt;
    }
    const Landed next = m_landed[m_landed_next++];
    co_return Result<pp::Message>(landed_message(next.index, next.begin, next.place));
}

}  // namespace swarmkeep::read_buf
