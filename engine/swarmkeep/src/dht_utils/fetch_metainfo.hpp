// The metadata search of a torrent added by info hash: one metadata fetch per new
// peer address (given addresses first, then the torrent's peer stream), at most 128
// connecting at a time, until one peer delivers a verified info dictionary. The
// first to do so wins and every other fetch is dropped with its connection.
//
// Log target: swarmkeep::dht_utils (a failed fetch at DEBUG, with its causes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "peer_info_reader/peer_info_reader.hpp"
#include "peer_origin.hpp"
#include "session/peer_sources.hpp"
#include "stream_connect/stream_connector.hpp"
#include "swarmkeep/dualstack_sockets/socket_addr.hpp"
#include "swarmkeep/peer_connection/options.hpp"

namespace swarmkeep::dht_utils {

using swarmkeep_dualstack_sockets::SocketAddr;

// Fetches that hold a connection at the same time.
inline constexpr std::size_t max_simultaneous_fetches = 128;

using SeenMap = std::unordered_map<SocketAddr, PeerOrigin>;

struct MetainfoFound {
    peer_info_reader::FetchedInfo info;
    // The peer stream with whatever it has not yielded yet (none when there was none).
    std::optional<session::PeerRx> rest;
    SeenMap seen;
};

struct AddressesExhausted {
    SeenMap seen;
};

using MetainfoSearchOutcome = std::variant<MetainfoFound, AddressesExhausted>;

// What every fetch of one search shares.
struct FetchParams {
    std::array<std::byte, 20> peer_id{};
    InfoHash20 info_hash{};
    peer_connection::PeerConnectionOptions options;
    std::shared_ptr<const stream_connect::StreamConnector> connector;
    std::optional<std::string> client_version;  // "v" of our extended handshake
    std::shared_ptr<const peer_info_reader::V2MetadataHook> hook;
};

// Runs until a fetch succeeds (Found) or the stream has ended and no fetch is left
// (AddressesExhausted); never gives up while the stream lives. Every initial
// address gets a fetch (repeats too); a streamed address is fetched from once.
// Dropping the awaiting coroutine drops every fetch. Call it on a strand.
boost::asio::awaitable<MetainfoSearchOutcome> fetch_metainfo_from_peers(FetchParams params,
                                                                        std::vector<SocketAddr> initial_addrs,
                                                                        std::optional<session::PeerRx> addrs);

}  // namespace swarmkeep::dht_utils
