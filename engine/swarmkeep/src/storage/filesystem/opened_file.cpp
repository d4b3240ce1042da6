// Reopening data files on demand, and the two positional writes of this module.
#include "storage/filesystem/opened_file.hpp"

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

}  // namespace

OpenedFile::OpenedFile(FileHandle handle, std::filesystem::path root, std::filesystem::path relative, bool writeable)
    : m_handle(std::move(handle)), m_root(std::move(root)), m_relative(std::move(relative)), m_writeable(writeable) {}

OpenedFile::OpenedFile(std::filesystem::path root, std::filesystem::path relative)
    : m_root(std::move(root)), m_relative(std::move(relative)) {}

base::Result<OpenedFile::Access> OpenedFile::ensure_writeable() {
    // Another thread may reopen the file read-only between the exclusive and the
    // shared hold, so the common path is checked again until it holds.
    for (;;) {
        {
            std::shared_lock shared(m_lock);
            if (m_handle && m_writeable && m_sparse_tried) {
                return Access(std::move(shared), &m_handle);
            }
        }
        std::unique_lock exclusive(m_lock);
        if (!m_handle && m_relative.empty()) {
            return base::fail(file_is_none());
        }
        if (!m_handle) {
            // Created only now, so that a file nobody writes never appears on disk.
            auto created = detail::open_below(m_root, m_relative, detail::OpenMode::read_write_create, true);
            if (!created) {
                return base::fail(std::move(created.error())
                                      .context("error opening " + base::debug_quoted_path(m_root / m_relative) +
                                               " in read/write mode"));
            }
            m_handle = std::move(*created);
            m_writeable = true;
        } else if (!m_writeable) {
            auto reopened = detail::open_below(m_root, m_relative, detail::OpenMode::read_write, false);
            if (!reopened) {
                return base::fail(
                    std::move(reopened.error())
                        .context("error reopening " + base::debug_quoted_path(m_root / m_relative) + " read-write"));
            }
            m_handle = std::move(*reopened);
            m_writeable = true;
        }
        if (!m_sparse_tried) {
            m_sparse_tried = true;
            const bool marked = mark_sparse(m_handle);
            log::debug(k_target, "marking sparse path={} marked={}", base::debug_quoted_path(m_root / m_relative),
                       marked);
        }
    }
}

base::Result<OpenedFile::Access> OpenedFile::read_access() {
    {
        std::shared_lock shared(m_lock);
        if (m_handle) {
            return Access(std::move(shared), &m_handle);
        }
    }
    {
        std::unique_lock exclusive(m_lock);
        if (!m_handle && m_relative.empty()) {
            return base::fail(file_is_none());
        }
        // The file may have been put in place since: it is read as it is found, and
        // a missing one stays missing (reading creates nothing).
        if (!m_handle) {
            auto found = detail::open_below(m_root, m_relative, detail::OpenMode::read_only, false);
            if (!found) {
                return std::unexpected(std::move(found.error()));
            }
            m_handle = std::move(*found);
            m_writeable = false;
        }
    }
    // The handle may be taken between the two holds; then the record is closed.
    return read_access();
}

base::Status OpenedFile::reopen_read_only() {
    {
        std::shared_lock shared(m_lock);
        if (!m_handle || !m_writeable) {
            return {};
        }
    }
    std::unique_lock exclusive(m_lock);
    if (m_handle && m_writeable) {
        auto reopened = detail::open_below(m_root, m_relative, detail::OpenMode::read_only, false);
        if (!reopened) {
            return base::fail(
                std::move(reopened.error())
                    .context("error reopening " + base::debug_quoted_path(m_root / m_relative) + " read-only"));
        }
        m_handle = std::move(*reopened);
        m_writeable = false;
    }
    return {};
}

std::unique_ptr<OpenedFile> OpenedFile::take() {
    std::unique_lock exclusive(m_lock);
    auto moved =
        std::make_unique<OpenedFile>(std::move(m_handle), std::move(m_root), std::move(m_relative), m_writeable);
    moved->m_sparse_tried = m_sparse_tried;
    m_handle = FileHandle();
    m_root.clear();
    m_relative.clear();
    m_writeable = false;
    m_sparse_tried = false;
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
    return !m_handle && !m_relative.empty();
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
