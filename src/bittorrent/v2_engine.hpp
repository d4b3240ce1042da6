// How BitTorrent v2 metadata reaches the engine, which runs v1 metadata only: a
// v2-only .torrent runs on its v1 view checked through the Merkle layout, under
// the first 20 bytes of its v2 hash; any v2 torrent answers peers' hash requests;
// and a v2-only magnet link is resolved under its truncated hash with a V2Magnet
// attached.
#pragma once

#include <string_view>

#include "bittorrent/torrent_inspection.hpp"
#include "bittorrent/v2.hpp"
#include "swarmkeep/session/add_torrent.hpp"

namespace bittorrent::v2 {

// The source and options for adding .torrent bytes. A v1 torrent comes back as
// it is; a hybrid one keeps its bytes and SHA-1 checks and gains the hash
// answers; a v2-only one is given as its top-level entries with its v1 view under
// "info" and its own info dictionary under "ferrowisp v2 info", known by its
// truncated v2 hash, sending its own info dictionary to peers and with its layout
// checking the pieces. Bytes in that engine form (a re-add) are taken back to the
// torrent they came from first. Errors: those of parse_torrent_v2.
[[nodiscard]] Result<swarmkeep::session::AddSource> prepare_torrent_add(ByteBuffer bytes,
                                                                        swarmkeep::session::AddParams& params);

// The same from a file read already; a v1 or hybrid torrent hands the engine
// that reading along with its bytes.
[[nodiscard]] Result<swarmkeep::session::AddSource> prepare_torrent_add(
    std::shared_ptr<const session::ParsedTorrentFile> file, swarmkeep::session::AddParams& params);

// A v2 magnet's v1 view with what a restart needs kept inside it: the torrent's
// own info dictionary and the piece layers its peers sent (both ignored by the
// engine's reading of the view).
[[nodiscard]] Result<ByteBuffer> view_with_original(ByteView view, const V2Meta& meta);

// What a torrent restored from its stored .torrent bytes had when it was added and
// the store does not keep: a v2 torrent's answers to v2 hash requests and, for a
// v2-only one, its identity, info dictionary and piece checks. Other bytes leave
// the options as they are. The engine session's restore hook.
void restore_torrent_hooks(const ByteBuffer& torrent_bytes, swarmkeep::session::AddParams& params);

// The source and options for adding a magnet link: the link the engine can
// resolve, and for a link with a v2 hash and no v1 hash a new V2Magnet as the
// metadata hook and the piece checker (logged as "resolving a v2-only magnet").
[[nodiscard]] swarmkeep::session::AddSource prepare_magnet_add(std::string_view link,
                                                               swarmkeep::session::AddParams& params);

}  // namespace bittorrent::v2
