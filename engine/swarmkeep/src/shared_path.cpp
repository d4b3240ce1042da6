#include "shared_path.hpp"

#include <mutex>
#include <unordered_map>

namespace swarmkeep {

namespace {

struct Held {
    std::mutex lock;
    std::unordered_map<std::string, std::weak_ptr<const std::filesystem::path>> paths;
    // The table is swept of paths no one holds when it has grown to this.
    std::size_t sweep_at = 64;
};

Held& held() {
    // Never destroyed: a path may be let go of during the process's exit.
    static auto* table = new Held;
    return *table;
}

const std::shared_ptr<const std::filesystem::path>& empty_path() {
    static const auto* path =
        new std::shared_ptr<const std::filesystem::path>(std::make_shared<const std::filesystem::path>());
    return *path;
}

}  // namespace

SharedPath::SharedPath() : m_path(empty_path()) {}

SharedPath::SharedPath(const std::filesystem::path& path) {
    if (path.empty()) {
        m_path = empty_path();
        return;
    }
    auto& table = held();
    const std::lock_guard guard(table.lock);
    auto& slot = table.paths[path.native()];
    m_path = slot.lock();
    if (m_path) {
        return;
    }
    m_path = std::make_shared<const std::filesystem::path>(path);
    slot = m_path;
    if (table.paths.size() >= table.sweep_at) {
        std::erase_if(table.paths, [](const auto& entry) { return entry.second.expired(); });
        table.sweep_at = std::max<std::size_t>(64, table.paths.size() * 2);
    }
}

}  // namespace swarmkeep
