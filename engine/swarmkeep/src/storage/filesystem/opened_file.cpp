// Reopening data files on demand, and the two positional writes of this module.
#include "storage/filesystem/opened_file.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "error.hpp"
#include "storage/filesystem/detail/open_below.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/base/quote.hpp"

namespace swarmkeep::storage::filesystem::opened_file {

namespace {

constexpr std::string_view k_target = "swarmkeep::storage::filesystem::opened_file";
constexpr std::size_t k_join_buffer = 16384;

base::Error file_is_none() { return swarmkeep::Error(swarmkeep::Error::FsFileIsNone{}).to_base(); }

// Files here are sparse as the file system makes them: nothing needs asking for.
bool mark_sparse(const FileHandle&) noexcept { return true; }

// The device the file lies on, 0 when it cannot be told.
std::uint64_t device_of(const FileHandle& file) noexcept {
    struct stat st {};
    return ::fstat(file.fd(), &st) == 0 ? static_cast<std::uint64_t>(st.st_dev) : 0;
}

}  // namespace

OpenedFile::OpenedFile(FileHandle handle, std::filesystem::path root, std::filesystem::path relative, bool writeable,
                       std::shared_ptr<FilePool> pool)
    : m_handle(std::move(handle)),
      m_root(std::move(root)),
      m_relative(std::move(relative)),
      m_pool(std::move(pool)),
      m_writeable(writeable) {
    if (m_handle) {
        m_device = device_of(m_handle);
    }
    if (m_handle && m_pool) {
        m_pool->opened(this);
    }
}

OpenedFile::OpenedFile(std::filesystem::path root, std::filesystem::path relative, std::shared_ptr<FilePool> pool)
    : m_root(std::move(root)), m_relative(std::move(relative)), m_pool(std::move(pool)) {}

OpenedFile::~OpenedFile() {
    // Waits for the pool while it may be closing this very record.
    if (m_pool) {
        m_pool->closed(this);
    }
}

base::Result<FileHandle> open_with_room(FilePool& pool, const OpenedFile* except, const std::filesystem::path& root,
                                        const std::filesystem::path& relative, detail::OpenMode mode,
                                        bool create_folders, std::shared_ptr<const FileHandle>* folder,
                                        std::uint64_t* device) {
    for (;;) {
        auto opened = detail::open_below(root, relative, mode, create_folders, &pool.folders(), folder, device);
        const bool out_of_descriptors = !opened && opened.error().kind() == base::ErrorKind::system &&
                                        (opened.error().code() == EMFILE || opened.error().code() == ENFILE);
        // Running out is the torrent's error, never the process's end: a file the
        // pool can close makes room, else the error goes back to the caller.
        if (!out_of_descriptors || !pool.close_one_idle(except)) {
            return opened;
        }
    }
}

base::Result<FileHandle> OpenedFile::open(detail::OpenMode mode, bool create_folders) {
    m_opened_device = 0;
    if (!m_pool) {
        return detail::open_below(m_root, m_relative, mode, create_folders, nullptr, nullptr, &m_opened_device);
    }
    m_opened_folder.reset();
    return open_with_room(*m_pool, this, m_root, m_relative, mode, create_folders, &m_opened_folder, &m_opened_device);
}

void OpenedFile::hold(FileHandle handle, bool writeable) {
    m_handle = std::move(handle);
    // Told by the open's own look at the file, which saves asking again.
    m_device = m_opened_device;
    m_folder = std::move(m_opened_folder);
    m_writeable = writeable;
    m_parked = false;
    if (m_pool) {
        m_pool->opened(this);
    }
}

bool OpenedFile::close_if_idle(Released& released) {
    std::unique_lock exclusive(m_lock, std::try_to_lock);
    if (!exclusive.owns_lock()) {
        return false;
    }
    if (m_handle) {
        released.files.reserve(released.files.size() + 1);
        released.folders.reserve(released.folders.size() + 1);
        if (m_writeable) {
            m_unsynced.store(true, std::memory_order_release);
        }
        released.files.push_back(std::move(m_handle));
        m_handle = FileHandle();
        if (m_folder) {
            released.folders.push_back(std::move(m_folder));
        }
        m_folder.reset();
        m_parked = true;
    }
    return true;
}

base::Status OpenedFile::sync() {
    {
        std::shared_lock shared(m_lock);
        if (!m_unsynced.load(std::memory_order_acquire) && (!m_writeable || !m_handle)) {
            return {};
        }
    }
    const bool was_unsynced = m_unsynced.exchange(false, std::memory_order_acq_rel);
    auto access = read_access();
    if (!access) {
        m_unsynced.store(was_unsynced, std::memory_order_release);
        return std::unexpected(std::move(access.error()));
    }
    auto synced = sync_all(access->file());
    if (!synced) {
        m_unsynced.store(was_unsynced, std::memory_order_release);
    }
    return synced;
}

OpenedFile::PendingSync OpenedFile::take_pending_sync() {
    std::shared_lock shared(m_lock);
    const bool open_for_writing = m_writeable && m_handle;
    const bool unsynced = m_unsynced.exchange(false, std::memory_order_acq_rel);
    return {unsynced || open_for_writing, m_device};
}

void OpenedFile::give_back_pending_sync() { m_unsynced.store(true, std::memory_order_release); }

base::Result<OpenedFile::Access> OpenedFile::ensure_writeable() {
    // Another thread may reopen the file read-only between the exclusive and the
    // shared hold, so the common path is checked again until it holds.
    for (;;) {
        {
            std::shared_lock shared(m_lock);
            if (m_handle && m_writeable && m_sparse_tried) {
                if (m_pool) {
                    m_pool->used(this);
                }
                return Access(std::move(shared), &m_handle);
            }
        }
        std::unique_lock exclusive(m_lock);
        if (!m_handle && m_relative.empty()) {
            return base::fail(file_is_none());
        }
        if (!m_handle && !m_parked) {
            // Created only now, so that a file nobody writes never appears on disk.
            auto created = open(detail::OpenMode::read_write_create, true);
            if (!created) {
                return base::fail(std::move(created.error())
                                      .context("error opening " + base::debug_quoted_path(m_root / m_relative) +
                                               " in read/write mode"));
            }
            hold(std::move(*created), true);
        } else if (!m_handle || !m_writeable) {
            // A file the pool closed is there already: it is reopened, never made anew.
            auto reopened = open(detail::OpenMode::read_write, false);
            if (!reopened) {
                return base::fail(
                    std::move(reopened.error())
                        .context("error reopening " + base::debug_quoted_path(m_root / m_relative) + " read-write"));
            }
            hold(std::move(*reopened), true);
        }
        if (!m_sparse_tried) {
            m_sparse_tried = true;
            const bool marked = mark_sparse(m_handle);
            // Asked first: the quoted path costs more than the rest of a small file's
            // first write.
            if (log::enabled(k_target, log::Level::debug)) {
                log::debug(k_target, "marking sparse path={} marked={}", base::debug_quoted_path(m_root / m_relative),
                           marked);
            }
        }
    }
}

base::Result<OpenedFile::Access> OpenedFile::read_access() {
    {
        std::shared_lock shared(m_lock);
        if (m_handle) {
            if (m_pool) {
                m_pool->used(this);
            }
            return Access(std::move(shared), &m_handle);
        }
    }
    {
        std::unique_lock exclusive(m_lock);
        if (!m_handle && m_relative.empty()) {
            return base::fail(file_is_none());
        }
        if (!m_handle && m_parked) {
            // Closed by the pool: back in the mode it had.
            const bool writeable = m_writeable;
            auto reopened = open(writeable ? detail::OpenMode::read_write : detail::OpenMode::read_only, false);
            if (!reopened) {
                return base::fail(std::move(reopened.error())
                                      .context("error reopening " + base::debug_quoted_path(m_root / m_relative)));
            }
            hold(std::move(*reopened), writeable);
        } else if (!m_handle) {
            // The file may have been put in place since: it is read as it is found,
            // and a missing one stays missing (reading creates nothing).
            auto found = open(detail::OpenMode::read_only, false);
            if (!found) {
                return std::unexpected(std::move(found.error()));
            }
            hold(std::move(*found), false);
        }
    }
    // The handle may be taken between the two holds; then the record is closed.
    return read_access();
}

base::Status OpenedFile::reopen_read_only() {
    {
        std::shared_lock shared(m_lock);
        if (!m_writeable || (!m_handle && !m_parked)) {
            return {};
        }
    }
    std::unique_lock exclusive(m_lock);
    if (m_handle && m_writeable) {
        // The writes made through the handle that goes are not on disk yet: the
        // next sync still makes them durable, before any have bits claim them.
        m_unsynced.store(true, std::memory_order_release);
    }
    if (!m_handle && m_parked) {
        // Closed by the pool: it comes back read-only, and a write made before the
        // close is still synced (see sync).
        m_writeable = false;
    } else if (m_handle && m_writeable && m_pool && m_pool->full()) {
        // A full pool would close its oldest idle file for the reopened one, most
        // likely one still being written (a download of many small files completes
        // them by the thousand): this one goes instead, and its next read opens it
        // read-only. Most such files are never read again.
        m_handle.close();
        m_folder.reset();
        m_writeable = false;
        m_parked = true;
        if (m_pool) {
            m_pool->closed(this);
        }
    } else if (m_handle && m_writeable) {
        auto reopened = open(detail::OpenMode::read_only, false);
        if (!reopened) {
            return base::fail(
                std::move(reopened.error())
                    .context("error reopening " + base::debug_quoted_path(m_root / m_relative) + " read-only"));
        }
        hold(std::move(*reopened), false);
    }
    return {};
}

std::unique_ptr<OpenedFile> OpenedFile::take() {
    std::unique_lock exclusive(m_lock);
    auto moved = std::make_unique<OpenedFile>(std::move(m_root), std::move(m_relative), m_pool);
    moved->m_handle = std::move(m_handle);
    moved->m_folder = std::move(m_folder);
    moved->m_writeable = m_writeable;
    moved->m_sparse_tried = m_sparse_tried;
    moved->m_parked = m_parked;
    moved->m_device = m_device;
    moved->m_unsynced.store(m_unsynced.load(std::memory_order_acquire), std::memory_order_release);
    if (m_pool) {
        m_pool->moved(this, moved.get());
    }
    m_handle = FileHandle();
    m_folder.reset();
    m_root.clear();
    m_relative.clear();
    m_writeable = false;
    m_sparse_tried = false;
    m_parked = false;
    m_unsynced.store(false, std::memory_order_release);
    return moved;
}

std::filesystem::path OpenedFile::path() const {
    std::shared_lock shared(m_lock);
    return m_relative.empty() ? std::filesystem::path() : m_root / m_relative;
}

bool OpenedFile::is_open() const {
    std::shared_lock shared(m_lock);
    return m_handle.is_open();
}

bool OpenedFile::is_absent() const {
    std::shared_lock shared(m_lock);
    return !m_handle && !m_parked && !m_relative.empty();
}

bool OpenedFile::writeable() const {
    std::shared_lock shared(m_lock);
    return m_writeable;
}

bool OpenedFile::sparse_tried() const {
    std::shared_lock shared(m_lock);
    return m_sparse_tried;
}

base::Result<std::size_t> write_all_vectored_at(const FileHandle& file, std::uint64_t offset,
                                                std::span<const std::byte> first, std::span<const std::byte> second) {
    if (first.empty() && second.empty()) {
        return 0;
    }
    if (first.empty() || second.empty()) {
        const auto only = first.empty() ? second : first;
        if (auto ok = write_all_at(file, offset, only); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
        return only.size();
    }
    if (first.size() > k_join_buffer || first.size() + second.size() > k_join_buffer) {
        return base::fail("buf too small");
    }
    std::array<std::byte, k_join_buffer> joined{};
    std::memcpy(joined.data(), first.data(), first.size());
    std::memcpy(joined.data() + first.size(), second.data(), second.size());
    const std::size_t total = first.size() + second.size();
    if (auto ok = write_all_at(file, offset, std::span(joined.data(), total)); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    return total;
}

base::Status write_bitfield_image(const FileHandle& file, const Bitfield& bits) {
    const auto bytes = bits.bytes();
    return write_all_at(file, 0, std::as_bytes(bytes));
}

std::vector<std::unique_ptr<OpenedFile>> take_over(const std::vector<std::unique_ptr<OpenedFile>>& files) {
    std::vector<std::unique_ptr<OpenedFile>> out;
    out.reserve(files.size());
    for (const auto& f : files) {
        out.push_back(f->take());
    }
    return out;
}

}  // namespace swarmkeep::storage::filesystem::opened_file
