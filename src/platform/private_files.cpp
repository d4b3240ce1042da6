// Owner-only folders and files through mkdir(2), lstat(2) and chmod(2).
#include "platform/private_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace platform {

using swarmkeep::base::Error;
using swarmkeep::base::fail;
using swarmkeep::base::Status;

namespace {

constexpr mode_t group_and_other = S_IRWXG | S_IRWXO;

Status narrow_mode(const std::filesystem::path& path, const struct stat& st) {
    if ((st.st_mode & group_and_other) == 0) {
        return {};
    }
    if (::chmod(path.c_str(), st.st_mode & 07700) != 0) {
        return fail(Error::last_system());
    }
    return {};
}

}  // namespace

Status create_private_folder(const std::filesystem::path& folder) {
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        std::error_code ec;
        std::filesystem::create_directories(folder.parent_path(), ec);
        if (ec) {
            return fail(Error::system(ec));
        }
    }
    if (::mkdir(folder.c_str(), S_IRWXU) == 0) {
        return {};
    }
    if (errno != EEXIST) {
        return fail(Error::last_system());
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        return fail(Error::last_system());
    }
    if (!S_ISDIR(st.st_mode)) {
        return fail(Error::system(ENOTDIR));
    }
    return narrow_mode(folder, st);
}

Status narrow_to_owner(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? Status{} : fail(Error::last_system());
    }
    if (S_ISLNK(st.st_mode)) {
        return {};
    }
    return narrow_mode(path, st);
}

Status narrow_tree(const std::filesystem::path& path) {
    Status first = narrow_to_owner(path);
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
        return first;
    }
    std::filesystem::recursive_directory_iterator it(path, std::filesystem::directory_options::skip_permission_denied,
                                                     ec);
    if (ec) {
        return first ? fail(Error::system(ec)) : first;
    }
    for (; it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) {
            if (first) {
                first = fail(Error::system(ec));
            }
            break;
        }
        if (auto narrowed = narrow_to_owner(it->path()); !narrowed && first) {
            first = std::move(narrowed);
        }
    }
    return first;
}

}  // namespace platform
