// A copy of a torrent's piece bookkeeping for the service's views: have bits and
// verified bytes per file.
#include "managed_torrent.hpp"
#include "torrent_state/queries.hpp"

namespace swarmkeep {

base::Result<PieceSnapshot> ManagedTorrent::piece_snapshot() const {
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
