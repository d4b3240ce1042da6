// The detailed views of one torrent: its files with progress and selection, the
// absolute place of one file, its connected peers, and a compressed piece bar.
// Read-only; an unknown torrent or missing data gives an empty answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/configuration.hpp"

namespace swarmkeep::session {
class Session;
}  // namespace swarmkeep::session

namespace bittorrent::webseed {
class SeedBoard;
}  // namespace bittorrent::webseed

namespace bittorrent::session {

struct FileSummary {
    std::uint64_t index = 0;
    std::string path;
    std::uint64_t length = 0;
    float progress = 0;
    bool included = true;
};

struct PeerSummary {
    std::string addr;
    std::string state;
    std::uint64_t fetched_bytes = 0;
    // Pieces downloaded from this peer that passed the hash check.
    std::uint32_t pieces = 0;
    // Pieces the peer says it has (its bitfield), for the window's Peers tab.
    std::uint64_t peer_pieces = 0;
};

struct PieceMap {
    std::vector<std::uint8_t> have;
    std::vector<std::uint8_t> downloading;
};

// Padding files are left out unless "ui.show_padding_files" is true; indexes keep
// their metadata positions.
[[nodiscard]] std::vector<FileSummary> files(const core::Configuration& config,
                                             const swarmkeep::session::Session& engine, std::string_view info_hash);
// The same with that setting given: a list of many torrents reads it once.
[[nodiscard]] std::vector<FileSummary> files(const swarmkeep::session::Session& engine, std::string_view info_hash,
                                             bool show_padding);
[[nodiscard]] std::optional<std::filesystem::path> file_path(const swarmkeep::session::Session& engine,
                                                             std::string_view info_hash, std::size_t index);
// The live peers, sorted by address text byte for byte. With a board, a web
// seed whose server has not answered its last request is not one of them: its
// stream to the engine is the program's own, live whatever the server does.
[[nodiscard]] std::vector<PeerSummary> peers(const swarmkeep::session::Session& engine, std::string_view info_hash,
                                             const webseed::SeedBoard* seed_board = nullptr);
[[nodiscard]] PieceMap piece_map(const swarmkeep::session::Session& engine, std::string_view info_hash,
                                 std::uint64_t cells);

// The compression of piece_map on its own: at most `cells` cells, each covering at
// least one piece.
[[nodiscard]] PieceMap compress_pieces(const std::vector<bool>& have, const std::set<std::uint32_t>& downloading,
                                       std::uint64_t cells);

}  // namespace bittorrent::session
