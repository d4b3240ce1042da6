// The UDP tracker protocol's bytes (BEP 15) as the engine speaks it: the connect and
// announce requests it writes, and the reader of every datagram a tracker sends
// back. No I/O; scrape is not spoken (its reply is an unsupported action).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/bencode/bytes.hpp"
#include "swarmkeep/bencode/id.hpp"
#include "swarmkeep/dualstack_sockets/socket_addr.hpp"

namespace swarmkeep_tracker_comms::tracker_comms_udp {

using swarmkeep::base::Result;
using swarmkeep_bencode::ByteView;
using swarmkeep_bencode::Id20;
using swarmkeep_dualstack_sockets::SocketAddr;

inline constexpr std::uint64_t protocol_id = 0x41727101980ULL;

inline constexpr std::uint32_t action_connect = 0;
inline constexpr std::uint32_t action_announce = 1;
inline constexpr std::uint32_t action_error = 3;

inline constexpr std::uint32_t event_none = 0;
inline constexpr std::uint32_t event_completed = 1;
inline constexpr std::uint32_t event_started = 2;
inline constexpr std::uint32_t event_stopped = 3;

struct ConnectRequest {};

struct AnnounceRequest {
    std::uint64_t connection_id = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t left = 0;
    std::uint64_t uploaded = 0;
    Id20 info_hash;
    Id20 peer_id;
    std::uint32_t event = event_none;
    std::uint32_t key = 0;
    std::uint16_t port = 0;
};

using Request = std::variant<ConnectRequest, AnnounceRequest>;

inline constexpr std::size_t connect_request_size = 16;
inline constexpr std::size_t announce_request_size = 98;

// Writes the request with its transaction id at the start of buffer; returns the
// bytes written. "not enough space in buffer" when the buffer is too short.
[[nodiscard]] Result<std::size_t> serialize(const Request& request, std::uint32_t transaction_id,
                                            std::span<std::byte> buffer);

struct ConnectResponse {
    std::uint64_t connection_id = 0;
    friend bool operator==(const ConnectResponse&, const ConnectResponse&) = default;
};

struct AnnounceResponse {
    std::uint32_t interval = 0;
    std::uint32_t leechers = 0;
    std::uint32_t seeders = 0;
    std::vector<SocketAddr> addrs;
    friend bool operator==(const AnnounceResponse&, const AnnounceResponse&) = default;
};

struct ErrorResponse {
    std::string message;
    friend bool operator==(const ErrorResponse&, const ErrorResponse&) = default;
};

// The datagram carried a transaction id but its body could not be read.
struct UnknownResponse {
    friend bool operator==(const UnknownResponse&, const UnknownResponse&) = default;
};

using Response = std::variant<ConnectResponse, AnnounceResponse, ErrorResponse, UnknownResponse>;

// Reads one datagram; ipv6_peers selects 18-byte peer entries (an IPv6 source),
// else 6-byte ones. Fails only when the transaction id cannot be read ("can't parse
// action" / "can't parse transaction id", cause "expected 4 bytes"). A body that
// cannot be read is logged at DEBUG ("error parsing: ...") and gives UnknownResponse.
[[nodiscard]] Result<std::pair<std::uint32_t, Response>> parse_response(ByteView datagram, bool ipv6_peers);

// "Connect(5)", "Announce(AnnounceResponse { interval: 1800, leechers: 1, seeders: 2,
// addrs: [1.2.3.4:5] })", "Error(\"text\")", "Unknown".
[[nodiscard]] std::string debug_string(const Response& response);

}  // namespace swarmkeep_tracker_comms::tracker_comms_udp
