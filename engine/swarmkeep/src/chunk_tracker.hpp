// A torrent's bookkeeping of the pieces it has, wants and still needs, of the
// chunks received for pieces not yet verified, and of the byte totals behind its
// progress figures. No I/O and no lock of its own: the paused state owns it and
// the live state keeps it under its lock (the piece scans change `needed` there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "bitfield.hpp"
#include "bitv.hpp"
#include "swarmkeep/base/error.hpp"
#include "swarmkeep/file_info.hpp"
#include "swarmkeep/lengths.hpp"

namespace swarmkeep::chunk_tracker {

struct ByteCounts {
    std::uint64_t have_bytes = 0;      // bytes of the pieces in `have`
    std::uint64_t needed_bytes = 0;    // bytes of the selected pieces not in `have`
    std::uint64_t selected_bytes = 0;  // bytes of the selected pieces
    // Bytes of padding files within the selected pieces, and within those of them
    // in `have`: part of the pieces, never data of the torrent.
    std::uint64_t selected_padding_bytes = 0;
    std::uint64_t held_padding_bytes = 0;

    // The torrent's size and its bytes done as shown to the user: the selected
    // pieces and those held, padding left out.
    [[nodiscard]] std::uint64_t shown_total() const noexcept;
    [[nodiscard]] std::uint64_t shown_done() const noexcept;

    friend bool operator==(const ByteCounts&, const ByteCounts&) = default;
};

// What marking a received block did.
enum class ChunkMarkResult : unsigned char {
    AlreadyComplete,  // every chunk of the piece was marked before
    PieceIncomplete,  // marked; the piece still lacks chunks
    PieceComplete,    // marked; every chunk of the piece is present
};

// A piece that holds padding, and how many of its bytes.
struct PiecePadding {
    std::uint32_t piece;
    std::uint32_t bytes;
};

class ChunkTracker {
public:
    // Builds the tracker from the have set (of the initial check) and the selected
    // set (compute_selected_pieces). Errors: "error computing needed pieces" when the
    // two lengths differ, "error computing chunk status" when `have` is shorter than
    // the piece count.
    static base::Result<ChunkTracker> create(std::unique_ptr<bitv::PieceBitfield> have, Bitfield selected,
                                             const Lengths& lengths, std::span<const FileInfo> files);

    // Puts a new selection (file indices) in place; pieces newly wanted start over
    // (mark_piece_broken), pieces no longer selected leave `needed`. Returns and
    // stores the new totals.
    ByteCounts update_only_files(std::span<const std::size_t> only_files, std::span<const FileInfo> files);

    // Marks a block a peer sent (piece index, begin, length); none when the block is
    // not a chunk of the torrent.
    std::optional<ChunkMarkResult> mark_chunk_received(std::uint32_t piece, std::uint32_t begin, std::uint64_t length);
    // After the piece passed its hash.
    void mark_piece_verified(std::uint32_t piece);
    // After the piece failed its hash, became newly wanted, or was abandoned in
    // flight: needed again, its chunks start over. A piece in `have` stays as it is.
    void mark_piece_broken(std::uint32_t piece);

    // Whether every chunk of the piece is marked received (a piece in `have`, or
    // one whose blocks are all in and that waits for its check).
    [[nodiscard]] bool all_chunks_received(std::uint32_t piece) const;
    // The totals computed afresh from `have` and `selected`.
    [[nodiscard]] ByteCounts byte_counts() const;
    // Whether every piece of the file's range is in `have` (a range outside the set
    // counts as complete).
    [[nodiscard]] bool is_file_complete(const FileInfo& file) const;
    // Indices of the files whose have-bytes reached their length, ascending.
    [[nodiscard]] std::vector<std::size_t> files_already_complete(std::span<const FileInfo> files) const;
    // For a piece that just completed: adds its overlap with every file it touches to
    // that file's have-bytes, and returns the files whose count reached their length
    // by it, ascending.
    std::vector<std::size_t> add_completed_piece_to_files(std::uint32_t piece, std::span<const FileInfo> files);

    [[nodiscard]] const bitv::PieceBitfield& have() const noexcept { return *m_have; }
    [[nodiscard]] bitv::PieceBitfield& have_mut();
    [[nodiscard]] const Bitfield& have_bits() const { return m_have->bits(); }
    [[nodiscard]] const Bitfield& selected() const noexcept { return m_selected; }
    // Empty (size 0) while no piece has been needed since the tracker was made: a
    // complete torrent holds no such set.
    [[nodiscard]] const Bitfield& needed() const noexcept;
    // The piece scans clear a piece's bit when a peer reserves it. Makes the set,
    // of the full length, if it was still empty.
    [[nodiscard]] Bitfield& needed_mut();
    // The received chunks, one bit per chunk in whole bytes.
    [[nodiscard]] Bitfield chunk_status() const;
    [[nodiscard]] const ByteCounts& counts() const noexcept { return m_counts; }
    [[nodiscard]] const std::vector<std::uint64_t>& per_file_have_bytes() const noexcept {
        return m_per_file_have_bytes;
    }
    [[nodiscard]] std::vector<std::uint64_t>& per_file_have_bytes_mut() noexcept { return m_per_file_have_bytes; }
    [[nodiscard]] const Lengths& lengths() const noexcept { return m_lengths; }

private:
    // What only a torrent that gets pieces uses: the pieces still needed and the
    // chunks received.
    struct Transfer {
        Bitfield needed;
        Bitfield chunk_status;
    };

    ChunkTracker(std::unique_ptr<bitv::PieceBitfield> have, Bitfield selected, std::unique_ptr<Transfer> transfer,
                 std::vector<std::uint64_t> per_file, std::vector<PiecePadding> padding, const Lengths& lengths);

    // The padding bytes within the piece.
    [[nodiscard]] std::uint64_t padding_of(std::uint32_t piece) const;

    // Whether every chunk of the piece is in.
    [[nodiscard]] bool all_chunks_set(std::uint32_t piece) const;
    // The chunks of the pieces in `have`.
    [[nodiscard]] Bitfield had_chunks() const;
    // Made, with nothing needed and the had pieces' chunks in, before the first
    // change of `needed`, the chunks or `have`.
    Transfer& transfer();

    std::vector<std::uint64_t> m_per_file_have_bytes;
    // The pieces that hold padding, ascending; null for none (most v1 torrents),
    // which keeps a large collection of them a vector smaller per torrent.
    std::unique_ptr<const std::vector<PiecePadding>> m_padding;
    // Null while nothing was needed since the tracker was made (a complete seed,
    // most of a large collection): then the had pieces' chunks are all that is in.
    std::unique_ptr<Transfer> m_transfer;
    std::unique_ptr<bitv::PieceBitfield> m_have;
    Bitfield m_selected;
    Lengths m_lengths;
    ByteCounts m_counts;
};

// The selected pieces: every piece touched by a non-padding file that only_files
// names (every non-padding file when it is absent), one bit per piece in whole bytes.
[[nodiscard]] Bitfield compute_selected_pieces(const Lengths& lengths,
                                               const std::optional<std::vector<std::size_t>>& only_files,
                                               std::span<const FileInfo> files);

}  // namespace swarmkeep::chunk_tracker
