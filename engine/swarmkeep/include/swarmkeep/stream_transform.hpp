// The hooks through which an application wraps a peer's byte stream before the
// BitTorrent handshake (message stream encryption, for one), and the abstract
// stream halves they work on. A transform takes both halves over and hands back
// new ones that own the old; on failure it drops them, which closes the stream.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/dualstack_sockets/socket_addr.hpp"

namespace swarmkeep {

using InfoHash20 = std::array<std::byte, 20>;

// The reading half of a byte stream. One task uses it at a time.
//
// Implementations honour Asio's per-operation cancellation (at least terminal
// cancellation), so that a caller can bound an operation with a timer.
class AsyncByteReader {
public:
    virtual ~AsyncByteReader() = default;

    // Reads at least one byte into the buffer and says how many. 0 means the
    // peer closed the stream (or the buffer is empty); any other failure is the
    // error.
    virtual boost::asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(
        std::span<std::byte> buffer) = 0;
};

// The writing half of a byte stream. One task uses it at a time; the same
// cancellation rule as for the reader holds.
class AsyncByteWriter {
public:
    virtual ~AsyncByteWriter() = default;

    // Takes at least one byte of a non-empty buffer and says how many.
    virtual boost::asio::awaitable<std::expected<std::size_t, std::error_code>> write_some(
        std::span<const std::byte> buffer) = 0;
    // Delivers whatever the writer still holds to the stream below.
    virtual boost::asio::awaitable<std::expected<void, std::error_code>> flush() = 0;
    // Flushes, then closes the sending direction.
    virtual boost::asio::awaitable<std::expected<void, std::error_code>> shutdown() = 0;
};

using BoxedReader = std::unique_ptr<AsyncByteReader>;
using BoxedWriter = std::unique_ptr<AsyncByteWriter>;

struct StreamHalves {
    BoxedReader reader;
    BoxedWriter writer;
};

// Wraps an outgoing stream right after it is connected and before the
// BitTorrent handshake is written. The engine awaits it at once and uses the
// returned halves for everything afterwards; a failure fails the connection
// attempt (no retry without the transform). Shared by every connection of a
// session, so transform() must not change the object. Await it on a strand:
// a transform may race its own steps against a timer.
class StreamTransform {
public:
    virtual ~StreamTransform() = default;

    [[nodiscard]] virtual std::string debug_text() const = 0;

    // peer: the address connected to; info_hash: the torrent the connection is for.
    virtual boost::asio::awaitable<base::Result<StreamHalves>> transform(swarmkeep_dualstack_sockets::SocketAddr peer,
                                                                         InfoHash20 info_hash,
                                                                         StreamHalves stream) const = 0;
};

// Wraps an accepted stream before the peer's BitTorrent handshake is read;
// nothing has been read from it yet. info_hashes: the v1 info hashes of every
// torrent of the session, in the session's order. Same sharing and strand rules
// as StreamTransform.
class IncomingStreamTransform {
public:
    virtual ~IncomingStreamTransform() = default;

    [[nodiscard]] virtual std::string debug_text() const = 0;

    virtual boost::asio::awaitable<base::Result<StreamHalves>> transform(swarmkeep_dualstack_sockets::SocketAddr peer,
                                                                         std::vector<InfoHash20> info_hashes,
                                                                         StreamHalves stream) const = 0;
};

}  // namespace swarmkeep
