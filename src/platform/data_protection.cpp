// Owner-only files in place of the user-bound encryption of the desktop platform.
#include "platform/data_protection.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

using swarmkeep::base::Error;
using swarmkeep::base::fail;

swarmkeep::base::Result<std::vector<std::byte>> protect_for_user(std::span<const std::byte> bytes) {
    return std::vector<std::byte>(bytes.begin(), bytes.end());
}

swarmkeep::base::Result<std::vector<std::byte>> unprotect_for_user(std::span<const std::byte> bytes) {
    return std::vector<std::byte>(bytes.begin(), bytes.end());
}

swarmkeep::base::Status write_private_file(const std::filesystem::path& path, std::span<const std::byte> bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        return fail(Error::last_system());
    }
    // A file that existed before keeps its old mode through open(); narrow it.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        const Error e = Error::last_system();
        ::close(fd);
        return fail(e);
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const Error e = Error::last_system();
            ::close(fd);
            return fail(e);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const Error e = Error::last_system();
        ::close(fd);
        return fail(e);
    }
    if (::close(fd) != 0) {
        return fail(Error::last_system());
    }
    return {};
}

}  // namespace platform
