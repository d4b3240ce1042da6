// KRPC messages (BEP 5, "want" and "nodes6" of BEP 32, the read-only flag of
// BEP 43): a strict decoder for datagrams from the network and the encoder of
// what we send. Every field is shape-checked; a datagram that breaks a rule is
// refused as a whole, and the refusal tells whether it may get an error reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "swarmkeep/bencode/bytes.hpp"
#include "swarmkeep/dht/node_id.hpp"

namespace swarmkeep_dht::detail {

using swarmkeep_bencode::ByteBuffer;
using swarmkeep_bencode::ByteView;

// Larger datagrams are dropped unread; KRPC of BEP 5 fits well below one MTU.
inline constexpr std::size_t max_datagram_size = 1500;
// Transaction ids are echoed in replies, so a long one would let a sender grow them.
inline constexpr std::size_t max_transaction_id_size = 20;
// Tokens are opaque; every implementation we know uses at most 20 bytes.
inline constexpr std::size_t max_token_size = 64;

enum class Method : std::uint8_t { ping, find_node, get_peers, announce_peer };

// The KRPC error codes.
enum class ErrorCode : std::int64_t {
    generic = 201,         // "Generic Error"
    server = 202,          // "Server Error"
    protocol = 203,        // "Protocol Error": malformed packet, invalid arguments or bad token
    method_unknown = 204,  // "Method Unknown"
};

struct Query {
    std::string tid;
    Method method = Method::ping;
    NodeId id;
    // find_node: the target; get_peers and announce_peer: the info hash.
    NodeId target;
    // "want" (BEP 32): which node families the asker wants; neither set means the
    // family of the socket the query came over.
    bool want_v4 = false;
    bool want_v6 = false;
    // announce_peer only.
    std::string token;
    std::uint16_t port = 0;
    bool implied_port = false;
    // "ro" (BEP 43): the asker answers no queries, so it is kept out of tables.
    bool read_only = false;

    friend bool operator==(const Query&, const Query&) = default;
};

struct Response {
    std::string tid;
    NodeId id;
    std::vector<NodeInfo> nodes;   // "nodes": IPv4
    std::vector<NodeInfo> nodes6;  // "nodes6": IPv6
    std::vector<SocketAddr> values;
    std::optional<std::string> token;

    friend bool operator==(const Response&, const Response&) = default;
};

struct ErrorReply {
    std::string tid;
    std::int64_t code = 0;
    std::string message;

    friend bool operator==(const ErrorReply&, const ErrorReply&) = default;
};

using Message = std::variant<Query, Response, ErrorReply>;

// Why a datagram was refused. `reply_tid` is set only for a query whose
// transaction id could be read: such a sender may get the KRPC error `code`;
// anything else is dropped without an answer.
struct DecodeFailure {
    std::optional<std::string> reply_tid;
    ErrorCode code = ErrorCode::protocol;
    std::string message;
};

[[nodiscard]] std::expected<Message, DecodeFailure> decode_message(ByteView datagram);

[[nodiscard]] ByteBuffer encode(const Query& query);
[[nodiscard]] ByteBuffer encode(const Response& response);
[[nodiscard]] ByteBuffer encode(const ErrorReply& error);

// The BEP 5 name of a method ("find_node").
[[nodiscard]] std::string_view method_name(Method method) noexcept;

}  // namespace swarmkeep_dht::detail
