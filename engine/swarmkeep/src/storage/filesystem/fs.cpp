// Data files of a torrent on the local file system.
#include "storage/filesystem/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "storage/filesystem/detail/open_below.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/base/quote.hpp"
#include "torrent_path.hpp"

namespace swarmkeep::storage::filesystem {

namespace {

// Does a torrent's file work below one output folder: opening, reading, writing, reserving,
// resizing, removing and syncing. init builds one record per listed file, in list order, so a file
// id is an index into m_files. Reads and writes look up the record and ask it for an Access, which
// opens or reopens the file when needed and keeps its descriptor from being taken until the call
// returns. Operations that need write access go through writeable, which puts the create check
// ahead of any creation. take moves the records into a new storage, leaving emptied ones here.
constexpr std::string_view k_target = "swarmkeep::storage::filesystem::fs";

using opened_file::OpenedFile;

// Whether the open folder holds any entry besides "." and "..".
base::Result<bool> has_entries(const FileHandle& folder) {
    // closedir also closes the descriptor that fdopendir was given, so it gets a duplicate and
    // `folder` keeps its own.
    const int fd = ::dup(folder.fd());
    if (fd < 0) {
        return base::fail(base::Error::last_system());
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        // Saved before close, which may set errno itself.
        const int err = errno;
        ::close(fd);
        return base::fail(base::Error::system(err));
    }
    bool any = false;
    // readdir returns null both at the end of the folder and on an error; only an errno cleared
    // beforehand tells the two apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            any = true;
            break;
        }
    }
    const int err = errno;
    ::closedir(dir);
    // One entry seen settles the answer, so an error counts only when nothing was found.
    if (!any && err != 0) {
        return base::fail(base::Error::system(err));
    }
    return any;
}

// The file, or a folder on its way, does not exist.
bool is_not_found(const base::Error& error) noexcept {
    // Only ENOENT counts. Other refusals, such as a denied permission, must reach the caller of
    // init as errors instead of passing for a file not downloaded yet.
    return error.kind() == base::ErrorKind::system && error.code() == ENOENT;
}

// Whether `folders` is `above` or lies below it (both relative to the output folder).
bool is_within(const std::filesystem::path& folders, const std::filesystem::path& above) {
    // Compares whole components: "a/b/c" and "a/b" itself are within "a/b", but "a/bc" is not. An
    // empty `above` contains every path, which is what init relies on when a top-level file shows
    // that the output folder itself is missing.
    auto it = folders.begin();
    for (const std::filesystem::path& part : above) {
        if (it == folders.end() || *it != part) {
            return false;
        }
        ++it;
    }
    return true;
}

}  // namespace

// Works on the native text because std::filesystem on Linux ends a component only at "/", while a
// "\" has to part names here as well. The first component refused decides the message.
base::Status check_torrent_path(const std::filesystem::path& relative) {
    const std::string& text = relative.native();
    const std::vector<PathComponent> parts = split_torrent_path(text);
    if (parts.empty()) {
        return base::fail("refusing to use torrent path " + swarmkeep::base::debug_quoted(text) +
                          ": the path is empty");
    }
    for (const PathComponent& part : parts) {
        if (!part.is_plain_name()) {
            return base::fail("refusing to use torrent path " + swarmkeep::base::debug_quoted(text) + ": " +
                              part.debug() + " is not a plain name");
        }
    }
    return {};
}

// Starts without records: every file id is refused until init has run.
FilesystemStorage::FilesystemStorage(SharedPath output_folder, std::shared_ptr<FilePool> pool, CreateCheck create_check)
    : m_output_folder(std::move(output_folder)), m_pool(std::move(pool)), m_create_check(std::move(create_check)) {}

// For take: the records arrive ready, in file id order, so the new storage needs no init.
FilesystemStorage::FilesystemStorage(SharedPath output_folder, std::shared_ptr<FilePool> pool, CreateCheck create_check,
                                     std::vector<std::unique_ptr<OpenedFile>> files)
    : m_output_folder(std::move(output_folder)),
      m_pool(std::move(pool)),
      m_create_check(std::move(create_check)),
      m_files(std::move(files)) {}

// The pointer stays owned by m_files, so it holds only until init replaces the records or the
// storage goes.
base::Result<OpenedFile*> FilesystemStorage::file(std::size_t file_id) const {
    if (file_id >= m_files.size()) {
        return base::fail("no such file");
    }
    return m_files[file_id].get();
}

// Absent means that the record has no descriptor and was not closed by the pool, so reopening a
// file the pool closed does not ask the check. A refusal returns before ensure_writeable can
// create the file or its folders. Without a check, creation goes ahead unasked.
base::Result<OpenedFile::Access> FilesystemStorage::writeable(OpenedFile& file) const {
    // Asked again at each creation: what the path leads to may have changed
    // since the add looked (a link put in place of a folder).
    if (m_create_check && file.is_absent()) {
        if (auto allowed = m_create_check(file.path()); !allowed) {
            return std::unexpected(std::move(allowed.error()));
        }
    }
    return file.ensure_writeable();
}

// The records are collected in a local vector and put in place only at the end, so a failure at
// any file leaves m_files as it was.
base::Status FilesystemStorage::init(std::span<const FileInfo> files, bool allow_overwrite) {
    std::vector<std::unique_ptr<OpenedFile>> opened;
    opened.reserve(files.size());
    // A folder found missing holds none of the files below it, so they are not
    // looked for one by one: a new download of thousands of files would otherwise
    // pay a failed open for each before its first byte. The folder a file was last
    // found missing in while the folder itself was there is not asked about again.
    std::optional<std::filesystem::path> missing;
    std::optional<std::filesystem::path> present;
    for (const FileInfo& f : files) {
        if (auto ok = check_torrent_path(f.relative_filename); !ok) {
            return ok;
        }
        // A padding entry still gets a record, one without a path, so that the ids of the files
        // after it keep matching the torrent's list.
        if (f.padding()) {
            opened.push_back(std::make_unique<OpenedFile>());
            continue;
        }
        // Nothing is created here: a file appears when it is first written or given
        // its length, so the files the user skipped stay off the disk.
        const std::filesystem::path full = output_folder() / f.relative_filename;
        const std::filesystem::path folders = f.relative_filename.parent_path();
        // With folder "a" missing, "a/b/1" fails to open and sets `missing` to "a/b"; "a/b/2" then
        // gets its record without a system call. "a/c/3" is not within "a/b", so it is tried on
        // its own.
        if (missing && is_within(folders, *missing)) {
            opened.push_back(std::make_unique<OpenedFile>(output_folder(), f.relative_filename, m_pool));
            continue;
        }
        // Passes no record to spare, as this file has none yet, and false so that no folders are
        // created. The pool must be set, since it is dereferenced here.
        auto handle = opened_file::open_with_room(*m_pool, nullptr, output_folder(), f.relative_filename,
                                                  detail::OpenMode::read_write, false);
        if (!handle && is_not_found(handle.error())) {
            // An unset `present` equals no path, so the first missing file always asks. If the
            // parent opens, only the file is missing and its siblings are still tried one by one.
            // If the parent fails for another reason, neither memory changes and the file still
            // gets a record.
            if (folders != present) {
                auto parent = detail::open_parent_below(output_folder(), f.relative_filename);
                if (parent) {
                    present = folders;
                } else if (is_not_found(parent.error())) {
                    missing = folders;
                }
            }
            opened.push_back(std::make_unique<OpenedFile>(output_folder(), f.relative_filename, m_pool));
            continue;
        }
        if (!allow_overwrite) {
            // Reached when the file opened or failed with something other than ENOENT. A file that
            // opened is the obstacle itself and is reported as EEXIST; a failed open keeps its own
            // error.
            base::Error cause = handle ? base::Error::system(EEXIST) : std::move(handle.error());
            return base::fail(std::move(cause).context("error creating a new file (because allow_overwrite = false) " +
                                                       base::debug_quoted_path(full)));
        }
        if (!handle) {
            return base::fail(std::move(handle.error())
                                  .context("error opening " + base::debug_quoted_path(full) + " in read/write mode"));
        }
        // The constructor reports the descriptor to the pool, which may close older idle files to
        // stay within its limit. A torrent with more files than that ends init with some already
        // closed, to be reopened on use.
        opened.push_back(
            std::make_unique<OpenedFile>(std::move(*handle), output_folder(), f.relative_filename, true, m_pool));
    }
    m_files = std::move(opened);
    return {};
}

base::Status FilesystemStorage::pread_exact(std::size_t file_id, std::uint64_t offset,
                                            std::span<std::byte> buffer) const {
    // The one-element view points at the parameter, which outlives the call.
    return pread_exact_vectored(file_id, offset, std::span(&buffer, 1));
}

base::Status FilesystemStorage::pread_exact_vectored(std::size_t file_id, std::uint64_t offset,
                                                     std::span<const std::span<std::byte>> buffers) const {
    auto f = file(file_id);
    if (!f) {
        return std::unexpected(std::move(f.error()));
    }
    // Reopens a file the pool closed, but never creates a missing one. The Access lives until the
    // return, so the pool cannot close the descriptor in the middle of the read.
    auto access = (*f)->read_access();
    if (!access) {
        return std::unexpected(std::move(access.error()));
    }
    return read_exact_vectored_at(access->file(), offset, buffers);
}

base::Status FilesystemStorage::pwrite_all(std::size_t file_id, std::uint64_t offset,
                                           std::span<const std::byte> bytes) const {
    auto f = file(file_id);
    if (!f) {
        return std::unexpected(std::move(f.error()));
    }
    auto access = writeable(**f);
    if (!access) {
        return std::unexpected(std::move(access.error()));
    }
    // Lets one of these writes at a time into the file; reads do not take this lock. Declared
    // after `access`, it is released first, while the descriptor is still held.
    const std::lock_guard turn((*f)->write_turn());
    return write_all_at(access->file(), offset, bytes);
}

base::Result<std::size_t> FilesystemStorage::pwrite_all_vectored(std::size_t file_id, std::uint64_t offset,
                                                                 std::span<const std::byte> first,
                                                                 std::span<const std::byte> second) const {
    auto f = file(file_id);
    if (!f) {
        return std::unexpected(std::move(f.error()));
    }
    auto access = writeable(**f);
    if (!access) {
        return std::unexpected(std::move(access.error()));
    }
    const std::lock_guard turn((*f)->write_turn());
    // Two non-empty parts are joined in a 16384-byte buffer to go out as one write: 10000 and 6384
    // bytes fit, 10000 and 6385 fail with "buf too small". If one part is empty, the other is
    // written directly, whatever its size.
    return opened_file::write_all_vectored_at(access->file(), offset, first, second);
}

void FilesystemStorage::reserve_space(std::size_t file_id, std::uint64_t offset, std::uint64_t length) const {
    // fallocate refuses a length of zero, so that case never reaches it.
    if (length == 0 || m_no_reserve.load(std::memory_order_relaxed) ||
        offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - length) {
        return;
    }
    auto f = file(file_id);
    if (!f) {
        return;
    }
    // A reservation creates a missing file just as a write would, and asks the same create check.
    auto access = writeable(**f);
    if (!access) {
        return;
    }
    // Space reserved past the end does not show in st_size, so ensure_file_length and trim_file_to
    // still compare against the file's real length.
    while (::fallocate(access->file().fd(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                       static_cast<off_t>(length)) != 0) {
        if (errno == EINTR) {
            continue;
        }
        // One such refusal ends reserving for all files of this storage. Other errors, a full disk
        // among them, leave the flag alone and the next call tries again. Relaxed order is enough:
        // the flag guards no other data, and a thread that misses it only makes one more refused
        // call.
        if (errno == EOPNOTSUPP || errno == ENOSYS) {
            m_no_reserve.store(true, std::memory_order_relaxed);
        }
        // A full disk or any other refusal shows on the write itself.
        log::debug(k_target, "not reserving {} bytes at {} of {}: {}", length, offset,
                   base::debug_quoted_path((*f)->path()), std::strerror(errno));
        return;
    }
}

base::Status FilesystemStorage::remove_file(const std::filesystem::path& relative) const {
    if (auto ok = check_torrent_path(relative); !ok) {
        return ok;
    }
    auto parent = detail::open_parent_below(output_folder(), relative);
    if (!parent) {
        return std::unexpected(std::move(parent.error()));
    }
    // The name is removed inside the parent folder just opened, so if it is a symbolic link, the
    // link goes and its target stays. With flags 0 a directory is refused. The file's record is
    // not touched: a descriptor it still holds keeps working on the unlinked file.
    if (::unlinkat(parent->fd(), relative.filename().c_str(), 0) != 0) {
        return base::fail(base::Error::last_system());
    }
    return {};
}

base::Status FilesystemStorage::remove_directory_if_empty(const std::filesystem::path& relative) const {
    // The empty path names the output folder itself, which deleting a torrent removes
    // when nothing is left in it; the folder is the user's and may be a link.
    const bool own_folder = relative.empty();
    if (!own_folder) {
        if (auto ok = check_torrent_path(relative); !ok) {
            return ok;
        }
    }
    const std::filesystem::path full = own_folder ? output_folder() : output_folder() / relative;
    // For the output folder an empty handle stands for success, so that `!parent` below means a
    // failed open and nothing else; its descriptor is never used.
    auto parent =
        own_folder ? base::Result<FileHandle>(FileHandle()) : detail::open_parent_below(output_folder(), relative);
    const int fd = !parent      ? -1
                   : own_folder ? ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                : ::openat(parent->fd(), relative.filename().c_str(),
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Covers every failure to open, a missing parent or folder included; the message is the same
    // for all of them.
    if (fd < 0) {
        return base::fail("cannot remove dir: " + base::debug_quoted_path(full) + " is not a directory");
    }
    const FileHandle folder(fd);
    auto any = has_entries(folder);
    if (!any) {
        return std::unexpected(std::move(any.error()));
    }
    // A folder with entries is no error: success here does not mean that the folder is gone.
    if (*any) {
        log::warn(k_target, "did not remove {} as it was not empty", base::debug_quoted_path(full));
        return {};
    }
    // The system itself refuses to remove a folder that is not empty, so an entry added since the
    // look above makes this fail and is not lost.
    const int removed =
        own_folder ? ::rmdir(full.c_str()) : ::unlinkat(parent->fd(), relative.filename().c_str(), AT_REMOVEDIR);
    if (removed != 0) {
        return base::fail(base::Error::last_system().context("error removing " + base::debug_quoted_path(full)));
    }
    return {};
}

// Returns the length the file has afterwards. With 500 bytes held, asking for 300 returns 500 and
// changes nothing; asking for 800 extends the file with zeros and returns 800. A missing file is
// created even for length 0.
base::Result<std::uint64_t> FilesystemStorage::ensure_file_length(std::size_t file_id, std::uint64_t length) const {
    auto f = file(file_id);
    if (!f) {
        return std::unexpected(std::move(f.error()));
    }
    auto access = writeable(**f);
    if (!access) {
        return std::unexpected(std::move(access.error()));
    }
    struct stat st {};
    if (::fstat(access->file().fd(), &st) != 0) {
        return base::fail(base::Error::last_system());
    }
    const auto held = static_cast<std::uint64_t>(st.st_size);
    if (held >= length) {
        return held;
    }
    // Must come before the cast below, where a larger value would turn negative.
    if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return base::fail(base::Error::system(EFBIG));
    }
    // Only ever grows: writes of the torrent running meanwhile stay within its length.
    while (::ftruncate(access->file().fd(), static_cast<off_t>(length)) != 0) {
        if (errno != EINTR) {
            return base::fail(base::Error::last_system());
        }
    }
    return length;
}

// Returns true only when the file was cut.
base::Result<bool> FilesystemStorage::trim_file_to(std::size_t file_id, std::uint64_t length) const {
    auto f = file(file_id);
    if (!f) {
        return std::unexpected(std::move(f.error()));
    }
    // A file the pool closed is looked at by its path first: a completed file is
    // almost never longer than the torrent's, and reopening it only to learn its
    // size costs an open and a close. Only its size is read there; a cut still
    // goes through the open below.
    if (!(*f)->is_open()) {
        struct stat named {};
        const std::filesystem::path path = (*f)->path();
        // Only a regular file within the length is settled here. A failed look, a link in the last
        // place or a longer file goes on to the open below, which reports any error.
        if (!path.empty() && ::fstatat(AT_FDCWD, path.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(named.st_mode) && static_cast<std::uint64_t>(named.st_size) <= length) {
            return false;
        }
    }
    auto access = writeable(**f);
    if (!access) {
        return std::unexpected(std::move(access.error()));
    }
    struct stat st {};
    if (::fstat(access->file().fd(), &st) != 0) {
        return base::fail(base::Error::last_system());
    }
    // Asked of the open descriptor, since the look by path may have been skipped or be out of
    // date. Past this test `length` is below st_size, so the cast to off_t cannot overflow.
    if (static_cast<std::uint64_t>(st.st_size) <= length) {
        return false;
    }
    while (::ftruncate(access->file().fd(), static_cast<off_t>(length)) != 0) {
        if (errno != EINTR) {
            return base::fail(base::Error::last_system());
        }
    }
    return true;
}

// Each record is moved under its exclusive lock, so this waits for reads and writes under way. The
// emptied records stay in m_files: their ids still resolve, but reading or writing through them
// fails because they have no path.
base::Result<std::unique_ptr<TorrentStorage>> FilesystemStorage::take() {
    return std::unique_ptr<TorrentStorage>(
        new FilesystemStorage(m_output_folder, m_pool, m_create_check, opened_file::take_over(m_files)));
}

// Nothing is flushed per piece; durability comes from sync_data and sync_files.
base::Status FilesystemStorage::on_piece_completed(std::uint32_t) const { return {}; }

base::Status FilesystemStorage::sync_data() const {
    // Stops at the first failure. That file's mark is put back by its own sync and the later files
    // keep theirs, so calling again picks up what is left.
    for (const auto& f : m_files) {
        if (auto synced = f->sync(); !synced) {
            return base::fail(
                base::Error(fmt::format("error syncing {}", f->path().string()), std::move(synced.error())));
        }
    }
    return {};
}

base::Status FilesystemStorage::sync_files(std::span<const std::size_t> file_ids) const {
    // Counts the ids given, not the files with work to sync; sync_file_system counts those itself
    // and may still go one by one.
    if (file_ids.size() >= k_sync_file_system_from) {
        auto synced = sync_file_system(file_ids);
        if (!synced) {
            return std::unexpected(std::move(synced.error()));
        }
        // False comes back before any pending mark was taken, so the loop below finds all the work
        // still there.
        if (*synced) {
            return {};
        }
    }
    for (const std::size_t id : file_ids) {
        auto f = file(id);
        if (!f) {
            return std::unexpected(std::move(f.error()));
        }
        if (auto synced = (*f)->sync(); !synced) {
            return base::fail(
                base::Error(fmt::format("error syncing {}", (*f)->path().string()), std::move(synced.error())));
        }
    }
    return {};
}

base::Result<bool> FilesystemStorage::sync_file_system(std::span<const std::size_t> file_ids) const {
    const int fd = ::open(output_folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // Any descriptor on a file system serves syncfs, and its device number tells which of the
    // files that call would cover.
    const FileHandle folder(fd);
    struct stat st {};
    if (::fstat(folder.fd(), &st) != 0) {
        return false;
    }
    std::vector<OpenedFile*> taken;
    // Also takes records whose device could not be told: they hold 0, which does not match the
    // folder's.
    std::vector<OpenedFile*> elsewhere;
    // take_pending_sync clears a record's mark. Each way out that has not synced the file must set
    // it again, or a later sync could skip writes that are not on disk.
    const auto give_back = [](const std::vector<OpenedFile*>& files) {
        for (OpenedFile* f : files) {
            f->give_back_pending_sync();
        }
    };
    for (const std::size_t id : file_ids) {
        auto f = file(id);
        if (!f) {
            give_back(taken);
            give_back(elsewhere);
            return std::unexpected(std::move(f.error()));
        }
        // Taken before syncfs, not cleared after it: if the pool closes a file meanwhile, it sets
        // the mark anew, and clearing late would lose that.
        const auto pending = (*f)->take_pending_sync();
        if (!pending.pending) {
            continue;
        }
        // A file on another file system (a mount below the output folder) is
        // synced on its own.
        (pending.device == static_cast<std::uint64_t>(st.st_dev) ? taken : elsewhere).push_back(*f);
    }
    // syncfs flushes the whole file system, other programs' data included, so it has to replace
    // enough single syncs. Of 40 ids with 33 pending here, one call covers the 33; with only 20
    // pending, those join `elsewhere` and are synced singly.
    const bool worth_it = taken.size() >= k_sync_file_system_from;
    if (worth_it && ::syncfs(folder.fd()) != 0) {
        // Kept before give_back and the formatting, which may change errno.
        const int err = errno;
        give_back(taken);
        give_back(elsewhere);
        return base::fail(base::Error(fmt::format("error syncing the files below {}", output_folder().string()),
                                      base::Error::system(err)));
    }
    if (!worth_it) {
        elsewhere.insert(elsewhere.end(), taken.begin(), taken.end());
    }
    // Each one's own sync takes its pending work again; a failure leaves the rest pending.
    give_back(elsewhere);
    for (OpenedFile* f : elsewhere) {
        if (auto synced = f->sync(); !synced) {
            return base::fail(
                base::Error(fmt::format("error syncing {}", f->path().string()), std::move(synced.error())));
        }
    }
    // Everything listed is synced, so sync_files must not go on to its own loop.
    return true;
}

void FilesystemStorage::close_idle_files() const {
    if (!m_pool) {
        return;
    }
    // A file in use is passed over without an error. One that is closed remembers its mode and is
    // reopened by its next read or write.
    for (const auto& f : m_files) {
        (void)m_pool->close_if_idle(f.get());
    }
}

base::Status FilesystemStorage::release_write_access(std::optional<std::size_t> file_id) const {
    if (file_id) {
        auto f = file(*file_id);
        if (!f) {
            return std::unexpected(std::move(f.error()));
        }
        return (*f)->reopen_read_only();
    }
    // Goes on after a failure so that one file does not keep the others writeable. The last error
    // is returned: if files 1 and 3 fail, the caller sees that of 3.
    base::Status last;
    for (const auto& f : m_files) {
        if (auto ok = f->reopen_read_only(); !ok) {
            last = std::move(ok);
        }
    }
    return last;
}

// Without a check, the storages made here create files unasked.
FilesystemStorageFactory::FilesystemStorageFactory(std::shared_ptr<FilePool> pool) : m_pool(std::move(pool)) {}

FilesystemStorageFactory::FilesystemStorageFactory(std::shared_ptr<FilePool> pool, CreateCheck create_check,
                                                   std::filesystem::path checked_folder)
    : m_pool(std::move(pool)), m_create_check(std::move(create_check)), m_checked_folder(std::move(checked_folder)) {}

// The folders are compared as spelled, without a look at the disk, so the check applies only when
// `output_folder` is written the same way as the checked one.
base::Result<std::unique_ptr<TorrentStorage>> FilesystemStorageFactory::create(
    const std::filesystem::path& output_folder) const {
    // A move to a folder of the user's choosing is the user's, links and all.
    CreateCheck check = m_create_check && output_folder == m_checked_folder ? m_create_check : CreateCheck();
    // The storage has no records yet; the caller runs init before using any file id.
    return std::unique_ptr<TorrentStorage>(new FilesystemStorage(output_folder, m_pool, std::move(check)));
}

std::unique_ptr<StorageFactory> FilesystemStorageFactory::clone() const {
    // The clone shares the pool, so files opened through either factory's storages count against
    // one limit.
    return std::make_unique<FilesystemStorageFactory>(m_pool, m_create_check, m_checked_folder);
}

}  // namespace swarmkeep::storage::filesystem
