// Reading a .torrent file for the add dialogs and the web remote before it is
// added: its name, its files and its size, or one error text. No side effects.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bittorrent/v2.hpp"
#include "swarmkeep/bencode/metainfo.hpp"

#include "swarmkeep/bencode/bytes.hpp"

namespace bittorrent::session {

struct InspectedFile {
    std::string path;  // components joined by the platform's separator ("/" here)
    std::uint64_t index = 0;
    std::uint64_t length = 0;
    bool padding = false;
};

struct TorrentInspection {
    std::string name;
    std::vector<InspectedFile> files;
    std::uint64_t total_size = 0;  // padding files left out
};

// Errors: "Failed to parse torrent file: " followed by the reason with its causes.
[[nodiscard]] std::expected<TorrentInspection, std::string> inspect_torrent_file(swarmkeep_bencode::ByteView bytes);

// A .torrent file read once for an add, by the engine's reader and the v2 one:
// the inspection, the v2 preparation and the engine all take their reading from
// here instead of reading the bytes again. The readings' views point into bytes.
struct ParsedTorrentFile {
    std::shared_ptr<const swarmkeep_bencode::ByteBuffer> bytes;
    swarmkeep::base::Result<swarmkeep_bencode::TorrentMetaV1> v1;
    v2::Result<std::optional<v2::V2Meta>> v2;
};

[[nodiscard]] std::shared_ptr<const ParsedTorrentFile> parse_torrent_file(swarmkeep_bencode::ByteBuffer bytes);

// The same as for the bytes, from their readings.
[[nodiscard]] std::expected<TorrentInspection, std::string> inspect_torrent_file(const ParsedTorrentFile& file);

// The text encoding guessed for the names (exposed for tests): UTF-8 when every
// name is valid UTF-8, else ICU's detector's guess, else windows-1252.
[[nodiscard]] std::string guess_name_encoding(const std::vector<swarmkeep_bencode::ByteView>& names);

}  // namespace bittorrent::session
