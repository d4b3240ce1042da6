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

std::vector<std::uint32_t> LiveState::inflight_pieces() const {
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

std::vector<LiveState::SourceCount> LiveState::peer_counts_by_source(std::uint64_t piece_count) {
    std::vector<SourceCount> out;
    m_peers.for_each([&](Peer& peer) {
        const auto* live = std::get_if<LivePeerState>(&peer.state);
        if (live == nullptr) {
            return;
        }
        auto it = std::find_if(out.begin(), out.end(), [&](const SourceCount& c) { return c.source == peer.source; });
        if (it == out.end()) {
            out.push_back(SourceCount{0, peer.source, 0});
            it = out.end() - 1;
        }
        ++it->peers;
        std::uint64_t have = 0;
        for (std::size_t i = 0; i < live->bitfield.size(); ++i) {
            have += live->bitfield.get(i) ? 1 : 0;
        }
        if (have >= piece_count) {
            ++it->seeds;
        }
    });
    return out;
}

}  // namespace swarmkeep::torrent_state::live
