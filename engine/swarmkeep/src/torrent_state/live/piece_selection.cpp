// Piece selection and take-over for a live peer.
#include "torrent_state/live/piece_selection.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>

namespace swarmkeep::torrent_state::live {

namespace {

bool is_valid(const SelectionState& state, std::uint32_t piece) noexcept { return piece <= state.last_piece_index; }

// Whether the peer is to leave the piece to the others: its requests for it timed
// out, and another peer has it.
bool avoided(const SelectionState& state, const SelectionContext& ctx, std::uint32_t piece) {
    return std::ranges::find(ctx.avoid, piece) != ctx.avoid.end() && state.availability.get(piece) > 1;
}

// The piece of the first queued file: first, last, then those between.
std::optional<Reserved> scan_files(SelectionState& state, const SelectionContext& ctx) {
    struct Best {
        std::uint32_t piece;
        std::uint32_t availability;
        std::size_t file_position;
    };
    std::optional<Best> best;

    auto reserve = [&](std::uint32_t piece) {
        reserve_piece(state, piece, ctx.peer, ctx.now);
        return Reserved{piece};
    };

    for (std::size_t position = 0; position < state.file_order.size(); ++position) {
        const std::size_t file_index = state.file_order[position];
        if (file_index >= state.files.size()) {
            continue;
        }
        const FilePieces& file = state.files[file_index];
        const auto& have_bytes = state.chunks.per_file_have_bytes();
        if (file_index < have_bytes.size() && have_bytes[file_index] == file.length) {
            continue;  // complete
        }
        if (file.first_piece >= file.end_piece) {
            continue;  // spans no piece
        }
        const std::uint32_t last = file.end_piece - 1;

        // Returns a piece to reserve at once, or the end of the scan (via stop).
        bool stop = false;
        auto consider = [&](std::uint32_t piece) -> std::optional<std::uint32_t> {
            if (!state.chunks.needed().get(piece) || !is_valid(state, piece)) {
                return std::nullopt;
            }
            if (best && position > best->file_position) {
                stop = true;
                return std::nullopt;
            }
            if (!ctx.bitfield.get(piece) || avoided(state, ctx, piece)) {
                return std::nullopt;
            }
            const std::uint32_t availability = state.availability.get(piece);
            if (best && availability >= best->availability) {
                return std::nullopt;
            }
            best = Best{piece, availability, position};
            if (availability <= 1) {
                return piece;
            }
            return std::nullopt;
        };

        if (auto now = consider(file.first_piece)) {
            return reserve(*now);
        }
        if (stop) {
            break;
        }
        if (last != file.first_piece) {
            if (auto now = consider(last)) {
                return reserve(*now);
            }
            if (stop) {
                break;
            }
            for (std::uint32_t piece = file.first_piece + 1; piece < last; ++piece) {
                if (auto now = consider(piece)) {
                    return reserve(*now);
                }
                if (stop) {
                    break;
                }
            }
            if (stop) {
                break;
            }
        }
    }
    if (best) {
        return reserve(best->piece);
    }
    return std::nullopt;
}

std::optional<Reserved> scan_stream_windows(SelectionState& state, const SelectionContext& ctx) {
    struct Cursor {
        std::uint32_t next;
        std::uint32_t end;
    };
    std::deque<Cursor> queue;
    for (const auto& w : ctx.stream_windows) {
        queue.push_back(Cursor{w.first_piece, w.end_piece});
    }
    while (!queue.empty()) {
        Cursor w = queue.front();
        queue.pop_front();
        if (w.next >= w.end || !is_valid(state, w.next)) {
            continue;  // window used up
        }
        const std::uint32_t candidate = w.next++;
        queue.push_back(w);
        // A piece whose blocks are all in waits for its check: another reservation
        // would write over it.
        if (state.chunks.have_bits().get(candidate) || state.inflight.contains(candidate) ||
            !ctx.bitfield.get(candidate) || state.chunks.all_chunks_received(candidate) ||
            avoided(state, ctx, candidate)) {
            continue;
        }
        reserve_piece(state, candidate, ctx.peer, ctx.now);
        return Reserved{candidate};
    }
    return std::nullopt;
}

// multiplier × the average, as a duration rounded to whole nanoseconds; saturates.
std::chrono::nanoseconds threshold_of(std::chrono::milliseconds average, double multiplier) {
    const auto secs = static_cast<double>(average.count() / 1000);
    const auto nanos = static_cast<double>((average.count() % 1000) * 1'000'000);
    const double seconds = multiplier * (secs + nanos / 1e9);
    const double ns = std::round(seconds * 1e9);
    if (!(ns > 0)) {
        return std::chrono::nanoseconds(0);  // also NaN
    }
    if (ns >= static_cast<double>(std::numeric_limits<std::chrono::nanoseconds::rep>::max())) {
        return std::chrono::nanoseconds::max();
    }
    return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(ns));
}

}  // namespace

std::uint32_t PieceAvailability::get(std::uint32_t piece) const {
    std::shared_lock guard(lock);
    return piece < counts.size() ? counts[piece] : 0;
}

PieceLocks::PieceLocks(std::size_t pieces) : m_locks(std::make_unique<std::shared_mutex[]>(pieces)), m_size(pieces) {}

std::shared_mutex* PieceLocks::get(std::uint32_t piece) const noexcept {
    return piece < m_size ? &m_locks[piece] : nullptr;
}

std::optional<std::chrono::milliseconds> average_piece_download_time(std::uint64_t total_ms,
                                                                     std::uint32_t pieces) noexcept {
    if (total_ms == 0 || pieces == 0) {
        return std::nullopt;
    }
    const std::uint64_t average = total_ms / pieces;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(average, max)));
}

void reserve_piece(SelectionState& state, std::uint32_t piece, const SocketAddr& peer, Instant now) {
    state.chunks.needed_mut().set(piece, false);
    state.inflight.insert_or_assign(piece, InFlightPiece{peer, now});
}

std::optional<TakenOver> take_over_slow_piece(SelectionState& state, const SelectionContext& ctx, double multiplier) {
    if (!ctx.average_piece_time) {
        return std::nullopt;
    }
    const std::chrono::nanoseconds threshold = threshold_of(*ctx.average_piece_time, multiplier);

    InFlightPieces::iterator longest = state.inflight.end();
    Instant::duration longest_elapsed{};
    for (auto it = state.inflight.begin(); it != state.inflight.end(); ++it) {
        const auto& [piece, entry] = *it;
        if (entry.peer == ctx.peer || !ctx.bitfield.get(piece) || avoided(state, ctx, piece)) {
            continue;
        }
        const auto elapsed = ctx.now > entry.started ? ctx.now - entry.started : Instant::duration::zero();
        if (elapsed < threshold) {
            continue;
        }
        // On equal times the entry met later wins.
        if (longest == state.inflight.end() || elapsed >= longest_elapsed) {
            longest = it;
            longest_elapsed = elapsed;
        }
    }
    if (longest == state.inflight.end()) {
        return std::nullopt;
    }
    // A block of the piece being written right now: leave it be this time.
    std::shared_mutex* lock = state.piece_locks.get(longest->first);
    if (lock == nullptr || !lock->try_lock()) {
        return std::nullopt;
    }
    lock->unlock();

    const SocketAddr previous = longest->second.peer;
    longest->second = InFlightPiece{ctx.peer, ctx.now};
    return TakenOver{longest->first, previous};
}

Selection select_piece(SelectionState& state, const SelectionContext& context) {
    if (auto taken = take_over_slow_piece(state, context, 10.0)) {
        return *taken;
    }
    if (auto streamed = scan_stream_windows(state, context)) {
        return *streamed;
    }
    if (auto queued = scan_files(state, context)) {
        return *queued;
    }
    if (auto taken = take_over_slow_piece(state, context, 3.0)) {
        return *taken;
    }
    return std::monostate{};
}

void cancel_piece_requests(LivePeerState& holder, std::uint32_t piece) {
    std::size_t removed = 0;
    for (auto it = holder.inflight_requests.begin(); it != holder.inflight_requests.end();) {
        const ChunkInfo& chunk = it->first;
        if (chunk.piece_index != piece) {
            ++it;
            continue;
        }
        if (holder.tx) {
            (void)holder.tx(chunk.piece_index, chunk.offset, chunk.size);  // dropped when the queue is closed
        }
        if (holder.late_cancelled_request_tolerance != std::numeric_limits<std::uint32_t>::max()) {
            ++holder.late_cancelled_request_tolerance;
        }
        it = holder.inflight_requests.erase(it);
        ++removed;
    }
    if (removed != 0 && holder.request_slots_changed) {
        holder.request_slots_changed();
    }
}

}  // namespace swarmkeep::torrent_state::live
