// Unix domain sockets, the runtime folder and folder locks.
#include "platform/local_socket.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

namespace platform {

using swarmkeep::base::Error;
using swarmkeep::base::fail;
using swarmkeep::base::Result;

namespace {

// Calls `use` with the socket address of `path`. A path too long for sun_path
// is reached as /proc/self/fd/N/name through a descriptor of its folder.
int with_address(const std::filesystem::path& path, const std::function<int(const sockaddr_un&, socklen_t)>& use) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string text = path.native();
    UniqueFd folder;
    if (text.size() >= sizeof address.sun_path) {
        const auto parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
        folder = UniqueFd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!folder) {
            return -1;
        }
        text = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + path.filename().native();
        if (text.size() >= sizeof address.sun_path) {
            errno = ENAMETOOLONG;
            return -1;
        }
    }
    std::memcpy(address.sun_path, text.data(), text.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
    const int rc = use(address, length);
    const int saved = errno;
    folder.reset();
    errno = saved;
    return rc;
}

}  // namespace

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset() noexcept {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

std::optional<std::filesystem::path> runtime_dir() {
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    if (value == nullptr || value[0] != '/') {
        return std::nullopt;
    }
    struct stat st {};
    if (::stat(value, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

Result<std::optional<FolderLock>> FolderLock::try_lock(const std::filesystem::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return fail(Error::last_system());
    }
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno == EWOULDBLOCK) {
            return std::optional<FolderLock>();
        }
        return fail(Error::last_system());
    }
    return std::optional<FolderLock>(FolderLock(std::move(fd)));
}

bool FolderLock::is_held(const std::filesystem::path& folder) {
    auto lock = try_lock(folder);
    return lock && !lock->has_value();
}

Result<LocalListener> LocalListener::bind(const std::filesystem::path& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return fail(Error::last_system());
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        ::unlink(path.c_str());
    }
    const int bound = with_address(path, [&](const sockaddr_un& address, socklen_t length) {
        return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length);
    });
    if (bound != 0) {
        return fail(Error::last_system());
    }
    LocalListener listener(std::move(fd), path);
    // Narrowed before anyone is listened to; until then the folder keeps others out,
    // and the server checks every caller's user as well.
    if (::lstat(path.c_str(), &st) == 0) {
        listener.m_device = st.st_dev;
        listener.m_inode = st.st_ino;
        ::chmod(path.c_str(), S_IRUSR | S_IWUSR);
    }
    if (::listen(listener.m_fd.get(), 128) != 0) {
        const Error error = Error::last_system();
        remove_socket_file(path, listener.m_device, listener.m_inode);
        return fail(error);
    }
    return listener;
}

void LocalListener::remove_socket_file(const std::filesystem::path& path, dev_t device, ino_t inode) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == device && st.st_ino == inode) {
        ::unlink(path.c_str());
    }
}

Result<UniqueFd> connect_local(const std::filesystem::path& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return fail(Error::last_system());
    }
    const int connected = with_address(path, [&](const sockaddr_un& address, socklen_t length) {
        int rc = 0;
        do {
            rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length);
        } while (rc != 0 && errno == EINTR);
        return rc;
    });
    if (connected != 0) {
        return fail(Error::last_system());
    }
    return fd;
}

std::optional<uid_t> peer_user(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return std::nullopt;
    }
    return credentials.uid;
}

}  // namespace platform
