/*
 * Builds trackers sets so that equal ones share one immutable copy: a text key made from the URLs
 * looks the set up in a process-wide table, while empty sets share one fixed instance and skip the
 * table.
 */
#include "shared_trackers.hpp"

#include "swarmkeep/runtime/interned.hpp"

namespace swarmkeep {

namespace {

swarmkeep::runtime::InternTable<std::set<std::string>>& held_sets() {
    // Never destroyed: a set may be let go of during the process's exit.
    static auto* table = new swarmkeep::runtime::InternTable<std::set<std::string>>;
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
    // Each URL is preceded by its length, so different sets cannot run together: "ab" and "c" give
    // "2:ab1:c", "a" and "bc" give "1:a2:bc". The set's sorted order gives equal sets equal keys.
    std::string key;
    for (const auto& url : urls) {
        key += std::to_string(url.size());
        key += ':';
        key += url;
    }
    m_urls = held_sets().get(key, [&urls] { return std::move(urls); });
}

}  // namespace swarmkeep
