// Interface listing over getifaddrs.
#include "swarmkeep/dualstack_sockets/nic.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "detail/sockaddr.hpp"

namespace swarmkeep_dualstack_sockets {

namespace {

struct IfaddrsFree {
    void operator()(ifaddrs* p) const noexcept { ::freeifaddrs(p); }
};

std::optional<IpAddr> ip_of(const sockaddr* sa) {
    if (sa == nullptr) {
        return std::nullopt;
    }
    if (sa->sa_family == AF_INET) {
        return detail::from_sockaddr(sa, sizeof(sockaddr_in)).transform([](const SocketAddr& a) { return a.ip(); });
    }
    if (sa->sa_family == AF_INET6) {
        return detail::from_sockaddr(sa, sizeof(sockaddr_in6)).transform([](const SocketAddr& a) { return a.ip(); });
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::vector<Nic>, std::error_code> list_nics() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) {
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
    const std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);

    std::vector<Nic> nics;
    // Alias labels ("eth0:1") carry the index of their device; grouping by index keeps
    // each device's addresses together under the name it was first listed with.
    auto find = [&nics](std::uint32_t index, const char* name) -> Nic& {
        for (Nic& nic : nics) {
            if ((index != 0 && nic.index == index) || (index == 0 && nic.index == 0 && nic.name == name)) {
                return nic;
            }
        }
        nics.push_back(Nic{name, index, {}});
        return nics.back();
    };

    for (const ifaddrs* ifa = list.get(); ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_name == nullptr) {
            continue;
        }
        const std::uint32_t index = ::if_nametoindex(ifa->ifa_name);
        Nic& nic = find(index, ifa->ifa_name);
        const auto addr = ip_of(ifa->ifa_addr);
        if (!addr) {
            continue;
        }
        NicAddr entry{*addr, std::nullopt};
        if (const auto mask = ip_of(ifa->ifa_netmask); mask && mask->family() == addr->family()) {
            entry.netmask = *mask;
        }
        nic.addrs.push_back(entry);
    }
    return nics;
}

IpAddr netmask_from_prefix(Family family, unsigned prefix_len) noexcept {
    std::array<std::uint8_t, 16> bytes{};
    const unsigned total = family == Family::v4 ? 32 : 128;
    const unsigned bits = prefix_len > total ? total : prefix_len;
    for (unsigned i = 0; i < bits; ++i) {
        bytes[i / 8] = static_cast<std::uint8_t>(bytes[i / 8] | (0x80u >> (i % 8)));
    }
    if (family == Family::v4) {
        return IpAddr::v4({bytes[0], bytes[1], bytes[2], bytes[3]});
    }
    return IpAddr::v6(bytes);
}

}  // namespace swarmkeep_dualstack_sockets
