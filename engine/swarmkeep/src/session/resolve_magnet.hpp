// Resolving a torrent added by info hash only: the torrent's peer stream feeds the
// metadata search, the first verified info dictionary becomes the torrent's
// metadata, and every peer met on the way is offered to the torrent again.
// Runs in the task of whoever awaits it; no deadline of its own.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "peer_info_reader/peer_info_reader.hpp"
#include "session/peer_sources.hpp"
#include "stream_connect/stream_connector.hpp"
#include "swarmkeep/base/error.hpp"
#include "swarmkeep/bencode/bytes.hpp"
#include "swarmkeep/peer_connection/options.hpp"
#include "swarmkeep/torrent_metadata.hpp"

namespace swarmkeep::session {

// What the search takes from the session.
struct MetadataFetchContext {
    std::array<std::byte, 20> peer_id{};
    std::shared_ptr<const stream_connect::StreamConnector> connector;
    std::optional<std::string> client_version;
    peer_connection::PeerConnectionOptions peer_options;
};

// What the add gives.
struct MagnetRequest {
    Id20 info_hash;
    std::vector<std::string> trackers;  // the magnet's, in order
    bool paused = false;
    bool list_only = false;
    std::optional<std::vector<SocketAddr>> initial_peers;
    std::optional<std::chrono::nanoseconds> force_interval;
    std::optional<peer_connection::PeerConnectionOptions> peer_options;  // each field overrides the session's
    std::shared_ptr<const peer_info_reader::V2MetadataHook> hook;
};

struct ResolvedMagnet {
    std::shared_ptr<const TorrentMetadata> metadata;
    // The rest of the peer stream interleaved with every address seen.
    PeerRx peer_source;
    std::vector<SocketAddr> seen_peers;
};

// Errors: "no known way to resolve peers (no DHT, no trackers, no initial_peers)";
// "input address stream exhausted, no way to discover torrent metainfo"; those of
// building the metadata from the fetched dictionary.
boost::asio::awaitable<base::Result<ResolvedMagnet>> resolve_magnet(const PeerSourceContext& sources,
                                                                    const MetadataFetchContext& fetch,
                                                                    MagnetRequest request);

// The .torrent bytes of a resolved magnet: "announce" the first tracker (empty
// when none), "announce-list" one tier of all of them in order, "info" the bytes
// as received.
[[nodiscard]] base::Result<swarmkeep_bencode::ByteBuffer> torrent_file_from_info(
    const std::vector<std::string>& trackers, swarmkeep_bencode::ByteView info_bytes);

}  // namespace swarmkeep::session
