// Stand-ins for two records that the session options carry and that belong to
// modules still being written: the byte rates of the rate limiter and the
// listener options. When those modules land, this header only includes theirs.
#pragma once

#include <cstdint>
#include <optional>

#include "swarmkeep/dualstack_sockets/socket_addr.hpp"

namespace swarmkeep::limits {

// Bytes per second; 0 means no limit.
struct ByteRates {
    std::uint32_t download_bps = 0;
    std::uint32_t upload_bps = 0;

    friend bool operator==(const ByteRates&, const ByteRates&) = default;
};

}  // namespace swarmkeep::limits

namespace swarmkeep::listen {

enum class ListenerMode : unsigned char {
    TcpOnly,    // TCP listener only
    UtpOnly,    // uTP socket only
    TcpAndUtp,  // both, on the same port
};

struct ListenerOptions {
    // [::] port 0: every address, any free port.
    swarmkeep_dualstack_sockets::SocketAddr listen_addr{swarmkeep_dualstack_sockets::IpAddr::unspecified(swarmkeep_dualstack_sockets::Family::v6), 0};
    // Incoming connections each accept loop checks at once.
    std::uint64_t max_pending_incoming = 256;
    // Announced in place of the bound port.
    std::optional<std::uint16_t> announce_port;
    bool enable_upnp_port_forwarding = false;
    bool ipv4_only = false;
    ListenerMode mode = ListenerMode::TcpOnly;
};

}  // namespace swarmkeep::listen
