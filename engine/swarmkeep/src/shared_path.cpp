#include "shared_path.hpp"

#include "swarmkeep/runtime/interned.hpp"

namespace swarmkeep {

namespace {

swarmkeep::runtime::InternTable<std::filesystem::path>& held() {
    // Never destroyed: a path may be let go of during the process's exit.
    static auto* table = new swarmkeep::runtime::InternTable<std::filesystem::path>;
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
    m_path = held().get(path.native(), [&path] { return path; });
}

}  // namespace swarmkeep
