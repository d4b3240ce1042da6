// Copies of a torrent's piece bookkeeping for the service's views: have bits,
// verified bytes per file and the pieces in flight.
#include <algorithm>

#include "swarmkeep/managed_torrent.hpp"
#include "swarmkeep/torrent_state/live/live_state.hpp"
#include "swarmkeep/torrent_state/queries.hpp"

namespace swarmkeep {

base::Result<ManagedTorrent::PieceSnapshot> ManagedTorrent::piece_snapshot() const {
    std::shared_lock lock(m_lock);
    return torrent_state::with_chunk_tracker_in(m_state, [](const chunk_tracker::ChunkTracker& chunks) {
        PieceSnapshot out;
        const std::uint32_t n = chunks.lengths().total_pieces();
        const auto& bits = chunks.have_bits();
        out.have.resize(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            out.have[i] = i < bits.size() && bits.get(i);
        }
        out.file_have_bytes = chunks.per_file_have_bytes();
        return out;
    });
}

}  // namespace swarmkeep

namespace swarmkeep::torrent_state::live {

std::vector<std::uint32_t> LiveState::inflight_piece_indexes() const {
    std::vector<std::uint32_t> out;
    {
        std::shared_lock lock(m_locked_mutex);
        out.reserve(m_locked.inflight_pieces.size());
        for (const auto& [piece, info] : m_locked.inflight_pieces) {
            out.push_back(piece);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace swarmkeep::torrent_state::live
