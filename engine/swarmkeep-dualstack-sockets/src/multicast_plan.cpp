// Join, send and reply decisions of the multicast socket.
#include "swarmkeep/dualstack_sockets/detail/multicast_plan.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/core.h>

#include "swarmkeep/base/log.hpp"

namespace swarmkeep_dualstack_sockets {

std::string MulticastOpts::debug() const {
    return fmt::format("MulticastOpts {{ interface_id: {}, interface_addr: {}, mcast_addr: {} }}", interface_id,
                       interface_addr.to_string(), mcast_addr.to_string());
}

}  // namespace swarmkeep_dualstack_sockets

namespace swarmkeep_dualstack_sockets::detail {

namespace log = swarmkeep::log;

namespace {

constexpr std::string_view k_target = "swarmkeep_dualstack_sockets::multicast";

// (address XOR other) AND mask is zero in every byte.
bool same_subnet(const IpAddr& addr, const IpAddr& other, const IpAddr& mask) {
    if (addr.family() != other.family() || addr.family() != mask.family()) {
        return false;
    }
    const std::size_t n = addr.is_v4() ? 4 : 16;
    for (std::size_t i = 0; i < n; ++i) {
        if (((addr.bytes()[i] ^ other.bytes()[i]) & mask.bytes()[i]) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool has_multicast_scope(const IpAddr& ip, std::uint8_t scope) noexcept {
    if (!ip.is_v6()) {
        return false;
    }
    const auto& b = ip.bytes();
    if (b[0] != 0xff || (b[1] & 0x0f) != scope) {
        return false;
    }
    for (int i = 2; i < 8; ++i) {
        if (b[i] != 0) {
            return false;
        }
    }
    return true;
}

std::optional<Error> check_groups(const MulticastGroups& groups) noexcept {
    if (groups.ipv6_link_local && !has_multicast_scope(groups.ipv6_link_local->ip(), 2)) {
        return Error(Error::Kind::ProvidedLinkLocalAddrIsntLinkLocal);
    }
    if (!has_multicast_scope(groups.ipv6_site_local.ip(), 5)) {
        return Error(Error::Kind::ProvidedSiteLocalAddrIsNotSiteLocal);
    }
    return std::nullopt;
}

std::vector<Nic> keep_nics(std::vector<Nic> nics, std::optional<std::uint32_t> device_index) {
    if (device_index) {
        std::erase_if(nics, [&](const Nic& nic) { return nic.index != *device_index; });
    }
    return nics;
}

std::vector<Nic> keep_address(std::vector<Nic> nics, const IpAddr& address) {
    std::vector<Nic> out;
    for (Nic& nic : nics) {
        const auto held = std::ranges::find(nic.addrs, address, &NicAddr::addr);
        if (held != nic.addrs.end()) {
            NicAddr only = *held;
            nic.addrs = {only};
            out.push_back(std::move(nic));
        }
    }
    return out;
}

std::vector<Join> plan_joins(std::span<const Nic> nics, bool socket_is_v6, const MulticastGroups& groups) {
    std::vector<Join> joins;
    if (!socket_is_v6) {
        joins.push_back(Join{Family::v4, groups.ipv4.ip(), IpAddr::unspecified(Family::v4), 0});
    }
    for (const Nic& nic : nics) {
        bool has_link_local = false;
        bool has_other_v6 = false;
        for (const NicAddr& a : nic.addrs) {
            if (a.addr.is_v4()) {
                if (is_private_v4(a.addr)) {
                    joins.push_back(Join{Family::v4, groups.ipv4.ip(), a.addr, 0});
                }
            } else if (socket_is_v6) {
                (is_link_local(a.addr) ? has_link_local : has_other_v6) = true;
            }
        }
        if (has_other_v6) {
            joins.push_back(Join{Family::v6, groups.ipv6_site_local.ip(), IpAddr(), nic.index});
        }
        if (has_link_local && groups.ipv6_link_local) {
            joins.push_back(Join{Family::v6, groups.ipv6_link_local->ip(), IpAddr(), nic.index});
        }
    }
    return joins;
}

std::vector<MulticastOpts> plan_sends(std::span<const Nic> nics, bool socket_is_v6, const MulticastGroups& groups) {
    std::vector<MulticastOpts> sends;
    for (const Nic& nic : nics) {
        for (const NicAddr& a : nic.addrs) {
            std::optional<SocketAddr> group;
            if (a.addr.is_v4()) {
                if (is_private_v4(a.addr)) {
                    group = groups.ipv4;
                }
            } else if (!socket_is_v6) {
                // IPv6 addresses cannot be sent from on an IPv4 socket.
            } else if (is_link_local(a.addr) && groups.ipv6_link_local) {
                group = *groups.ipv6_link_local;
                group->set_scope_id(nic.index);
            } else if (is_unique_local(a.addr)) {
                group = groups.ipv6_site_local;
            }
            if (!group) {
                log::trace(k_target, "ignoring address oif_id={} addr={}", nic.index, a.addr.to_string());
                continue;
            }
            sends.push_back(MulticastOpts{nic.index, a.addr, *group});
        }
    }
    // One send per interface and group: by index on an IPv6 socket (the system picks
    // the source address), by address on an IPv4 socket.
    auto same_key = [socket_is_v6](const MulticastOpts& a, const MulticastOpts& b) {
        return socket_is_v6 ? std::tie(a.interface_id, a.mcast_addr) == std::tie(b.interface_id, b.mcast_addr)
                            : std::tie(a.interface_addr, a.mcast_addr) == std::tie(b.interface_addr, b.mcast_addr);
    };
    std::stable_sort(sends.begin(), sends.end(), [socket_is_v6](const MulticastOpts& a, const MulticastOpts& b) {
        return socket_is_v6 ? std::tie(a.interface_id, a.mcast_addr) < std::tie(b.interface_id, b.mcast_addr)
                            : std::tie(a.interface_addr, a.mcast_addr) < std::tie(b.interface_addr, b.mcast_addr);
    });
    sends.erase(std::unique(sends.begin(), sends.end(), same_key), sends.end());
    return sends;
}

std::optional<MulticastOpts> find_reply_opts(std::span<const Nic> nics, const MulticastGroups& groups,
                                             const SocketAddr& peer) {
    const IpAddr& peer_ip = peer.ip();
    for (const Nic& nic : nics) {
        for (const NicAddr& a : nic.addrs) {
            if (peer_ip.is_v4()) {
                if (a.addr.is_v4() && a.netmask && same_subnet(a.addr, peer_ip, *a.netmask)) {
                    return MulticastOpts{nic.index, a.addr, groups.ipv4};
                }
            } else if (is_link_local(peer_ip)) {
                if (groups.ipv6_link_local && peer.scope_id() == nic.index) {
                    SocketAddr group = *groups.ipv6_link_local;
                    group.set_scope_id(nic.index);
                    return MulticastOpts{nic.index, nic.addrs.front().addr, group};
                }
            } else if (is_unique_local(peer_ip)) {
                if (a.addr.is_v6() && a.netmask && same_subnet(a.addr, peer_ip, *a.netmask)) {
                    return MulticastOpts{nic.index, a.addr, groups.ipv6_site_local};
                }
            }
        }
    }
    return std::nullopt;
}

std::expected<InterfaceChoice, Error> choose_interface(bool socket_is_v6, const MulticastOpts& opts) {
    const bool group_v6 = opts.mcast_addr.is_v6();
    if (socket_is_v6 || group_v6) {
        if (group_v6 != opts.interface_addr.is_v6()) {
            return std::unexpected(Error(Error::Kind::SendMulticastMsgProtocolMismatch));
        }
        return InterfaceChoice::by_index;
    }
    if (opts.interface_addr.is_v6()) {
        return std::unexpected(Error(Error::Kind::SendMulticastMsgProtocolMismatch));
    }
    return InterfaceChoice::by_v4_address;
}

}  // namespace swarmkeep_dualstack_sockets::detail
