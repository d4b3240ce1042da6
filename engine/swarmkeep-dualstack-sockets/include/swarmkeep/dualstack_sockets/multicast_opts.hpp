// Where one multicast datagram goes and through which interface, and the groups a
// multicast socket serves. Plain values, free of any socket library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "swarmkeep/dualstack_sockets/socket_addr.hpp"

namespace swarmkeep_dualstack_sockets {

struct MulticastOpts {
    std::uint32_t interface_id = 0;  // interface index
    IpAddr interface_addr;           // an address of that interface
    SocketAddr mcast_addr;           // the group

    // "MulticastOpts { interface_id: 7, interface_addr: 192.168.1.10, mcast_addr: 239.192.152.143:6771 }"
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const MulticastOpts&, const MulticastOpts&) = default;
};

struct MulticastGroups {
    SocketAddr ipv4;                            // e.g. 239.192.152.143:6771
    SocketAddr ipv6_site_local;                 // e.g. [ff15::efc0:988f]:6771
    std::optional<SocketAddr> ipv6_link_local;  // e.g. [ff12::1:2]:6771, or none
};

}  // namespace swarmkeep_dualstack_sockets
