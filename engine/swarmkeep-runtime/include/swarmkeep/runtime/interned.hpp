// Equal values that many records name (a folder, a tracker set, a URL), held once:
// a table of weak holds by a text key. A value lives as long as someone holds it;
// the table is swept of values no one holds whenever it has doubled since the last
// sweep, so that values that come and go cost linear time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace swarmkeep::runtime {

template <class Value>
class InternTable {
public:
    // The one held value of `key`, made by `make()` when none is held.
    template <class Make>
    [[nodiscard]] std::shared_ptr<const Value> get(std::string_view key, Make&& make) {
        const std::lock_guard guard(m_lock);
        auto it = m_held.find(key);
        if (it != m_held.end()) {
            if (auto kept = it->second.lock()) {
                return kept;
            }
        } else {
            if (m_held.size() >= m_sweep_at) {
                std::erase_if(m_held, [](const auto& entry) { return entry.second.expired(); });
                m_sweep_at = std::max<std::size_t>(64, m_held.size() * 2);
            }
            it = m_held.emplace(std::string(key), std::weak_ptr<const Value>()).first;
        }
        auto made = std::make_shared<const Value>(std::forward<Make>(make)());
        it->second = made;
        return made;
    }

private:
    std::mutex m_lock;
    std::map<std::string, std::weak_ptr<const Value>, std::less<>> m_held;
    std::size_t m_sweep_at = 64;
};

}  // namespace swarmkeep::runtime
