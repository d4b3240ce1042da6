// A network interface the user named, to which the engine's sockets are pinned.
// Resolved once when an engine session starts and shared read-only afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "swarmkeep/dualstack_sockets/error.hpp"
#include "swarmkeep/dualstack_sockets/nic.hpp"
#include "swarmkeep/dualstack_sockets/socket_addr.hpp"

namespace swarmkeep_dualstack_sockets {

class BindDevice {
public:
    // Resolves the name among the machine's interfaces. Errors: BindDeviceInvalid for a
    // name holding a NUL byte, a failed listing, no matching interface, or a match
    // without a non-zero index or a usable IPv4 address.
    static Result<BindDevice> create(std::string_view name);
    // The same over a given interface list (the listing step left out).
    static Result<BindDevice> from_nics(std::string_view name, std::span<const Nic> nics);

    [[nodiscard]] const std::string& name() const noexcept { return m_name; }
    [[nodiscard]] std::uint32_t index() const noexcept { return m_index; }
    [[nodiscard]] const std::optional<IpAddr>& ipv6() const noexcept { return m_ipv6; }
    // Always present on a resolved device.
    [[nodiscard]] const std::optional<IpAddr>& ipv4() const noexcept { return m_ipv4; }
    // The device's address of that family, if it has one.
    [[nodiscard]] std::optional<IpAddr> ip_for(Family family) const noexcept;

private:
    BindDevice() = default;

    std::string m_name;  // as the user gave it, no NUL byte
    std::uint32_t m_index = 0;
    std::optional<IpAddr> m_ipv6;
    std::optional<IpAddr> m_ipv4;
};

// Interface names match when they have the same length and the same bytes after
// mapping ASCII A-Z to a-z on both sides.
[[nodiscard]] bool interface_name_matches(std::string_view a, std::string_view b) noexcept;

}  // namespace swarmkeep_dualstack_sockets
