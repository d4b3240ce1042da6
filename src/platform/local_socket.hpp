// Local stream sockets between programs of one user: a socket file that only its
// owner can reach, the user's runtime folder that holds it, and the lock that
// marks a folder as taken by one running program. The single-instance hand-off
// of a profile runs over these.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "swarmkeep/base/error.hpp"

namespace platform {

// A file descriptor, closed when dropped.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept;
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    [[nodiscard]] int get() const noexcept { return m_fd; }
    [[nodiscard]] explicit operator bool() const noexcept { return m_fd >= 0; }
    void reset() noexcept;

private:
    int m_fd = -1;
};

// $XDG_RUNTIME_DIR when it names a folder of this user that nobody else may
// enter (as the desktop session makes it); none otherwise.
[[nodiscard]] std::optional<std::filesystem::path> runtime_dir();

// An exclusive advisory lock on a folder itself (flock(2)). The system drops it
// with the last descriptor, so a crashed or killed holder never leaves it behind.
class FolderLock {
public:
    // Takes the lock without waiting. None when another holder has it; an error
    // when the folder cannot be opened or the file system has no such locks.
    static swarmkeep::base::Result<std::optional<FolderLock>> try_lock(const std::filesystem::path& folder);

    // Whether some holder has the folder's lock right now (false for a missing
    // folder or one that cannot be locked at all).
    static bool is_held(const std::filesystem::path& folder);

private:
    explicit FolderLock(UniqueFd fd) : m_fd(std::move(fd)) {}
    UniqueFd m_fd;
};

// A listening local socket at a path (mode 0600).
class LocalListener {
public:
    // Removes a socket file left at `path` by an earlier holder (the caller must
    // know that holder is gone), binds, narrows the file to its owner and
    // listens. A path longer than the socket address allows is reached through
    // its folder. Errors: the system's (code() is errno).
    static swarmkeep::base::Result<LocalListener> bind(const std::filesystem::path& path);

    [[nodiscard]] int native_handle() const noexcept { return m_fd.get(); }
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return m_path; }
    // Gives the descriptor away (to the thread that serves it).
    [[nodiscard]] UniqueFd release() && { return std::move(m_fd); }

    // Removes the socket file when it still is the one this listener made (a
    // later holder may have replaced it).
    static void remove_socket_file(const std::filesystem::path& path, dev_t device, ino_t inode);
    [[nodiscard]] dev_t device() const noexcept { return m_device; }
    [[nodiscard]] ino_t inode() const noexcept { return m_inode; }

private:
    LocalListener(UniqueFd fd, std::filesystem::path path) : m_fd(std::move(fd)), m_path(std::move(path)) {}
    UniqueFd m_fd;
    std::filesystem::path m_path;
    dev_t m_device = 0;
    ino_t m_inode = 0;
};

// A stream connected to the socket at `path`. Errors: the system's.
[[nodiscard]] swarmkeep::base::Result<UniqueFd> connect_local(const std::filesystem::path& path);

// The user id of the program at the other end of a connected local socket.
[[nodiscard]] std::optional<uid_t> peer_user(int fd);

}  // namespace platform
