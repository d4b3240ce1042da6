// Re-adding stored torrents and reading them one by one.
#include "session_persistence/session_persistence.hpp"

#include "swarmkeep/bencode/magnet.hpp"

namespace swarmkeep::session_persistence {

base::Result<ReAddSource> re_add_source(const SerializedTorrent& record) {
    if (record.has_torrent_bytes()) {
        return ReAddSource(record.torrent_bytes);
    }
    // Reached only without .torrent bytes: a private torrent that still has them has already
    // returned above and is re-added like the others.
    if (record.is_private) {
        return base::fail("refusing to re-add private torrent " + record.info_hash.to_hex() +
                          " from a magnet link: its metainfo file is missing");
    }
    swarmkeep_bencode::Magnet magnet;
    magnet.info_hash_v1 = record.info_hash;
    const auto& trackers = record.trackers.get();
    magnet.trackers.assign(trackers.begin(), trackers.end());
    if (record.only_files) {
        std::vector<std::uint32_t> select;
        // The magnet's selection holds 32-bit indices. Without the range test, index 4294967296
        // would wrap to 0 and select the first file; such indices are left out instead.
        for (std::size_t i : *record.only_files) {
            if (i <= UINT32_MAX) {
                select.push_back(static_cast<std::uint32_t>(i));
            }
        }
        magnet.select_only = std::move(select);
    }
    return ReAddSource(swarmkeep_bencode::to_magnet_link(magnet));
}

boost::asio::awaitable<std::optional<std::pair<TorrentId, base::Result<SerializedTorrent>>>>
TorrentRecordStream::next() {
    if (m_next >= m_ids.size()) {
        co_return std::nullopt;
    }
    // The position moves on before the read is awaited, so a failed read is returned with its id
    // and the following call goes on to the next torrent.
    const TorrentId id = m_ids[m_next++];
    base::Result<SerializedTorrent> record = co_await m_reader(id);
    co_return std::make_pair(id, std::move(record));
}

}  // namespace swarmkeep::session_persistence
