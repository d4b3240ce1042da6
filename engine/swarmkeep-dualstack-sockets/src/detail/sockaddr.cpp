// sockaddr conversions.
#include "detail/sockaddr.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace swarmkeep_dualstack_sockets::detail {

socklen_t to_sockaddr(const SocketAddr& addr, sockaddr_storage& storage) noexcept {
    std::memset(&storage, 0, sizeof storage);
    if (addr.is_v4()) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(addr.port());
        std::memcpy(&sin->sin_addr, addr.ip().bytes().data(), 4);
        return sizeof(sockaddr_in);
    }
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(addr.port());
    sin6->sin6_flowinfo = htonl(addr.flowinfo());
    sin6->sin6_scope_id = addr.scope_id();
    std::memcpy(&sin6->sin6_addr, addr.ip().bytes().data(), 16);
    return sizeof(sockaddr_in6);
}

std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len) noexcept {
    if (sa == nullptr) {
        return std::nullopt;
    }
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in sin;
        std::memcpy(&sin, sa, sizeof sin);
        std::array<std::uint8_t, 4> b{};
        std::memcpy(b.data(), &sin.sin_addr, 4);
        return SocketAddr(IpAddr::v4(b), ntohs(sin.sin_port));
    }
    if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, sa, sizeof sin6);
        std::array<std::uint8_t, 16> b{};
        std::memcpy(b.data(), &sin6.sin6_addr, 16);
        return SocketAddr(IpAddr::v6(b), ntohs(sin6.sin6_port), ntohl(sin6.sin6_flowinfo), sin6.sin6_scope_id);
    }
    return std::nullopt;
}

}  // namespace swarmkeep_dualstack_sockets::detail
