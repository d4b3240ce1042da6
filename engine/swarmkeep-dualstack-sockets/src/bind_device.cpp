// Resolving a bind device by name.
#include "swarmkeep/dualstack_sockets/bind_device.hpp"

namespace swarmkeep_dualstack_sockets {

namespace {

char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool interface_name_matches(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

Result<BindDevice> BindDevice::create(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) {
        return std::unexpected(Error(Error::Kind::BindDeviceInvalid));
    }
    auto nics = list_nics();
    if (!nics) {
        return std::unexpected(Error(Error::Kind::BindDeviceInvalid));
    }
    return from_nics(name, *nics);
}

Result<BindDevice> BindDevice::from_nics(std::string_view name, std::span<const Nic> nics) {
    if (name.find('\0') != std::string_view::npos) {
        return std::unexpected(Error(Error::Kind::BindDeviceInvalid));
    }
    BindDevice device;
    device.m_name = std::string(name);
    for (const Nic& nic : nics) {
        if (!interface_name_matches(nic.name, name)) {
            continue;
        }
        if (device.m_index == 0) {
            device.m_index = nic.index;
        }
        for (const NicAddr& a : nic.addrs) {
            if (a.addr.is_v4()) {
                if (!device.m_ipv4 && !is_loopback(a.addr) && !is_link_local(a.addr)) {
                    device.m_ipv4 = a.addr;
                }
            } else if (!device.m_ipv6 && !a.addr.is_unspecified() && !is_link_local(a.addr)) {
                device.m_ipv6 = a.addr;
            }
        }
    }
    if (device.m_index == 0 || !device.m_ipv4) {
        return std::unexpected(Error(Error::Kind::BindDeviceInvalid));
    }
    return device;
}

std::optional<IpAddr> BindDevice::ip_for(Family family) const noexcept {
    return family == Family::v4 ? m_ipv4 : m_ipv6;
}

}  // namespace swarmkeep_dualstack_sockets
