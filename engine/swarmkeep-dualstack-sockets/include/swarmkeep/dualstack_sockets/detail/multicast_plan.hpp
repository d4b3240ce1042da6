// The decisions of the multicast socket as pure functions over an interface list:
// which groups to join where, which interfaces to send from, how to answer a peer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "swarmkeep/dualstack_sockets/error.hpp"
#include "swarmkeep/dualstack_sockets/multicast_opts.hpp"
#include "swarmkeep/dualstack_sockets/nic.hpp"
#include "swarmkeep/dualstack_sockets/socket_addr.hpp"

namespace swarmkeep_dualstack_sockets::detail {

// An IPv6 multicast address of the given scope (2 link-local, 5 site-local) whose
// next 6 bytes are 0; the flags nibble of the second byte is ignored.
[[nodiscard]] bool has_multicast_scope(const IpAddr& ip, std::uint8_t scope) noexcept;

// The first failing check of the groups, or none.
[[nodiscard]] std::optional<Error> check_groups(const MulticastGroups& groups) noexcept;

// Only the interfaces whose index is the device's, or all without a device.
[[nodiscard]] std::vector<Nic> keep_nics(std::vector<Nic> nics, std::optional<std::uint32_t> device_index);
// Only the interface that holds the address, with that address alone (and its
// netmask): none when no interface holds it.
[[nodiscard]] std::vector<Nic> keep_address(std::vector<Nic> nics, const IpAddr& address);

struct Join {
    Family family;  // of the group
    IpAddr group;
    IpAddr interface_addr;              // IPv4 joins: the interface address (0.0.0.0 = any)
    std::uint32_t interface_index = 0;  // IPv6 joins

    friend bool operator==(const Join&, const Join&) = default;
};

// The joins in the order they are tried.
[[nodiscard]] std::vector<Join> plan_joins(std::span<const Nic> nics, bool socket_is_v6, const MulticastGroups& groups);

// The sends of one datagram to every suitable interface, sorted and without
// duplicates; skipped addresses are logged at trace level.
[[nodiscard]] std::vector<MulticastOpts> plan_sends(std::span<const Nic> nics, bool socket_is_v6,
                                                    const MulticastGroups& groups);

// Where to answer a peer heard on one of the interfaces, or none.
[[nodiscard]] std::optional<MulticastOpts> find_reply_opts(std::span<const Nic> nics, const MulticastGroups& groups,
                                                           const SocketAddr& peer);

// How the outgoing interface of one send is chosen: by index (IPv6 socket or IPv6
// group) or by IPv4 address; SendMulticastMsgProtocolMismatch when the interface
// address and the group disagree.
enum class InterfaceChoice { by_index, by_v4_address };
[[nodiscard]] std::expected<InterfaceChoice, Error> choose_interface(bool socket_is_v6, const MulticastOpts& opts);

}  // namespace swarmkeep_dualstack_sockets::detail
