// The engine's reader interface for peer streams: a plain read and a vectored read
// that fills several buffers in one call, so that a ring buffer whose free space
// wraps is refilled with one system call. Readers without a vectored read of
// their own serve it through the fallback (the first non-empty buffer only).
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "swarmkeep/stream_transform.hpp"

namespace swarmkeep::vectored_traits {

using IoResult = std::expected<std::size_t, std::error_code>;

class AsyncReadVectored : public AsyncByteReader {
public:
    // Fills the buffers in order and reports the total; 0 means the peer closed the
    // stream (or every buffer is empty). The default is the fallback.
    virtual boost::asio::awaitable<IoResult> read_vectored(std::span<const std::span<std::byte>> buffers);
    // Whether read_vectored fills several buffers in one read (not the fallback's
    // first one only).
    [[nodiscard]] virtual bool reads_scattered() const noexcept { return false; }
    // Bytes a read would get now without waiting; none when the stream cannot tell.
    [[nodiscard]] virtual std::optional<std::size_t> ready_bytes() { return std::nullopt; }
};

using BoxedVectoredReader = std::unique_ptr<AsyncReadVectored>;

// Both halves of a stream whose reader serves vectored reads.
struct VectoredHalves {
    BoxedVectoredReader reader;
    BoxedWriter writer;
};

// A plain read into the first non-empty buffer; an all-empty list reads nothing.
boost::asio::awaitable<IoResult> read_vectored_fallback(AsyncByteReader& reader,
                                                        std::span<const std::span<std::byte>> buffers);

// Makes a plain reader (a stream transform's, for one) serve vectored reads
// through the fallback; it keeps the reader and forwards plain reads to it. A
// reader that already serves vectored reads is given back as it is.
[[nodiscard]] BoxedVectoredReader with_fallback(BoxedReader reader);

}  // namespace swarmkeep::vectored_traits
