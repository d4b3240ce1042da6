// ut_pex (BEP 11): peers tell each other which peers they are connected to. The
// body is a bencoded dictionary of compact address lists; reading keeps them as
// views into the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "swarmkeep/peer_protocol/display.hpp"

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/peer_protocol/net_addr.hpp"
#include "swarmkeep/peer_protocol/split_bytes.hpp"

namespace swarmkeep_bencode {
class Value;
class Writer;
}  // namespace swarmkeep_bencode

namespace swarmkeep_peer_protocol {

// One peer of a ut_pex list. flags are as the sender set them (BEP 11 gives the
// bits meanings; the codec gives them none).
struct UtPexPeer {
    SocketAddr addr;
    std::uint8_t flags = 0;
    friend bool operator==(const UtPexPeer&, const UtPexPeer&) = default;
    // "10.0.0.1:6881", with ";flags=2" appended when flags are not 0.
    [[nodiscard]] std::string to_string() const;
};

struct UtPex {
    std::optional<ByteView> added;     // IPv4 compact peers, 6 bytes each
    std::optional<ByteView> added_f;   // "added.f": one flags byte per entry of added
    std::optional<ByteView> added6;    // IPv6 compact peers, 18 bytes each
    std::optional<ByteView> added6_f;  // "added6.f"
    std::optional<ByteView> dropped;   // IPv4, 6 bytes each
    std::optional<ByteView> dropped6;  // IPv6, 18 bytes each

    // The entries of added, then of added6, each with its flags byte (0 when the
    // flags string is absent or too short).
    [[nodiscard]] std::vector<UtPexPeer> added_peers() const;
    // The entries of dropped, then of dropped6, with flags 0.
    [[nodiscard]] std::vector<UtPexPeer> dropped_peers() const;

    // Writes the dictionary with only the present keys. Errors are the bencode
    // writer's (a fixed output range too small: "failed to write whole buffer").
    void write(swarmkeep_bencode::Writer& writer) const;
    [[nodiscard]] swarmkeep::base::Result<std::size_t> serialize(std::span<std::byte> out) const;

    // Reads a decoded dictionary: keys in any order, unknown keys skipped, address
    // lists checked to be whole multiples of their entry size.
    [[nodiscard]] static swarmkeep::base::Result<UtPex> from_value(const swarmkeep_bencode::Value& value);
    // The whole body must be exactly one such dictionary.
    [[nodiscard]] static swarmkeep::base::Result<UtPex> deserialize(ByteView body);

    // Debug form: the added and dropped peers.
    [[nodiscard]] std::string to_string() const;
};

}  // namespace swarmkeep_peer_protocol

template <>
struct fmt::formatter<swarmkeep_peer_protocol::UtPexPeer> : swarmkeep_peer_protocol::detail::ToStringFormatter {};
