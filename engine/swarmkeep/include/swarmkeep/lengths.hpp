// A torrent's geometry: its total length cut into pieces, and pieces cut into the
// 16384-byte chunks that peers request. Piece p starts at byte p x piece length;
// every piece is piece length bytes long except the last.
#pragma once

#include <cstdint>
#include <optional>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/chunk_info.hpp"

namespace swarmkeep {

// The size of a chunk; a piece's last chunk may be shorter.
inline constexpr std::uint32_t chunk_size = 16384;

class Lengths {
public:
    // Fails for a total length of 0 ("torrent with 0 length is useless"), a piece
    // length of 0, and for geometries whose piece or chunk numbers do not fit in
    // 32 bits (every chunk carries a 32-bit absolute index).
    static base::Result<Lengths> make(std::uint64_t total_length, std::uint32_t piece_length);

    [[nodiscard]] std::uint64_t total_length() const noexcept { return m_total_length; }
    [[nodiscard]] std::uint32_t piece_length() const noexcept { return m_piece_length; }
    [[nodiscard]] std::uint32_t last_piece_id() const noexcept { return m_last_piece_id; }
    [[nodiscard]] std::uint32_t last_piece_length() const noexcept { return m_last_piece_length; }
    [[nodiscard]] std::uint32_t chunks_per_piece() const noexcept { return m_chunks_per_piece; }
    [[nodiscard]] std::uint32_t total_pieces() const noexcept { return m_last_piece_id + 1; }
    // Chunks of all pieces together.
    [[nodiscard]] std::uint32_t total_chunks() const noexcept { return m_total_chunks; }

    // The length of the piece; 0 past the last piece.
    [[nodiscard]] std::uint32_t piece_size(std::uint32_t piece) const noexcept;
    // The first byte of the piece within the torrent.
    [[nodiscard]] std::uint64_t piece_offset(std::uint32_t piece) const noexcept {
        return std::uint64_t{piece} * m_piece_length;
    }
    // How many chunks the piece has; 0 past the last piece.
    [[nodiscard]] std::uint32_t chunks_in_piece(std::uint32_t piece) const noexcept;
    // The piece's first chunk number within the torrent (piece x chunks per piece).
    [[nodiscard]] std::uint32_t first_chunk(std::uint32_t piece) const noexcept { return piece * m_chunks_per_piece; }

    // Chunk `chunk` of the piece, or none when there is no such chunk.
    [[nodiscard]] std::optional<ChunkInfo> chunk_info(std::uint32_t piece, std::uint32_t chunk) const noexcept;
    // The chunk a block sent by a peer (piece index, begin, length) stands for: begin
    // a multiple of 16384 inside the piece and the length exactly that chunk's size.
    [[nodiscard]] std::optional<ChunkInfo> chunk_info_from_received(std::uint32_t piece, std::uint32_t begin,
                                                                    std::uint64_t length) const noexcept;

    friend bool operator==(const Lengths&, const Lengths&) = default;

private:
    Lengths() = default;

    std::uint64_t m_total_length = 0;
    std::uint32_t m_piece_length = 0;
    std::uint32_t m_last_piece_id = 0;
    std::uint32_t m_last_piece_length = 0;
    std::uint32_t m_chunks_per_piece = 0;
    std::uint32_t m_total_chunks = 0;
};

}  // namespace swarmkeep
