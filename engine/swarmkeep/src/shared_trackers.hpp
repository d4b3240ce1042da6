// A torrent's set of tracker URLs, held once for every torrent with the same set:
// a collection from one tracker names the same announce URL thousands of times.
#pragma once

#include <memory>
#include <set>
#include <string>

namespace swarmkeep {

class SharedTrackers {
public:
    // No tracker.
    SharedTrackers();
    // The one held copy of an equal set, made when none is held.
    explicit SharedTrackers(std::set<std::string> urls);

    [[nodiscard]] const std::set<std::string>& get() const noexcept { return *m_urls; }

private:
    std::shared_ptr<const std::set<std::string>> m_urls;
};

}  // namespace swarmkeep
