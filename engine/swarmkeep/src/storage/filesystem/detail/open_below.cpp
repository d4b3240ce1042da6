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

// Opens the file `name` in the open folder, refusing anything but a regular file.
// The device it lies on goes to `device` when given, from the same look.
base::Result<FileHandle> open_in(const FileHandle& folder, const std::filesystem::path& root,
                                 const std::filesystem::path& relative, OpenMode mode, std::uint64_t* device) {
    // O_NONBLOCK: a FIFO planted under the name must not hang the open (it is refused
    // below); it changes nothing for regular files.
    const int fd =
        ::openat(folder.fd(), relative.filename().c_str(), flags_of(mode) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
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
    if (device != nullptr) {
        *device = static_cast<std::uint64_t>(st.st_dev);
    }
    return file;
}

}  // namespace

namespace {

// The open folder no longer has a name (or cannot be asked).
bool is_removed(const FileHandle& folder) noexcept {
    struct stat st {};
    return ::fstat(folder.fd(), &st) != 0 || st.st_nlink == 0;
}

// Same spelling: the paths compared here are all made the same way, and a path
// spelt otherwise only misses the cache.
bool same(const std::filesystem::path& a, const std::filesystem::path& b) noexcept { return a.native() == b.native(); }

}  // namespace

std::shared_ptr<const FileHandle> FolderCache::find(const std::filesystem::path& root,
                                                    const std::filesystem::path& folders) {
    std::shared_ptr<const FileHandle> found;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    {
        const std::lock_guard lock(m_mutex);
        std::erase_if(m_entries, [](const Entry& e) { return e.handle.expired(); });
        for (const Entry& e : m_entries) {
            if (same(e.folders, folders) && same(e.root, root)) {
                found = e.handle.lock();
                device = e.device;
                inode = e.inode;
                break;
            }
        }
    }
    if (!found) {
        return nullptr;
    }
    // Still the folder that path names: not moved away or replaced. The held
    // folder's identity was taken when it was kept (it cannot change while the
    // folder is held); one removed since fails the open made in it, and open_below
    // looks again then.
    struct stat named {};
    if (
        // The root alone is the user's and may be a link.
        ::fstatat(AT_FDCWD, (root / folders).c_str(), &named, folders.empty() ? 0 : AT_SYMLINK_NOFOLLOW) != 0 ||
        static_cast<std::uint64_t>(named.st_dev) != device || static_cast<std::uint64_t>(named.st_ino) != inode) {
        drop(root, folders);
        return nullptr;
    }
    return found;
}

void FolderCache::keep(const std::filesystem::path& root, const std::filesystem::path& folders,
                       const std::shared_ptr<const FileHandle>& folder) {
    struct stat held {};
    if (::fstat(folder->fd(), &held) != 0) {
        return;
    }
    const std::lock_guard lock(m_mutex);
    std::erase_if(m_entries, [&](const Entry& e) {
        return e.handle.expired() || (same(e.folders, folders) && same(e.root, root));
    });
    if (m_entries.size() >= k_entries) {
        m_entries.pop_back();
    }
    m_entries.insert(m_entries.begin(), Entry{root, folders, folder, static_cast<std::uint64_t>(held.st_dev),
                                              static_cast<std::uint64_t>(held.st_ino)});
}

void FolderCache::drop(const std::filesystem::path& root, const std::filesystem::path& folders) {
    const std::lock_guard lock(m_mutex);
    std::erase_if(m_entries, [&](const Entry& e) { return same(e.folders, folders) && same(e.root, root); });
}

base::Result<FileHandle> open_below(const std::filesystem::path& root, const std::filesystem::path& relative,
                                    OpenMode mode, bool create_folders, FolderCache* cache,
                                    std::shared_ptr<const FileHandle>* folder, std::uint64_t* device) {
    if (!relative.has_filename()) {
        return base::fail("empty torrent path");
    }
    const std::filesystem::path folders = relative.parent_path();
    if (cache != nullptr) {
        if (auto held = cache->find(root, folders)) {
            auto opened = open_in(*held, root, relative, mode, device);
            if (opened && folder != nullptr) {
                *folder = std::move(held);
            }
            // Nothing opens in a removed folder: one that went since the look is
            // walked to afresh, so that the file lands where the path leads now.
            if (opened || !is_removed(*held)) {
                return opened;
            }
            cache->drop(root, folders);
        }
    }
    auto dir = walk(root, folders, create_folders);
    if (!dir) {
        return dir;
    }
    if (cache == nullptr || folder == nullptr) {
        return open_in(*dir, root, relative, mode, device);
    }
    auto walked = std::make_shared<const FileHandle>(std::move(*dir));
    auto opened = open_in(*walked, root, relative, mode, device);
    if (opened) {
        cache->keep(root, folders, walked);
        *folder = std::move(walked);
    }
    return opened;
}

base::Result<FileHandle> open_parent_below(const std::filesystem::path& root, const std::filesystem::path& relative) {
    return walk(root, relative.parent_path(), false);
}

}  // namespace swarmkeep::storage::filesystem::detail
