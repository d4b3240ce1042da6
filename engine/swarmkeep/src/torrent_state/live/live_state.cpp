// The live torrent's hand-over with the paused state.
#include "swarmkeep/torrent_state/live/live_state.hpp"

#include <algorithm>

#include "swarmkeep/base/log.hpp"

namespace swarmkeep::torrent_state::live {

namespace {
constexpr std::string_view k_target = "swarmkeep::torrent_state::live";
}  // namespace

LiveState::LiveState(PausedState paused)
    : m_chunk_tracker(std::move(paused.chunk_tracker)),
      m_shared(std::move(paused.shared)),
      m_metadata(std::move(paused.metadata)),
      m_storage(std::move(paused.storage)) {}

std::shared_ptr<LiveState> LiveState::create(PausedState paused) {
    return std::shared_ptr<LiveState>(new LiveState(std::move(paused)));
}

base::Result<PausedState> LiveState::pause() {
    std::optional<chunk_tracker::ChunkTracker> tracker;
    {
        std::lock_guard lock(m_mutex);
        tracker.swap(m_chunk_tracker);
    }
    if (!tracker) {
        return base::fail("bug: pausing already paused torrent");
    }
    if (auto released = m_storage->release_write_access(std::nullopt); !released) {
        log::warn(k_target, "error releasing write access to the files: {}", released.error().chain());
    }
    auto storage = m_storage->take();
    if (!storage) {
        // The files stay with this state; put the tracker back so a later pause can
        // still hand everything over.
        std::lock_guard lock(m_mutex);
        m_chunk_tracker = std::move(tracker);
        return base::fail(std::move(storage.error()));
    }
    return PausedState{std::move(*tracker), m_shared, m_metadata, std::move(*storage), false};
}

swarmkeep::Result<void> LiveState::update_only_files(std::span<const std::size_t> only_files) {
    std::lock_guard lock(m_mutex);
    if (!m_chunk_tracker) {
        return std::unexpected(swarmkeep::Error(swarmkeep::Error::ChunkTrackerEmpty{}));
    }
    m_chunk_tracker->update_only_files(only_files, m_metadata->files());
    return {};
}

void LiveState::set_file_priority_order(std::span<const std::size_t> order) {
    const std::size_t count = m_metadata->files().size();
    std::vector<bool> placed(count, false);
    std::vector<std::size_t> result;
    result.reserve(count);
    for (const std::size_t index : order) {
        if (index < count && !placed[index]) {
            placed[index] = true;
            result.push_back(index);
        }
    }
    for (std::size_t index = 0; index < count; ++index) {
        if (!placed[index]) {
            result.push_back(index);
        }
    }
    std::lock_guard lock(m_mutex);
    m_file_priority_order = std::move(result);
}

std::vector<std::size_t> LiveState::file_priority_order() const {
    std::lock_guard lock(m_mutex);
    return m_file_priority_order;
}

}  // namespace swarmkeep::torrent_state::live
