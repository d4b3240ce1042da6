// The RC4 keystream of one direction of an encrypted peer stream. A slow stream
// has it computed as it goes, on its own thread. Once a stream moves large runs
// of bytes, a worker thread computes it ahead into a ring and the stream's thread
// only XORs: RC4 runs at a few hundred MB/s, and the engine runs a lone fast
// connection on one network thread, so computing it there would cap the
// connection's rate and take that thread from everything else.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bittorrent/rc4.hpp"

namespace bittorrent::detail {

struct KeystreamShared;

class Keystream {
public:
    // Keystream bytes the ring holds once a stream is fast: room for the worker to
    // run well ahead of a task that takes them in bursts of up to 256 KiB (a write
    // batch, or a ring's worth of reads).
    static constexpr std::size_t ring_bytes = std::size_t{1024} * 1024;
    // What the worker computes in one go.
    static constexpr std::size_t chunk_bytes = std::size_t{64} * 1024;
    // A call over at least this many bytes counts the stream as fast: it starts
    // the worker (the ring is made then), or starts it again once half the ring is
    // free; each start computes at most a ring's worth. Shorter calls let the ring
    // drain and free it once it is empty.
    static constexpr std::size_t fast_call_bytes = std::size_t{32} * 1024;

    explicit Keystream(mse::Rc4 rc4);
    // Stops the worker after the chunk it is on; it frees what it holds then.
    ~Keystream();
    Keystream(const Keystream&) = delete;
    Keystream& operator=(const Keystream&) = delete;
    Keystream(Keystream&&) noexcept = default;
    Keystream& operator=(Keystream&&) noexcept = default;

    // Writes each byte of in, XORed with the next keystream byte, to out (at least
    // as long; the same bytes or not overlapping at all), as Rc4::apply does. Waits
    // without holding the thread while the worker computes what it needs. One task
    // at a time. Fails only when that wait is cancelled (operation_canceled); the
    // keystream is out of step then and the stream must be dropped.
    boost::asio::awaitable<std::expected<void, std::error_code>> apply(std::span<const std::byte> in,
                                                                       std::span<std::byte> out);
    // The same in place over the first n bytes of the buffers, taken in order: the
    // bytes one scattered read delivered, counted as one call of n bytes.
    boost::asio::awaitable<std::expected<void, std::error_code>> apply_scattered(
        std::span<const std::span<std::byte>> buffers, std::size_t n);

    // Whether the ring exists (the stream counts as fast).
    [[nodiscard]] bool ahead() const;

private:
    boost::asio::awaitable<std::expected<void, std::error_code>> crypt(std::span<const std::byte> in,
                                                                       std::span<std::byte> out);
    // Starts the worker when the call just served says the stream is fast, and
    // frees a drained ring when it says the stream is slow.
    void after_call(std::size_t bytes, const boost::asio::any_io_executor& executor);

    std::shared_ptr<KeystreamShared> m_shared;
};

}  // namespace bittorrent::detail
