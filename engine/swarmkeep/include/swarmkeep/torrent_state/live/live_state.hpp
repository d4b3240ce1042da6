// The live torrent as the managed torrent sees it: made from a paused state, and
// turned back into one by pause with its chunk tracker and open files. The peer
// tasks of a running torrent are built on this record.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "swarmkeep/chunk_tracker.hpp"
#include "swarmkeep/error.hpp"
#include "swarmkeep/torrent_state/torrent_state.hpp"

namespace swarmkeep::torrent_state::live {

class LiveState {
public:
    // Takes the paused state over.
    static std::shared_ptr<LiveState> create(PausedState paused);

    // Takes the chunk tracker out and gives up write access to the files (a failure
    // is only logged). Error: "bug: pausing already paused torrent".
    base::Result<PausedState> pause();

    // Recomputes the tracker's selection. Error: ChunkTrackerEmpty after a pause.
    swarmkeep::Result<void> update_only_files(std::span<const std::size_t> only_files);

    // The order in which files are downloaded: the given valid, unique indices
    // first, the other files after them in index order.
    void set_file_priority_order(std::span<const std::size_t> order);
    [[nodiscard]] std::vector<std::size_t> file_priority_order() const;

    // Runs f on the chunk tracker under the live state's lock; ChunkTrackerEmpty
    // when the state was paused.
    template <class F>
    auto with_chunk_tracker(F&& f) const -> swarmkeep::Result<decltype(f(std::declval<const chunk_tracker::ChunkTracker&>()))> {
        std::lock_guard lock(m_mutex);
        if (!m_chunk_tracker) {
            return std::unexpected(swarmkeep::Error(swarmkeep::Error::ChunkTrackerEmpty{}));
        }
        return f(*m_chunk_tracker);
    }

    [[nodiscard]] const std::shared_ptr<const ManagedTorrentShared>& shared() const noexcept { return m_shared; }
    [[nodiscard]] const std::shared_ptr<const TorrentMetadata>& metadata() const noexcept { return m_metadata; }
    [[nodiscard]] const storage::TorrentStorage& storage() const noexcept { return *m_storage; }

private:
    explicit LiveState(PausedState paused);

    mutable std::mutex m_mutex;
    std::optional<chunk_tracker::ChunkTracker> m_chunk_tracker;
    std::vector<std::size_t> m_file_priority_order;
    std::shared_ptr<const ManagedTorrentShared> m_shared;
    std::shared_ptr<const TorrentMetadata> m_metadata;
    std::unique_ptr<storage::TorrentStorage> m_storage;
};

}  // namespace swarmkeep::torrent_state::live
