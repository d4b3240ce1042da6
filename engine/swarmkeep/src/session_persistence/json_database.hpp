// The format of session.json: compact JSON, one member per torrent under
// "torrents", keyed by the torrent id in decimal. Each torrent object holds
// info_hash, trackers, output_folder, only_files and is_paused, in that order; a
// private torrent adds "is_private":true, and an output folder that is not valid
// UTF-8 is written as text with U+FFFD in place of the bad bytes plus
// "output_folder_raw", the folder's bytes percent-encoded, so that nothing is lost.
// Readers that do not know these two members skip them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "session_persistence/session_persistence.hpp"
#include "swarmkeep/base/error.hpp"

namespace swarmkeep::session_persistence {

// The database as session.json holds it. Tracker URLs that are not valid UTF-8
// (which would make the whole file unreadable) are left out with a warning.
[[nodiscard]] std::string serialize_database(const SerializedSessionDatabase& database);
// The same in two steps, for a writer that keeps each torrent's text between
// writes: one torrent's member of "torrents" ("ID":{...}), and the whole file
// from the members in id order.
[[nodiscard]] std::string serialize_torrent(TorrentId id, const SerializedTorrent& torrent);
[[nodiscard]] std::string join_database(const std::map<TorrentId, std::string>& members);

// Reads session.json strictly: "torrents" exactly once at the top level, ids as
// plain decimal numbers, the required members of each torrent exactly once, nothing
// after the document. The records read have no torrent bytes. Errors name what is
// wrong (syntax errors with line and column).
[[nodiscard]] base::Result<SerializedSessionDatabase> parse_database(std::string_view text);

// Bytes as text that survives any JSON reader: letters, digits, "-._~/" as they
// are, every other byte as "%XX"; and back (none for a bad escape).
[[nodiscard]] std::string percent_encode(std::string_view bytes);
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view text);

}  // namespace swarmkeep::session_persistence
