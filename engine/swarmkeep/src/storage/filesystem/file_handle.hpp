// An open operating-system file and the positional I/O on it: reads and writes at
// an explicit offset without a shared file position, so that several threads may
// use one handle at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "swarmkeep/base/error.hpp"

namespace swarmkeep::storage::filesystem {

class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) noexcept : m_fd(fd) {}
    FileHandle(FileHandle&& other) noexcept : m_fd(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    [[nodiscard]] int fd() const noexcept { return m_fd; }
    [[nodiscard]] bool is_open() const noexcept { return m_fd >= 0; }
    explicit operator bool() const noexcept { return is_open(); }
    int release() noexcept;
    void close() noexcept;

private:
    int m_fd = -1;
};

// Fills the whole buffer from the offset, repeating short reads; running into the
// end of the file first fails with "eof".
[[nodiscard]] base::Status read_exact_at(const FileHandle& file, std::uint64_t offset, std::span<std::byte> buffer);
// The same for buffers filled in turn, with as few reads as the system allows.
[[nodiscard]] base::Status read_exact_vectored_at(const FileHandle& file, std::uint64_t offset,
                                                  std::span<const std::span<std::byte>> buffers);
// Writes every byte at the offset, repeating short writes.
[[nodiscard]] base::Status write_all_at(const FileHandle& file, std::uint64_t offset, std::span<const std::byte> bytes);
// Data and metadata to stable storage.
[[nodiscard]] base::Status sync_all(const FileHandle& file);
// Makes a rename or a new entry in the folder durable.
[[nodiscard]] base::Status sync_directory(const std::filesystem::path& folder);

}  // namespace swarmkeep::storage::filesystem
