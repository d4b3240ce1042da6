// Have, needed and selected pieces, chunk receipt and byte totals of a torrent.
#include "chunk_tracker.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "swarmkeep/base/log.hpp"

namespace swarmkeep::chunk_tracker {

namespace {

constexpr std::string_view k_target = "swarmkeep::chunk_tracker";

std::size_t whole_bytes_bits(std::size_t bits) { return (bits + 7) / 8 * 8; }

// Every chunk of every piece `have` holds.
base::Result<Bitfield> chunks_of(const Bitfield& have, const Lengths& lengths) {
    Bitfield chunks(whole_bytes_bits(lengths.total_chunks()));
    for (std::uint32_t p = 0; p < lengths.total_pieces(); ++p) {
        if (!have.get(p)) {
            continue;
        }
        const std::uint32_t first = lengths.first_chunk(p);
        const std::uint32_t count = lengths.chunks_in_piece(p);
        if (std::uint64_t{first} + count > chunks.size()) {
            return base::fail(base::Error(fmt::format("bug in bitvec: error getting range {}..{} from chunk_bf", first,
                                                      std::uint64_t{first} + count)));
        }
        for (std::uint32_t c = 0; c < count; ++c) {
            chunks.set(first + c, true);
        }
    }
    return chunks;
}

// The bytes of [offset, offset + length) that lie in [start, end).
std::uint64_t overlap(std::uint64_t offset, std::uint64_t length, std::uint64_t start, std::uint64_t end) {
    const std::uint64_t lo = std::max(offset, start);
    const std::uint64_t hi = std::min(offset + length, end);
    return hi > lo ? hi - lo : 0;
}

std::string chunk_debug(const ChunkInfo& c) {
    return fmt::format("ChunkInfo {{ piece_index: {}, chunk_index: {}, absolute_index: {}, size: {}, offset: {} }}",
                       c.piece_index, c.chunk_index, c.absolute_index, c.size, c.offset);
}

// The padding bytes of each piece that holds any, ascending by piece.
std::vector<PiecePadding> padding_by_piece(const Lengths& lengths, std::span<const FileInfo> files) {
    std::vector<PiecePadding> out;
    for (const FileInfo& f : files) {
        if (!f.padding() || f.length == 0) {
            continue;
        }
        for (std::uint32_t p = f.first_piece; p < f.end_piece && p < lengths.total_pieces(); ++p) {
            const std::uint64_t start = lengths.piece_offset(p);
            const auto bytes =
                static_cast<std::uint32_t>(overlap(f.offset, f.length, start, start + lengths.piece_size(p)));
            if (bytes == 0) {
                continue;
            }
            if (!out.empty() && out.back().piece == p) {
                out.back().bytes += bytes;
            } else {
                out.push_back({p, bytes});
            }
        }
    }
    // Files come in torrent order, so the pieces ascend already; a torrent that
    // lists its files otherwise is still counted right.
    if (!std::ranges::is_sorted(out, {}, &PiecePadding::piece)) {
        std::ranges::sort(out, {}, &PiecePadding::piece);
        std::vector<PiecePadding> merged;
        for (const auto& e : out) {
            if (!merged.empty() && merged.back().piece == e.piece) {
                merged.back().bytes += e.bytes;
            } else {
                merged.push_back(e);
            }
        }
        out = std::move(merged);
    }
    return out;
}

}  // namespace

std::uint64_t ByteCounts::shown_total() const noexcept {
    return selected_bytes - std::min(selected_padding_bytes, selected_bytes);
}

std::uint64_t ByteCounts::shown_done() const noexcept {
    const std::uint64_t held = selected_bytes - std::min(needed_bytes, selected_bytes);
    return held - std::min(held_padding_bytes, held);
}

Bitfield compute_selected_pieces(const Lengths& lengths, const std::optional<std::vector<std::size_t>>& only_files,
                                 std::span<const FileInfo> files) {
    Bitfield selected(whole_bytes_bits(lengths.total_pieces()));
    for (std::size_t index = 0; index < files.size(); ++index) {
        const FileInfo& f = files[index];
        if (f.padding()) {
            continue;
        }
        if (only_files && std::find(only_files->begin(), only_files->end(), index) == only_files->end()) {
            continue;
        }
        if (f.first_piece > f.end_piece || f.end_piece > selected.size()) {
            continue;
        }
        for (std::uint32_t p = f.first_piece; p < f.end_piece; ++p) {
            selected.set(p, true);
        }
    }
    return selected;
}

ChunkTracker::ChunkTracker(std::unique_ptr<bitv::PieceBitfield> have, Bitfield selected,
                           std::unique_ptr<Transfer> transfer, std::vector<std::uint64_t> per_file,
                           std::vector<PiecePadding> padding, const Lengths& lengths)
    : m_per_file_have_bytes(std::move(per_file)),
      m_padding(padding.empty() ? nullptr : std::make_unique<const std::vector<PiecePadding>>(std::move(padding))),
      m_transfer(std::move(transfer)),
      m_have(std::move(have)),
      m_selected(std::move(selected)),
      m_lengths(lengths) {
    m_counts = byte_counts();
}

base::Result<ChunkTracker> ChunkTracker::create(std::unique_ptr<bitv::PieceBitfield> have, Bitfield selected,
                                                const Lengths& lengths, std::span<const FileInfo> files) {
    if (!have) {
        return base::fail("bug: no have_pieces given");
    }
    const Bitfield& have_bits = have->bits();
    if (have_bits.size() != selected.size()) {
        return base::fail(base::Error("error computing needed pieces",
                                      base::Error(fmt::format("have_pieces.len() != selected_pieces.len(), {} != {}",
                                                              have_bits.size(), selected.size()))));
    }
    // Left empty while no piece is needed (a complete seed, most of a large
    // collection): see m_transfer.
    Bitfield needed;
    const auto have_bytes = have_bits.bytes();
    const auto sel = selected.bytes();
    for (std::size_t i = 0; i < have_bytes.size(); ++i) {
        if ((~have_bytes[i] & sel[i]) != 0) {
            std::vector<std::uint8_t> needed_bytes(have_bytes.size());
            for (std::size_t j = 0; j < needed_bytes.size(); ++j) {
                needed_bytes[j] = static_cast<std::uint8_t>(~have_bytes[j] & sel[j]);
            }
            needed = Bitfield::from_bytes(needed_bytes);
            break;
        }
    }

    if (have_bits.size() < lengths.total_pieces()) {
        return base::fail(
            base::Error("error computing chunk status",
                        base::Error(fmt::format("bug: have_pieces.len() < lengths.total_pieces(); {} < {}",
                                                have_bits.size(), lengths.total_pieces()))));
    }
    auto chunk_status = chunks_of(have_bits, lengths);
    if (!chunk_status) {
        return base::fail(base::Error("error computing chunk status", std::move(chunk_status.error())));
    }

    std::vector<std::uint64_t> per_file(files.size(), 0);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const FileInfo& f = files[i];
        for (std::uint32_t p = f.first_piece; p < f.end_piece; ++p) {
            if (have_bits.get(p)) {
                const std::uint64_t start = lengths.piece_offset(p);
                per_file[i] += overlap(f.offset, f.length, start, start + lengths.piece_length());
            }
        }
    }
    std::unique_ptr<Transfer> transfer;
    if (needed.size() != 0) {
        transfer = std::make_unique<Transfer>(Transfer{std::move(needed), std::move(*chunk_status)});
    }
    return ChunkTracker(std::move(have), std::move(selected), std::move(transfer), std::move(per_file),
                        padding_by_piece(lengths, files), lengths);
}

std::uint64_t ChunkTracker::padding_of(std::uint32_t piece) const {
    if (!m_padding) {
        return 0;
    }
    const auto it = std::ranges::lower_bound(*m_padding, piece, {}, &PiecePadding::piece);
    return it != m_padding->end() && it->piece == piece ? it->bytes : 0;
}

Bitfield ChunkTracker::had_chunks() const {
    // create() found every piece's chunks in range with these lengths.
    return *chunks_of(m_have->bits(), m_lengths);
}

ChunkTracker::Transfer& ChunkTracker::transfer() {
    if (!m_transfer) {
        // Nothing was needed since the tracker was made, and `have` has not changed
        // since (each change makes this first).
        m_transfer = std::make_unique<Transfer>(Transfer{Bitfield(m_selected.size()), had_chunks()});
    }
    return *m_transfer;
}

const Bitfield& ChunkTracker::needed() const noexcept {
    static const Bitfield k_none{};
    return m_transfer ? m_transfer->needed : k_none;
}

Bitfield& ChunkTracker::needed_mut() { return transfer().needed; }

Bitfield ChunkTracker::chunk_status() const { return m_transfer ? m_transfer->chunk_status : had_chunks(); }

bitv::PieceBitfield& ChunkTracker::have_mut() {
    (void)transfer();
    return *m_have;
}

ByteCounts ChunkTracker::byte_counts() const {
    ByteCounts c;
    const Bitfield& have = m_have->bits();
    for (std::uint32_t p = 0; p < m_lengths.total_pieces(); ++p) {
        const std::uint64_t len = m_lengths.piece_size(p);
        const bool has = have.get(p);
        const bool sel = m_selected.get(p);
        if (has) {
            c.have_bytes += len;
        }
        if (sel) {
            c.selected_bytes += len;
            if (!has) {
                c.needed_bytes += len;
            }
        }
    }
    if (m_padding) {
        for (const PiecePadding& e : *m_padding) {
            if (m_selected.get(e.piece)) {
                c.selected_padding_bytes += e.bytes;
                if (have.get(e.piece)) {
                    c.held_padding_bytes += e.bytes;
                }
            }
        }
    }
    return c;
}

bool ChunkTracker::all_chunks_set(std::uint32_t piece) const {
    if (!m_transfer) {
        return m_have->bits().get(piece);  // only the had pieces' chunks are in
    }
    return m_transfer->chunk_status.all_set(m_lengths.first_chunk(piece), m_lengths.chunks_in_piece(piece));
}

std::optional<ChunkMarkResult> ChunkTracker::mark_chunk_received(std::uint32_t piece, std::uint32_t begin,
                                                                 std::uint64_t length) {
    const std::optional<ChunkInfo> chunk = m_lengths.chunk_info_from_received(piece, begin, length);
    if (!chunk) {
        return std::nullopt;
    }
    const std::uint32_t first = m_lengths.first_chunk(piece);
    const std::uint32_t count = m_lengths.chunks_in_piece(piece);
    if (all_chunks_set(piece)) {
        return ChunkMarkResult::AlreadyComplete;
    }
    Bitfield& chunks = transfer().chunk_status;
    chunks.set(chunk->absolute_index, true);
    if (log::enabled(k_target, log::Level::trace)) {
        std::string bits = "[";
        for (std::uint32_t c = 0; c < count; ++c) {
            bits += c == 0 ? "" : ", ";
            bits += chunks.get(first + c) ? '1' : '0';
        }
        log::trace(k_target, "piece={}, chunk_info={}, bits={}]", piece, chunk_debug(*chunk), bits);
    }
    return all_chunks_set(piece) ? ChunkMarkResult::PieceComplete : ChunkMarkResult::PieceIncomplete;
}

bool ChunkTracker::all_chunks_received(std::uint32_t piece) const {
    if (piece >= m_lengths.total_pieces()) {
        return false;
    }
    return all_chunks_set(piece);
}

void ChunkTracker::mark_piece_verified(std::uint32_t piece) {
    if (m_have->bits().get(piece)) {
        if (m_transfer) {
            m_transfer->needed.set(piece, false);
        }
        return;
    }
    transfer().needed.set(piece, false);
    Bitfield& have = m_have->bits_mut();
    have.set(piece, true);
    const std::uint64_t len = m_lengths.piece_size(piece);
    m_counts.have_bytes += len;
    if (m_selected.get(piece)) {
        m_counts.needed_bytes -= std::min(m_counts.needed_bytes, len);
        m_counts.held_padding_bytes += padding_of(piece);
    }
}

void ChunkTracker::mark_piece_broken(std::uint32_t piece) {
    if (m_have->bits().get(piece)) {
        return;
    }
    log::debug(k_target, "marking piece={} as broken", piece);
    Transfer& made = transfer();
    made.needed.set(piece, true);
    const std::uint32_t first = m_lengths.first_chunk(piece);
    const std::uint32_t count = m_lengths.chunks_in_piece(piece);
    if (std::uint64_t{first} + count > made.chunk_status.size()) {
        return;
    }
    for (std::uint32_t c = 0; c < count; ++c) {
        made.chunk_status.set(first + c, false);
    }
}

ByteCounts ChunkTracker::update_only_files(std::span<const std::size_t> only_files, std::span<const FileInfo> files) {
    Bitfield next = compute_selected_pieces(
        m_lengths, std::optional<std::vector<std::size_t>>(std::in_place, only_files.begin(), only_files.end()), files);
    Bitfield previous = std::exchange(m_selected, std::move(next));
    const Bitfield& have = m_have->bits();
    for (std::uint32_t p = 0; p < m_lengths.total_pieces(); ++p) {
        if (m_selected.get(p) && !previous.get(p) && !have.get(p)) {
            mark_piece_broken(p);
        }
    }
    if (m_transfer) {
        Bitfield& needed = m_transfer->needed;
        for (std::size_t p = 0; p < needed.size(); ++p) {
            if (needed.get(p) && !(m_selected.get(p) || have.get(p))) {
                needed.set(p, false);
            }
        }
    }
    m_counts = byte_counts();
    return m_counts;
}

bool ChunkTracker::is_file_complete(const FileInfo& file) const {
    const Bitfield& have = m_have->bits();
    if (file.first_piece > file.end_piece || file.end_piece > have.size()) {
        return true;
    }
    for (std::uint32_t p = file.first_piece; p < file.end_piece; ++p) {
        if (!have.get(p)) {
            return false;
        }
    }
    return true;
}

std::vector<std::size_t> ChunkTracker::files_already_complete(std::span<const FileInfo> files) const {
    std::vector<std::size_t> out;
    const std::size_t n = std::min(files.size(), m_per_file_have_bytes.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (m_per_file_have_bytes[i] >= files[i].length) {
            out.push_back(i);
        }
    }
    return out;
}

std::vector<std::size_t> ChunkTracker::add_completed_piece_to_files(std::uint32_t piece,
                                                                    std::span<const FileInfo> files) {
    std::vector<std::size_t> completed;
    const std::uint64_t start = m_lengths.piece_offset(piece);
    const std::uint64_t end = start + m_lengths.piece_size(piece);
    const std::size_t n = std::min(files.size(), m_per_file_have_bytes.size());
    for (std::size_t i = 0; i < n; ++i) {
        const FileInfo& f = files[i];
        if (piece < f.first_piece || piece >= f.end_piece) {
            continue;
        }
        std::uint64_t& have = m_per_file_have_bytes[i];
        const bool was_complete = have >= f.length;
        have = std::min(f.length, have + overlap(f.offset, f.length, start, end));
        if (!was_complete && have >= f.length) {
            completed.push_back(i);
        }
    }
    return completed;
}

}  // namespace swarmkeep::chunk_tracker
