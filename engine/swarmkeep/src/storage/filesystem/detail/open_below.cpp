// Component-by-component opening with O_NOFOLLOW.
#include "storage/filesystem/detail/open_below.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>
#include <system_error>

#include "swarmkeep/base/quote.hpp"

namespace swarmkeep::storage::filesystem::detail {

namespace {

// A link met on the way is named as such: the system reports it as ELOOP or, for a
// link opened as a folder, as ENOTDIR.
base::Error os_error(int err, const std::filesystem::path& where) {
    struct stat st {};
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(where.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return base::Error("not following the symbolic link " + base::debug_quoted_path(where),
                           base::Error::system(err));
    }
    return base::Error::system(err);
}

base::Result<FileHandle> open_root(const std::filesystem::path& root, bool create) {
    if (create) {
        std::error_code ec;
        std::filesystem::create_directories(root, ec);
        if (ec) {
            return base::fail(base::Error::system(ec));
        }
    }
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return base::fail(base::Error::last_system());
    }
    return FileHandle(fd);
}

// Walks the folders of `folders` from the root, creating missing ones on request.
base::Result<FileHandle> walk(const std::filesystem::path& root, const std::filesystem::path& folders, bool create) {
    auto dir = open_root(root, create);
    if (!dir) {
        return dir;
    }
    std::filesystem::path reached = root;
    for (const std::filesystem::path& part : folders) {
        reached /= part;
        int fd = ::openat(dir->fd(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(dir->fd(), part.c_str(), 0777) != 0 && errno != EEXIST) {
                return base::fail(os_error(errno, reached));
            }
            fd = ::openat(dir->fd(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            return base::fail(os_error(errno, reached));
        }
        *dir = FileHandle(fd);
    }
    return dir;
}

int flags_of(OpenMode mode) {
    switch (mode) {
    case OpenMode::read_only:
        return O_RDONLY;
    case OpenMode::read_write:
        return O_RDWR;
    case OpenMode::read_write_create:
        return O_RDWR | O_CREAT;
    case OpenMode::create_new:
        return O_WRONLY | O_CREAT | O_EXCL;
    }
    return O_RDONLY;
}

}  // namespace

base::Result<FileHandle> open_below(const std::filesystem::path& root, const std::filesystem::path& relative,
                                    OpenMode mode, bool create_folders) {
    if (!relative.has_filename()) {
        return base::fail("empty torrent path");
    }
    auto dir = walk(root, relative.parent_path(), create_folders);
    if (!dir) {
        return dir;
    }
    // O_NONBLOCK: a FIFO planted under the name must not hang the open (it is refused
    // below); it changes nothing for regular files.
    const int fd =
        ::openat(dir->fd(), relative.filename().c_str(), flags_of(mode) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        return base::fail(os_error(errno, root / relative));
    }
    FileHandle file(fd);
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) {
        return base::fail(base::Error::last_system());
    }
    if (!S_ISREG(st.st_mode)) {
        return base::fail(base::debug_quoted_path(root / relative) + " is not a regular file");
    }
    return file;
}

base::Result<FileHandle> open_parent_below(const std::filesystem::path& root, const std::filesystem::path& relative) {
    return walk(root, relative.parent_path(), false);
}

}  // namespace swarmkeep::storage::filesystem::detail
