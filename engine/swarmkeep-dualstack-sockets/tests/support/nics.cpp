#include "support/nics.hpp"

#include <stdexcept>

namespace test_nics {

namespace sds = swarmkeep_dualstack_sockets;

sds::NicAddr addr(const std::string& text) {
    const auto slash = text.find('/');
    const auto ip = sds::IpAddr::parse(text.substr(0, slash));
    if (!ip) {
        throw std::invalid_argument("bad address " + text);
    }
    sds::NicAddr out{*ip, std::nullopt};
    if (slash != std::string::npos) {
        out.netmask = sds::netmask_from_prefix(ip->family(), static_cast<unsigned>(std::stoul(text.substr(slash + 1))));
    }
    return out;
}

sds::Nic nic(const std::string& name, std::uint32_t index, std::initializer_list<const char*> addrs) {
    sds::Nic n{name, index, {}};
    for (const char* a : addrs) {
        n.addrs.push_back(addr(a));
    }
    return n;
}

}  // namespace test_nics
