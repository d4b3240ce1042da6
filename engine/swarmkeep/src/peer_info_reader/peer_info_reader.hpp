// Fetching a torrent's info dictionary from one peer over ut_metadata (BEP 9),
// for torrents added by info hash only. The dictionary is checked against the
// info hash (or by the v2 metadata hook, which may also gather the piece layers
// over BEP 52 hash messages on the same connection), parsed, and handed back with
// the exact bytes it was parsed from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "stream_connect/stream_connector.hpp"
#include "swarmkeep/base/error.hpp"
#include "swarmkeep/bencode/bytes.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "swarmkeep/dualstack_sockets/socket_addr.hpp"
#include "swarmkeep/peer_connection/options.hpp"
#include "swarmkeep/peer_protocol/message.hpp"
#include "swarmkeep/stream_transform.hpp"
#include "swarmkeep/v2_metadata_hook.hpp"

namespace swarmkeep::peer_info_reader {

using ByteBuffer = swarmkeep_bencode::ByteBuffer;

// A parsed info dictionary and the bytes it refers into (shared, so copies of
// this record stay valid).
struct FetchedInfo {
    std::shared_ptr<const ByteBuffer> info_bytes;
    swarmkeep_bencode::TorrentMetaV1Info info;
    // When a metadata hook substituted them: the bytes the peer sent, which are
    // what the torrent's own hash is of and what its peers are to be sent.
    std::shared_ptr<const ByteBuffer> received;
};

// The pieces of one dictionary while they arrive. Memory is taken per piece as it
// arrives, so a peer that claims a large size and sends little costs little.
class MetadataTransfer {
public:
    // total_size: the peer's metadata_size, at most 33554432.
    explicit MetadataTransfer(std::uint32_t total_size);

    [[nodiscard]] std::uint32_t total_size() const noexcept { return m_total_size; }
    [[nodiscard]] std::uint64_t piece_count() const noexcept { return m_pieces.size(); }
    // Bytes held so far.
    [[nodiscard]] std::uint64_t held_bytes() const noexcept { return m_held; }

    // Stores one piece; true when every piece is now there. Lengths are judged
    // against our own total size, whatever total the message claims. Errors:
    // "wrong index", "expected length of piece {} to be {}, but got {}",
    // "already received piece {}".
    base::Result<bool> record_piece(std::uint32_t index, std::uint32_t total_size,
                                    const swarmkeep_peer_protocol::UtMetadataData& data);
    // The whole dictionary (every piece must be there); the transfer is left empty.
    [[nodiscard]] ByteBuffer take_bytes();

private:
    [[nodiscard]] std::size_t expected_len(std::uint64_t index) const noexcept;

    std::uint32_t m_total_size;
    std::vector<std::unique_ptr<std::byte[]>> m_pieces;  // null until received
    std::uint64_t m_received = 0;
    std::uint64_t m_held = 0;
};

// Connects to the peer (within the connect timeout), runs a connection with the
// metadata handler and returns the first result it delivers. Errors: every
// connection failure; "this peer does not support extended handshaking, which is
// a prerequisite to download metadata"; "peer does not have metadata_size"; "peer
// does not support ut_metadata"; "metadata size {} is too big"; the transfer's
// errors; "info checksum invalid"; the hook's errors; "peer rejected our hash
// request"; a parse error of the dictionary; "connection runner completed first".
boost::asio::awaitable<Result<FetchedInfo>> read_metainfo_from_peer(
    swarmkeep_dualstack_sockets::SocketAddr addr, std::array<std::byte, 20> peer_id, InfoHash20 info_hash,
    peer_connection::PeerConnectionOptions options, std::shared_ptr<const stream_connect::StreamConnector> connector,
    std::optional<std::string> client_version, std::shared_ptr<const V2MetadataHook> hook);

}  // namespace swarmkeep::peer_info_reader
