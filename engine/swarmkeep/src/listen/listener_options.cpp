// Binding the session's TCP listener and uTP socket on one port.
#include "swarmkeep/listen/listener_options.hpp"

#include <boost/asio/this_coro.hpp>

#include "swarmkeep/base/log.hpp"

namespace swarmkeep::listen {

namespace sds = swarmkeep_dualstack_sockets;

namespace {

constexpr std::string_view k_target = "swarmkeep::listen";

// Binds the UDP socket and runs uTP over it.
base::Result<std::shared_ptr<swarmkeep_utp::UtpSocket>> bind_utp(const boost::asio::any_io_executor& executor,
                                                                 const SocketAddr& addr, const sds::BindDevice* device,
                                                                 swarmkeep_utp::UtpSocketOptions options) {
    auto udp = sds::UdpSocket::bind(executor, addr,
                                    sds::BindOpts{.device = device, .request_dualstack = true, .reuse_address = true});
    if (!udp) {
        return std::unexpected(udp.error().to_base());
    }
    return swarmkeep_utp::UtpSocket::create(std::make_shared<sds::UdpSocket>(std::move(*udp)), std::move(options));
}

}  // namespace

std::optional<std::uint16_t> announce_port_for(const SocketAddr& bound,
                                               std::optional<std::uint16_t> configured) noexcept {
    if (configured) {
        return configured;
    }
    if (sds::is_loopback(bound.ip())) {
        return std::nullopt;
    }
    return bound.port();
}

boost::asio::awaitable<base::Result<ListenResult>> ListenerOptions::start(runtime::CancellationToken token,
                                                                          const sds::BindDevice* device) const {
    const auto executor = co_await boost::asio::this_coro::executor;
    swarmkeep_utp::UtpSocketOptions utp_options = utp_opts.value_or(swarmkeep_utp::UtpSocketOptions{});
    utp_options.cancel = token;

    SocketAddr addr = listen_addr;
    if (ipv4_only && addr.is_v6() && addr.ip().is_unspecified()) {
        addr = SocketAddr(sds::IpAddr::unspecified(sds::Family::v4), addr.port());
    }

    ListenResult result;
    result.enable_upnp_port_forwarding = enable_upnp_port_forwarding;
    result.max_pending_incoming = max_pending_incoming;

    if (mode != ListenerMode::UtpOnly) {
        auto listener =
            sds::TcpListener::bind(executor, addr, sds::BindOpts{.device = device, .request_dualstack = !ipv4_only});
        if (!listener) {
            co_return std::unexpected(base::Error("error starting TCP listener", listener.error().to_base()));
        }
        addr = listener->local_addr();
        log::info(k_target, "Listening on TCP {} for incoming peer connections", addr.to_string());
        result.tcp_listener.emplace(std::move(*listener));
    }

    if (mode != ListenerMode::TcpOnly) {
        auto utp = bind_utp(executor, addr, device, std::move(utp_options));
        if (!utp) {
            if (!result.tcp_listener) {
                co_return std::unexpected(std::move(utp).error());
            }
            log::error(k_target, "Error listening on UDP {}: {}", addr.to_string(), utp.error().chain());
        } else {
            result.utp_socket = std::move(*utp);
            addr = result.utp_socket->local_addr();
            log::info(k_target, "Listening on UDP {} for incoming uTP peer connections", addr.to_string());
        }
    } else {
        // Refused SYNs are rate-limited by the endpoint like any other reset.
        swarmkeep_utp::UtpSocketOptions refusing = utp_options;
        refusing.endpoint.accept_incoming = false;
        if (auto utp = bind_utp(executor, addr, device, std::move(refusing))) {
            result.utp_refuser = std::move(*utp);
        } else {
            log::debug(k_target, "uTP is off and UDP {} cannot be bound to refuse uTP peers: {}", addr.to_string(),
                       utp.error().chain());
        }
    }

    result.addr = addr;
    result.announce_port = announce_port_for(addr, announce_port);
    co_return result;
}

}  // namespace swarmkeep::listen
