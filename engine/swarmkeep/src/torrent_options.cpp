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
    table.held.push_back(m_options);
    if (table.held.size() >= table.sweep_at) {
        std::erase_if(table.held, [](const auto& weak) { return weak.expired(); });
        table.sweep_at = std::max<std::size_t>(16, table.held.size() * 2);
    }
}

}  // namespace swarmkeep
