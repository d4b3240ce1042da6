// The torrent engine's error: what failed in a peer connection or in an engine step
// that a connection called, each kind with a fixed one-line message. Kinds that carry
// another error print it in its one-line chain form and may report it as their cause,
// so that a swarmkeep::Error turned into a general error keeps the whole chain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/dualstack_sockets/error.hpp"
#include "torrent_metadata_error.hpp"

namespace swarmkeep {

// A rate limiter's refusal: more cells were asked for than its bucket can ever hold.
struct InsufficientCapacity {
    std::uint32_t cells;
    // "required number of cells 5 exceeds bucket's capacity"
    [[nodiscard]] std::string message() const;
};

class Error {
public:
    // Until the SOCKS5 client, the uTP transport and the peer codec have error types
    // of their own, the kinds that carry their errors hold a general error.

    // Connecting through the SOCKS5 proxy failed.
    struct SocksConnect {
        base::Error source;
    };
    // Connecting over TCP failed in the socket layer.
    struct TcpConnect {
        swarmkeep_dualstack_sockets::Error source;
    };
    // Connecting over uTP failed.
    struct UtpConnect {
        base::Error source;
    };
    // No way of connecting is enabled.
    struct ConnectDisabled {};
    // TCP and uTP were both tried and both failed.
    struct Connect {
        swarmkeep_dualstack_sockets::Error tcp;
        base::Error utp;
    };
    struct UtpDisabled {};
    struct TcpDisabled {};
    // The peer's handshake names another torrent.
    struct WrongInfoHash {};
    // The peer's handshake carries our own peer id.
    struct ConnectingToOurselves {};
    struct WriteHandshake {
        std::error_code source;
    };
    struct ReadHandshake {
        std::error_code source;
    };
    struct Write {
        std::error_code source;
    };
    struct Read {
        std::error_code source;
    };
    // A step ran out of time; step names it ("connecting", "writing handshake", ...).
    struct Timeout {
        std::string step;
    };
    struct PeerDisconnectedReadingHandshake {};
    struct PeerDisconnected {};
    // An outgoing message failed to encode.
    struct ProtoSerialize {
        base::Error source;
    };
    struct DeserializeHandshake {
        base::Error source;
    };
    struct Deserialize {
        base::Error source;
    };
    // An engine step failed with a general error.
    struct General {
        base::Error source;
    };
    // Reading a block from storage to send it failed.
    struct ReadChunk {
        base::Error source;
    };
    // The engine closes the connection, without or with a reason.
    struct Disconnect {};
    struct DisconnectWithSource {
        base::Error reason;
    };
    // The decoder asked for contiguous input that already was contiguous. Read
    // buffers grow with a torrent's bitfield, past what 16 bits can count.
    struct BugReadBufMakeContiguous {
        std::uint32_t start;
        std::uint32_t len;
    };
    // A message does not fit the read buffer (a frame length can claim 4 GiB).
    struct ReadBufFull {
        std::uint64_t need_additional_bytes;
    };
    struct TorrentIsNotLive {};
    struct PeerTaskDead {};
    struct ChunkTrackerEmpty {};
    struct RateLimitInsufficientCapacity {
        InsufficientCapacity source;
    };
    // A semaphore the connection waited on was closed.
    struct SemaphoreAcquireError {};
    struct BugPeerNotFound {};
    struct BugInvalidPeerState {};
    struct FsFileIsNone {};
    struct SessionDestroyed {};
    // A torrent's metainfo failed validation.
    struct Core {
        TorrentMetadataError source;
    };

    // In declaration order.
    using Variant =
        std::variant<SocksConnect, TcpConnect, UtpConnect, ConnectDisabled, Connect, UtpDisabled, TcpDisabled,
                     WrongInfoHash, ConnectingToOurselves, WriteHandshake, ReadHandshake, Write, Read, Timeout,
                     PeerDisconnectedReadingHandshake, PeerDisconnected, ProtoSerialize, DeserializeHandshake,
                     Deserialize, General, ReadChunk, Disconnect, DisconnectWithSource, BugReadBufMakeContiguous,
                     ReadBufFull, TorrentIsNotLive, PeerTaskDead, ChunkTrackerEmpty, RateLimitInsufficientCapacity,
                     SemaphoreAcquireError, BugPeerNotFound, BugInvalidPeerState, FsFileIsNone, SessionDestroyed, Core>;

    template <class T>
    requires std::is_constructible_v<Variant, T&&> &&(!std::is_same_v<std::remove_cvref_t<T>, Error>)Error(T&& value)
        : m_value(std::forward<T>(value)) {}  // implicit, like naming an enum value

    [[nodiscard]] const Variant& value() const noexcept { return m_value; }
    template <class T>
    [[nodiscard]] const T* get_if() const noexcept {
        return std::get_if<T>(&m_value);
    }
    template <class T>
    [[nodiscard]] bool is() const noexcept {
        return std::holds_alternative<T>(m_value);
    }
    // The kind's name ("ReadBufFull").
    [[nodiscard]] std::string_view name() const noexcept;

    // The one-line message of the kind, carried errors in their chain form.
    [[nodiscard]] std::string message() const;
    // The carried error reported as the next link of a chain, or none.
    [[nodiscard]] std::optional<base::Error> cause() const;
    // As a general error: the message, then the cause's chain.
    [[nodiscard]] base::Error to_base() const;
    // The one-line chain of to_base().
    [[nodiscard]] std::string chain() const;
    // The kind's name with its payload: "ReadBufFull { need_additional_bytes: 100 }".
    [[nodiscard]] std::string debug() const;

private:
    Variant m_value;
};

template <class T>
using Result = std::expected<T, Error>;

// The diagnostic form of a general error: the outermost message, a blank line,
// "Caused by:" and the causes one per line (numbered when there are several).
[[nodiscard]] std::string diagnostic(const base::Error& error);

}  // namespace swarmkeep
