// Text forms of the addresses carried in peer wire bodies.
#include "swarmkeep/peer_protocol/net_addr.hpp"

#include <arpa/inet.h>

#include <fmt/core.h>

namespace swarmkeep_peer_protocol {

std::string Ipv4Addr::to_string() const {
    return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

std::string Ipv6Addr::to_string() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET6, octets.data(), text, sizeof text) == nullptr) {
        return "<invalid IPv6 address>";
    }
    return text;
}

std::string to_string(const IpAddr& ip) {
    return std::visit([](const auto& a) { return a.to_string(); }, ip);
}

std::string SocketAddr::to_string() const {
    if (const auto* v6 = std::get_if<Ipv6Addr>(&ip)) {
        return fmt::format("[{}]:{}", v6->to_string(), port);
    }
    return fmt::format("{}:{}", std::get<Ipv4Addr>(ip).to_string(), port);
}

}  // namespace swarmkeep_peer_protocol
