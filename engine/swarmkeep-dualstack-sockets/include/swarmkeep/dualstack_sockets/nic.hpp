// The machine's network interfaces with their unicast addresses, as the bind device
// and the multicast socket need them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "swarmkeep/dualstack_sockets/socket_addr.hpp"

namespace swarmkeep_dualstack_sockets {

// One unicast address of an interface.
struct NicAddr {
    IpAddr addr;
    std::optional<IpAddr> netmask;  // of the address's family

    friend bool operator==(const NicAddr&, const NicAddr&) = default;
};

struct Nic {
    std::string name;            // the interface name ("eth0")
    std::uint32_t index = 0;     // the interface index, 0 when unknown
    std::vector<NicAddr> addrs;  // in the system's order

    friend bool operator==(const Nic&, const Nic&) = default;
};

// Lists every interface of the machine (getifaddrs), in the kernel's order, each with
// its IPv4 and IPv6 addresses. Interfaces without addresses are listed too.
[[nodiscard]] std::expected<std::vector<Nic>, std::error_code> list_nics();

// An IPv4 netmask of the given prefix length (0-32); IPv6 (0-128) for v6.
[[nodiscard]] IpAddr netmask_from_prefix(Family family, unsigned prefix_len) noexcept;

}  // namespace swarmkeep_dualstack_sockets
