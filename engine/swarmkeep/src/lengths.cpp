// Piece and chunk geometry of a torrent.
#include "swarmkeep/lengths.hpp"

#include <limits>

namespace swarmkeep {

namespace {

constexpr std::uint32_t chunks_for(std::uint32_t bytes) noexcept { return (bytes - 1) / chunk_size + 1; }

}  // namespace

base::Result<Lengths> Lengths::make(std::uint64_t total_length, std::uint32_t piece_length) {
    if (total_length == 0) {
        return base::fail("torrent with 0 length is useless");
    }
    if (piece_length == 0) {
        return base::fail("invalid piece length 0");
    }
    constexpr std::uint64_t max32 = std::numeric_limits<std::uint32_t>::max();
    const std::uint64_t pieces = (total_length - 1) / piece_length + 1;
    if (pieces > max32) {
        return base::fail("torrent has too many pieces");
    }
    Lengths l;
    l.m_total_length = total_length;
    l.m_piece_length = piece_length;
    l.m_last_piece_id = static_cast<std::uint32_t>(pieces - 1);
    const auto remainder = static_cast<std::uint32_t>(total_length % piece_length);
    l.m_last_piece_length = remainder == 0 ? piece_length : remainder;
    l.m_chunks_per_piece = chunks_for(piece_length);
    const std::uint64_t chunks =
        std::uint64_t{l.m_last_piece_id} * l.m_chunks_per_piece + chunks_for(l.m_last_piece_length);
    if (chunks > max32) {
        return base::fail("torrent has too many chunks");
    }
    l.m_total_chunks = static_cast<std::uint32_t>(chunks);
    return l;
}

std::uint32_t Lengths::piece_size(std::uint32_t piece) const noexcept {
    if (piece > m_last_piece_id) {
        return 0;
    }
    return piece == m_last_piece_id ? m_last_piece_length : m_piece_length;
}

std::uint32_t Lengths::chunks_in_piece(std::uint32_t piece) const noexcept {
    const std::uint32_t size = piece_size(piece);
    return size == 0 ? 0 : chunks_for(size);
}

std::optional<ChunkInfo> Lengths::chunk_info(std::uint32_t piece, std::uint32_t chunk) const noexcept {
    const std::uint32_t size = piece_size(piece);
    if (size == 0 || chunk >= chunks_for(size)) {
        return std::nullopt;
    }
    const std::uint32_t offset = chunk * chunk_size;
    const std::uint32_t left = size - offset;
    return ChunkInfo{
        .piece_index = piece,
        .chunk_index = chunk,
        .absolute_index = first_chunk(piece) + chunk,
        .size = left < chunk_size ? left : chunk_size,
        .offset = offset,
    };
}

std::optional<ChunkInfo> Lengths::chunk_info_from_received(std::uint32_t piece, std::uint32_t begin,
                                                           std::uint64_t length) const noexcept {
    if (begin % chunk_size != 0) {
        return std::nullopt;
    }
    auto info = chunk_info(piece, begin / chunk_size);
    if (!info || info->size != length) {
        return std::nullopt;
    }
    return info;
}

}  // namespace swarmkeep
