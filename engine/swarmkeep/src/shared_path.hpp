// A folder that many torrents name, held once. A std::filesystem::path keeps each
// of its parts as a path of its own, a few hundred bytes for every copy, and a
// large collection mostly saves into a handful of folders.
#pragma once

#include <concepts>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace swarmkeep {

class SharedPath {
public:
    // The empty path.
    SharedPath();
    // The one held copy of an equal path, made when none is held.
    SharedPath(const std::filesystem::path& path);  // NOLINT(google-explicit-constructor): stands in for a path
    // From whatever a path is made of (text, a string).
    template <class Source>
    requires(!std::same_as<std::remove_cvref_t<Source>, SharedPath> &&
             !std::same_as<std::remove_cvref_t<Source>, std::filesystem::path> &&
             std::constructible_from<std::filesystem::path, Source>)
        SharedPath(Source&& source)  // NOLINT(google-explicit-constructor)
        : SharedPath(std::filesystem::path(std::forward<Source>(source))) {}

    [[nodiscard]] const std::filesystem::path& get() const noexcept { return *m_path; }
    operator const std::filesystem::path&() const noexcept { return *m_path; }  // NOLINT(google-explicit-constructor)
    [[nodiscard]] const std::string& native() const noexcept { return m_path->native(); }
    [[nodiscard]] std::string string() const { return m_path->string(); }
    [[nodiscard]] bool empty() const noexcept { return m_path->empty(); }

    friend bool operator==(const SharedPath& a, const std::filesystem::path& b) noexcept { return *a.m_path == b; }

private:
    std::shared_ptr<const std::filesystem::path> m_path;
};

}  // namespace swarmkeep
