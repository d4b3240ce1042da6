#include "shared_trackers.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace swarmkeep {

namespace {

struct HeldSets {
    std::mutex lock;
    // By every URL with its length ahead of it, which no two different sets share.
    std::unordered_map<std::string, std::weak_ptr<const std::set<std::string>>> sets;
    // The table is swept of sets no one holds when it has grown to this.
    std::size_t sweep_at = 64;
};

HeldSets& held_sets() {
    // Never destroyed: a set may be let go of during the process's exit.
    static auto* table = new HeldSets;
    return *table;
}

const std::shared_ptr<const std::set<std::string>>& no_trackers() {
    static const auto* none =
        new std::shared_ptr<const std::set<std::string>>(std::make_shared<const std::set<std::string>>());
    return *none;
}

}  // namespace

SharedTrackers::SharedTrackers() : m_urls(no_trackers()) {}

SharedTrackers::SharedTrackers(std::set<std::string> urls) {
    if (urls.empty()) {
        m_urls = no_trackers();
        return;
    }
    std::string key;
    for (const auto& url : urls) {
        key += std::to_string(url.size());
        key += ':';
        key += url;
    }
    auto& table = held_sets();
    const std::lock_guard guard(table.lock);
    auto& slot = table.sets[key];
    m_urls = slot.lock();
    if (m_urls) {
        return;
    }
    m_urls = std::make_shared<const std::set<std::string>>(std::move(urls));
    slot = m_urls;
    if (table.sets.size() >= table.sweep_at) {
        std::erase_if(table.sets, [](const auto& entry) { return entry.second.expired(); });
        table.sweep_at = std::max<std::size_t>(64, table.sets.size() * 2);
    }
}

}  // namespace swarmkeep
