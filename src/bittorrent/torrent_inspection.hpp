// Reading a .torrent file for the add dialogs and the web remote before it is
// added: its name, its files and its size, or one error text. No side effects.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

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

// The text encoding guessed for the names (exposed for tests): UTF-8 when every
// name is valid UTF-8, else ICU's detector's guess, else windows-1252.
[[nodiscard]] std::string guess_name_encoding(const std::vector<swarmkeep_bencode::ByteView>& names);

}  // namespace bittorrent::session
