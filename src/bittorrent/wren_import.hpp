// The predecessor client's database (Wrenfield.sqlite) as an import source: its
// torrents in queue order, and those of its settings this program may take over.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bittorrent/migrate.hpp"

namespace bittorrent::wren_import {

// Every torrent row: a torrent file from its stored info dictionary, else its
// magnet link. Error: the file cannot be opened or queried.
[[nodiscard]] migrate::Result<migrate::ScanResult> scan(const std::filesystem::path& database,
                                                        const std::atomic<bool>& cancel);

// Whether a predecessor setting may be copied when the user asks for its
// settings: a key of this program's table that is not secret, travels in a
// settings export, and does not open the program to others or fetch from
// elsewhere (the web interface, plugins and their grants, the update and geo-IP
// download addresses).
[[nodiscard]] bool copyable_setting(std::string_view key);

// The predecessor's set settings that copyable_setting lets through, and the
// keys of this program's table it held back.
struct Settings {
    std::vector<std::pair<std::string, std::string>> copy;
    std::vector<std::string> held_back;
};
[[nodiscard]] migrate::Result<Settings> read_settings(const std::filesystem::path& database);

}  // namespace bittorrent::wren_import
