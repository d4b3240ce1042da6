// Adapter enumeration through getifaddrs(3), which yields one entry per address.
#include "platform/adapters.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace platform {

swarmkeep::base::Result<std::vector<Adapter>> list_adapters() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) {
        return swarmkeep::base::fail(swarmkeep::base::Error::last_system());
    }
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
    std::vector<Adapter> adapters;
    for (const ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) {
            continue;
        }
        auto it =
            std::find_if(adapters.begin(), adapters.end(), [&](const Adapter& a) { return a.name == entry->ifa_name; });
        if (it == adapters.end()) {
            adapters.push_back(Adapter{entry->ifa_name, {}, {}});
            it = std::prev(adapters.end());
        }
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        if (entry->ifa_addr->sa_family == AF_INET) {
            sockaddr_in sin{};
            std::memcpy(&sin, entry->ifa_addr, sizeof sin);
            std::array<std::uint8_t, 4> bytes{};
            std::memcpy(bytes.data(), &sin.sin_addr, bytes.size());
            it->ipv4.push_back(bytes);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            sockaddr_in6 sin6{};
            std::memcpy(&sin6, entry->ifa_addr, sizeof sin6);
            std::array<std::uint8_t, 16> bytes{};
            std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
            it->ipv6.push_back(bytes);
        }
    }
    return adapters;
}

}  // namespace platform
