// Torrent options held once for all torrents that carry equal ones.
#include <algorithm>
#include <mutex>
#include <vector>

#include "torrent_shared.hpp"

namespace swarmkeep {

namespace {

struct HeldOptions {
    std::mutex lock;
    // A handful at most in practice: the session's defaults and the few sets that
    // torrents were given of their own.
    std::vector<std::weak_ptr<const TorrentOptions>> held;
    std::size_t sweep_at = 16;
};

// Past this many live sets a new one is held alone: each add looks through the
// table, which must not grow with the torrents should each carry its own limits.
constexpr std::size_t k_most_shared = 64;

HeldOptions& held_options() {
    // Never destroyed: options may be let go of during the process's exit.
    static auto* table = new HeldOptions;
    return *table;
}

}  // namespace

SharedTorrentOptions::SharedTorrentOptions() : SharedTorrentOptions(TorrentOptions{}) {}

SharedTorrentOptions::SharedTorrentOptions(TorrentOptions options) {
    auto& table = held_options();
    const std::lock_guard guard(table.lock);
    for (const auto& weak : table.held) {
        if (auto same = weak.lock(); same && *same == options) {
            m_options = std::move(same);
            return;
        }
    }
    m_options = std::make_shared<const TorrentOptions>(std::move(options));
    if (table.held.size() >= table.sweep_at) {
        std::erase_if(table.held, [](const auto& weak) { return weak.expired(); });
        table.sweep_at = std::min(std::max<std::size_t>(16, table.held.size() * 2), k_most_shared);
    }
    if (table.held.size() < k_most_shared) {
        table.held.push_back(m_options);
    }
}

}  // namespace swarmkeep
