// Requests judged against the torrent's geometry.
#include "torrent_state/live/request_check.hpp"

#include <algorithm>

namespace swarmkeep::torrent_state::live {

std::expected<ChunkInfo, std::string_view> requested_chunk(const Lengths& lengths, bool padded_tail,
                                                           std::uint32_t index, std::uint32_t begin,
                                                           std::uint32_t length) noexcept {
    if (index > lengths.last_piece_id()) {
        return std::unexpected("piece index is invalid");
    }
    if (const auto chunk = lengths.chunk_info_from_received(index, begin, length)) {
        return *chunk;
    }
    // The last piece as the peer sees it: piece length long, a power of two of at
    // least one block, so every block of it is a whole one.
    if (padded_tail && index == lengths.last_piece_id() && begin % chunk_size == 0 && begin < lengths.piece_length() &&
        length == chunk_size && lengths.piece_length() - begin >= chunk_size) {
        const std::uint32_t chunk = begin / chunk_size;
        return ChunkInfo{
            .piece_index = index,
            .chunk_index = chunk,
            .absolute_index = lengths.first_chunk(index) + chunk,
            .size = length,
            .offset = begin,
        };
    }
    return std::unexpected("chunk data is invalid");
}

ChunkInfo data_part(const Lengths& lengths, const ChunkInfo& chunk) noexcept {
    const std::uint32_t real = lengths.piece_size(chunk.piece_index);
    ChunkInfo part = chunk;
    part.size = chunk.offset >= real ? 0 : std::min(chunk.size, real - chunk.offset);
    return part;
}

}  // namespace swarmkeep::torrent_state::live
