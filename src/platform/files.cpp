// Atomic file replacement through a temporary file and rename(2).
#include "platform/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace platform {

using swarmkeep::base::Error;
using swarmkeep::base::fail;

swarmkeep::base::Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                              mode_t mode) {
    static std::atomic<unsigned> counter{0};
    auto temp = target;
    temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        return fail(Error::last_system());
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const Error error = Error::last_system();
            ::close(fd);
            ::unlink(temp.c_str());
            return fail(error);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        const Error error = Error::last_system();
        ::unlink(temp.c_str());
        return fail(error);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const Error error = Error::last_system();
        ::unlink(temp.c_str());
        return fail(error);
    }
    return {};
}

}  // namespace platform
