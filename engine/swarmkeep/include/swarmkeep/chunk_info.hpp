// The engine's descriptor of one block (chunk) of a piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace swarmkeep {

struct ChunkInfo {
    std::uint32_t piece_index = 0;
    std::uint32_t chunk_index = 0;     // within the piece
    std::uint32_t absolute_index = 0;  // within the torrent
    std::uint32_t size = 0;            // block length in bytes
    std::uint32_t offset = 0;          // byte offset inside the piece

    friend bool operator==(const ChunkInfo&, const ChunkInfo&) = default;
};

// A block to read and where it goes (exactly chunk.size bytes).
struct ChunkRead {
    ChunkInfo chunk;
    std::span<std::byte> destination;
};

}  // namespace swarmkeep

template <>
struct std::hash<swarmkeep::ChunkInfo> {
    std::size_t operator()(const swarmkeep::ChunkInfo& c) const noexcept {
        std::size_t h = 0;
        for (std::uint32_t v : {c.piece_index, c.chunk_index, c.absolute_index, c.size, c.offset}) {
            h ^= std::hash<std::uint32_t>()(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        }
        return h;
    }
};
