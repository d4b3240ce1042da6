// The application's side of fetching the info dictionary of a magnet that names
// only a BitTorrent v2 info hash.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/bencode/bytes.hpp"
#include "swarmkeep/peer_protocol/message.hpp"
#include "swarmkeep/stream_transform.hpp"

namespace swarmkeep::peer_info_reader {

using Hash32 = std::array<std::byte, 32>;
using ByteView = swarmkeep_bencode::ByteView;
using ByteBuffer = swarmkeep_bencode::ByteBuffer;

// The v2 side of a magnet that carries only a BitTorrent v2 info hash. One hook is
// shared by every concurrent fetch of a torrent, so every operation must accept
// concurrent calls.
class V2MetadataHook {
public:
    virtual ~V2MetadataHook() = default;

    [[nodiscard]] virtual std::string debug_text() const = 0;
    // Whether the assembled dictionary belongs to the torrent (replaces the SHA-1 check).
    [[nodiscard]] virtual bool verify_info(ByteView info, const InfoHash20& info_hash) const = 0;
    // The piece-layer requests still to send for this dictionary; empty: none needed.
    [[nodiscard]] virtual base::Result<std::vector<swarmkeep_peer_protocol::HashRequest>> hash_requests(
        ByteView info) const = 0;
    // The hashes a peer sent for one request; true once every needed layer is complete.
    [[nodiscard]] virtual base::Result<bool> accept_hashes(const swarmkeep_peer_protocol::HashRequest& request,
                                                           std::span<const Hash32> hashes) const = 0;
    // The bytes to parse as the info dictionary in place of the assembled ones.
    [[nodiscard]] virtual base::Result<ByteBuffer> substitute_info(ByteView info) const = 0;
};

}  // namespace swarmkeep::peer_info_reader
