// Conversions between SocketAddr and the system's sockaddr structures, and the one
// owner of a raw socket descriptor before the runtime takes it over.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "swarmkeep/dualstack_sockets/socket_addr.hpp"

namespace swarmkeep_dualstack_sockets::detail {

// Fills storage and returns the length to pass to bind/connect/sendto.
socklen_t to_sockaddr(const SocketAddr& addr, sockaddr_storage& storage) noexcept;

// None for a family other than IPv4/IPv6 or a too short length.
std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len) noexcept;

// Closes the descriptor when destroyed unless released.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const noexcept { return m_fd; }
    int release() noexcept { return std::exchange(m_fd, -1); }
    void reset() noexcept {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

private:
    int m_fd = -1;
};

}  // namespace swarmkeep_dualstack_sockets::detail
