// The public handle's readers: each copies what it needs out of the torrent and
// its live state under their own short locks.
#include "swarmkeep/torrent_handle.hpp"

#include <algorithm>

#include "managed_torrent.hpp"
#include "torrent_state/live/live_state.hpp"

namespace swarmkeep {

namespace {
using torrent_state::live::Peer;
}  // namespace

TorrentId TorrentHandle::id() const { return m_torrent->shared().id; }

swarmkeep_bencode::Id20 TorrentHandle::info_hash() const { return m_torrent->info_hash(); }

std::optional<std::string> TorrentHandle::name() const { return m_torrent->name(); }

std::shared_ptr<const TorrentMetadata> TorrentHandle::metadata() const { return m_torrent->metadata(); }

std::filesystem::path TorrentHandle::output_folder() const { return m_torrent->output_folder(); }

std::set<std::string> TorrentHandle::trackers() const { return m_torrent->trackers(); }

std::optional<std::vector<std::size_t>> TorrentHandle::only_files() const { return m_torrent->only_files(); }

bool TorrentHandle::is_paused() const { return m_torrent->is_paused(); }

std::shared_ptr<const swarmkeep_bencode::ByteBuffer> TorrentHandle::torrent_bytes() const {
    return m_torrent->torrent_bytes();
}

std::string TorrentHandle::state_name() const { return m_torrent->state_name(); }

std::shared_ptr<const V2HashSource> TorrentHandle::v2_hashes() const { return m_torrent->shared().v2_hashes; }

std::size_t TorrentHandle::open_stream_count() const {
    const auto streams = m_torrent->streams();
    return streams && *streams ? (*streams)->size() : 0;
}

TorrentProgress TorrentHandle::progress() const { return m_torrent->progress(); }

TorrentStats TorrentHandle::stats() const { return m_torrent->stats(); }

std::optional<LiveSummary> TorrentHandle::live() const {
    const auto live = m_torrent->live();
    if (!live) {
        return std::nullopt;
    }
    LiveSummary out;
    out.serial = live->serial();
    out.download_mibps = live->down_speed_estimator().mbps();
    out.upload_mibps = live->up_speed_estimator().mbps();
    out.live_peers = live->peers().counters().live.load(std::memory_order_relaxed);
    out.seed_peers = live->peers().counters().seeders.load(std::memory_order_relaxed);
    out.received_bytes = live->received_bytes.load(std::memory_order_relaxed);
    out.uploaded_bytes = live->uploaded_bytes.load(std::memory_order_relaxed);
    out.have_bytes = live->have_bytes.load(std::memory_order_relaxed);
    out.finished = live->is_finished();
    return out;
}

std::uint64_t TorrentHandle::state_version() const noexcept { return m_torrent->state_version(); }

std::uint64_t TorrentHandle::status_version() const noexcept { return m_torrent->status_version(); }

std::optional<std::uint64_t> TorrentHandle::live_serial() const {
    const auto live = m_torrent->live();
    if (!live) {
        return std::nullopt;
    }
    return live->serial();
}

std::vector<PeerSnapshot> TorrentHandle::peers() const {
    std::vector<PeerSnapshot> out;
    const auto live = m_torrent->live();
    if (!live) {
        return out;
    }
    live->peers().for_each_const([&](const Peer& peer) {
        PeerSnapshot row;
        row.addr = peer.addr;
        row.state = std::string(torrent_state::live::peer_state_name(peer.state));
        row.source = peer.source;
        const auto& c = *peer.stats.counters;
        row.fetched_bytes = c.fetched_bytes.load(std::memory_order_relaxed);
        row.downloaded_and_checked_bytes = c.downloaded_and_checked_bytes.load(std::memory_order_relaxed);
        row.downloaded_and_checked_pieces = c.downloaded_and_checked_pieces.load(std::memory_order_relaxed);
        row.uploaded_bytes = c.uploaded_bytes.load(std::memory_order_relaxed);
        out.push_back(std::move(row));
    });
    return out;
}

std::vector<PeerPieceCount> TorrentHandle::peer_piece_counts() const {
    std::vector<PeerPieceCount> out;
    if (const auto live = m_torrent->live()) {
        for (const auto& peer : live->live_peer_piece_counts()) {
            out.push_back(PeerPieceCount{peer.addr, peer.pieces});
        }
    }
    return out;
}

std::vector<SourceCount> TorrentHandle::peer_counts_by_source() const {
    std::vector<SourceCount> out;
    if (const auto live = m_torrent->live()) {
        for (const auto& c : live->live_peer_counts_by_source(live->lengths().total_pieces())) {
            out.push_back(SourceCount{c.live, c.source, c.seeds});
        }
    }
    return out;
}

std::vector<std::uint32_t> TorrentHandle::inflight_pieces() const {
    const auto live = m_torrent->live();
    return live ? live->inflight_piece_indices() : std::vector<std::uint32_t>{};
}

base::Result<PieceSnapshot> TorrentHandle::piece_snapshot() const { return m_torrent->piece_snapshot(); }

void TorrentHandle::set_file_priority_order(std::span<const std::size_t> order) const {
    m_torrent->set_file_priority_order(order);
}

base::Result<bool> TorrentHandle::add_peer(const swarmkeep_dualstack_sockets::SocketAddr& addr,
                                           PeerSource source) const {
    const auto live = m_torrent->live();
    if (!live) {
        // A seed waiting for its first peer starts; the peer is given again once it is live.
        (void)m_torrent->wake();
        return base::fail("torrent is not live");
    }
    auto added = live->add_peer_if_not_seen(addr, source);
    if (!added) {
        return base::fail(added.error().to_base());
    }
    return *added;
}

boost::asio::awaitable<base::Result<torrent_state::streaming::FileReadStream>> TorrentHandle::open_file_reader(
    std::size_t file_index) const {
    auto torrent = m_torrent;
    co_return co_await torrent->open_file_reader(file_index);
}

}  // namespace swarmkeep
