// An in-memory full-duplex byte stream with a bounded buffer per direction: what a
// web seed speaks the peer wire protocol over instead of a socket. A writer waits
// while its direction is full, a reader while it is empty; dropping or shutting
// down a writer gives the other side's reader the end of the stream, and dropping
// a reader makes the other side's writes fail (broken pipe). Any thread may use
// either end; each half is used by one task at a time. Waits honour Asio's
// per-operation cancellation, so callers can bound them with a timer.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "swarmkeep/vectored_traits.hpp"

namespace bittorrent::detail {

inline constexpr std::size_t default_pipe_capacity = 262144;

struct PipeDirection;

// One end of a pipe used as a whole (read and write from the same task).
class PipeEnd {
public:
    PipeEnd(std::shared_ptr<PipeDirection> incoming, std::shared_ptr<PipeDirection> outgoing);
    ~PipeEnd();
    PipeEnd(PipeEnd&&) noexcept = default;
    PipeEnd& operator=(PipeEnd&&) = delete;
    PipeEnd(const PipeEnd&) = delete;
    PipeEnd& operator=(const PipeEnd&) = delete;

    // At least one byte, or 0 at the end of the stream (or for an empty buffer).
    boost::asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(std::span<std::byte> buffer);
    // The whole buffer, or broken_pipe once the other end stopped reading.
    boost::asio::awaitable<std::expected<void, std::error_code>> write_all(std::span<const std::byte> buffer);
    // Ends the sending direction; the other end reads what was sent, then the end.
    void shutdown_send();

private:
    std::shared_ptr<PipeDirection> m_in;
    std::shared_ptr<PipeDirection> m_out;
};

struct BytePipe {
    PipeEnd server;                                   // the web seed's end
    swarmkeep::vectored_traits::VectoredHalves peer;  // the engine's end, as stream halves
};

// A new pipe whose waits complete on the executor's threads.
[[nodiscard]] BytePipe make_byte_pipe(const boost::asio::any_io_executor& executor,
                                      std::size_t capacity = default_pipe_capacity);

}  // namespace bittorrent::detail
