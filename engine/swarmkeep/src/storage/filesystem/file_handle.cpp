// Positional file I/O over POSIX descriptors.
#include "storage/filesystem/file_handle.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <limits>

namespace swarmkeep::storage::filesystem {

namespace {

// The largest single transfer; also keeps the offset arithmetic within off_t.
constexpr std::size_t k_max_io = std::size_t{1} << 30;
// The largest single write. The page cache takes new pages for a write in folios
// as large as the write, and where the host of a virtual machine reclaims freed
// guest memory, getting large folios back is very slow: a 1 GiB file written 256
// KiB at a time took 5-12 s of system time there once memory had been free for a
// few seconds, and 0.4 s written 128 KiB at a time, which costs no more elsewhere.
// Writes end at multiples of it in the file, so that a write that starts off one
// leaves the later writes whole folios instead of one cut into smaller ones.
constexpr std::size_t k_max_write = std::size_t{128} * 1024;

bool offset_fits(std::uint64_t offset, std::size_t count) noexcept {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    return offset <= max && count <= max - offset;
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        close();
        m_fd = other.release();
    }
    return *this;
}

FileHandle::~FileHandle() { close(); }

int FileHandle::release() noexcept {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

void FileHandle::close() noexcept {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

base::Status read_exact_at(const FileHandle& file, std::uint64_t offset, std::span<std::byte> buffer) {
    return read_exact_vectored_at(file, offset, std::span(&buffer, 1));
}

base::Status read_exact_vectored_at(const FileHandle& file, std::uint64_t offset,
                                    std::span<const std::span<std::byte>> buffers) {
    std::size_t total = 0;
    for (const auto& b : buffers) {
        total += b.size();
    }
    if (!offset_fits(offset, total)) {
        return base::fail(base::Error::system(EINVAL));
    }
    // Up to k_iovecs buffers per read (well below every system's IOV_MAX); a short
    // read goes on from the first byte it did not fill.
    constexpr std::size_t k_iovecs = 64;
    std::size_t next = 0;    // the first buffer not filled yet
    std::size_t filled = 0;  // bytes of buffers[next] filled already
    while (next < buffers.size()) {
        if (filled == buffers[next].size()) {
            ++next;
            filled = 0;
            continue;
        }
        std::array<iovec, k_iovecs> io{};
        const std::span<std::byte> head = buffers[next].subspan(filled);
        std::size_t want = std::min(head.size(), k_max_io);
        io[0] = iovec{head.data(), want};
        std::size_t count = 1;
        for (std::size_t i = next + 1; i < buffers.size() && count < k_iovecs; ++i) {
            if (buffers[i].empty()) {
                continue;
            }
            if (want + buffers[i].size() > k_max_io) {
                break;
            }
            io[count++] = iovec{buffers[i].data(), buffers[i].size()};
            want += buffers[i].size();
        }
        const ssize_t n = ::preadv(file.fd(), io.data(), static_cast<int>(count), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return base::fail(base::Error::last_system());
        }
        if (n == 0) {
            return base::fail("eof");
        }
        offset += static_cast<std::uint64_t>(n);
        for (auto left = static_cast<std::size_t>(n); left > 0;) {
            const std::size_t take = std::min(buffers[next].size() - filled, left);
            filled += take;
            left -= take;
            if (filled == buffers[next].size()) {
                ++next;
                filled = 0;
            }
        }
    }
    return {};
}

base::Status write_all_at(const FileHandle& file, std::uint64_t offset, std::span<const std::byte> bytes) {
    if (!offset_fits(offset, bytes.size())) {
        return base::fail(base::Error::system(EFBIG));
    }
    while (!bytes.empty()) {
        const std::size_t want = std::min(bytes.size(), k_max_write - static_cast<std::size_t>(offset % k_max_write));
        const ssize_t n = ::pwrite(file.fd(), bytes.data(), want, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return base::fail(base::Error::last_system());
        }
        if (n == 0) {
            // No progress and no error: report it instead of spinning for ever.
            return base::fail("failed to write whole buffer");
        }
        offset += static_cast<std::uint64_t>(n);
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

base::Status sync_all(const FileHandle& file) {
    if (::fsync(file.fd()) != 0) {
        return base::fail(base::Error::last_system());
    }
    return {};
}

base::Status sync_directory(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return base::fail(base::Error::last_system());
    }
    FileHandle dir(fd);
    return sync_all(dir);
}

}  // namespace swarmkeep::storage::filesystem
