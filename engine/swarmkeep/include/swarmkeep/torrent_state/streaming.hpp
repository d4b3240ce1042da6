// The pieces an active file stream wants next: from its current position to 32 MiB
// further, clipped to its file.
#pragma once

#include <cstdint>

namespace swarmkeep::torrent_state::streaming {

inline constexpr std::uint64_t k_stream_window_bytes = 32ull * 1024 * 1024;

struct StreamWindow {
    std::uint32_t first_piece = 0;
    std::uint32_t end_piece = 0;  // exclusive

    friend bool operator==(const StreamWindow&, const StreamWindow&) = default;
};

// file_offset: the file's byte offset in the torrent; position: the stream's position
// in the file. A zero piece length gives an empty window.
[[nodiscard]] StreamWindow stream_window(std::uint64_t file_offset, std::uint64_t file_length,
                                         std::uint64_t position, std::uint32_t piece_length) noexcept;

}  // namespace swarmkeep::torrent_state::streaming
