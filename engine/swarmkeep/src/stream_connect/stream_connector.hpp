// Opens every outgoing peer stream: through the SOCKS5 proxy when one is set
// (then always), otherwise TCP and uTP raced, TCP with a one-second head start.
// The application's outgoing stream transform (message stream encryption) may
// then wrap the stream before any BitTorrent byte is sent. It counts attempts,
// successes and errors per transport and address family.
//
// Built once per engine session and shared read-only; connect() may run in many
// tasks at once. IPv4-mapped IPv6 peer addresses are treated as the IPv4
// addresses they are, in checks, counters, logs and errors.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "stream_connect/socks_proxy_config.hpp"
#include "swarmkeep/base/error.hpp"
#include "swarmkeep/connection_kind.hpp"
#include "swarmkeep/dualstack_sockets/bind_device.hpp"
#include "swarmkeep/dualstack_sockets/socket_addr.hpp"
#include "swarmkeep/stream_transform.hpp"
#include "swarmkeep/vectored_traits.hpp"

namespace swarmkeep::stream_connect {

using SocketAddr = swarmkeep_dualstack_sockets::SocketAddr;

// The session's uTP socket as the connector dials through it. The uTP transport
// implements this; without one the connector has no uTP arm. connect() must honour
// Asio cancellation (the race drops a losing attempt) and may run in many tasks.
class UtpSocket {
public:
    virtual ~UtpSocket() = default;
    virtual boost::asio::awaitable<base::Result<vectored_traits::VectoredHalves>> connect(SocketAddr peer) = 0;
};

struct ConnectionCounters {
    std::atomic<std::uint64_t> attempts{0};
    std::atomic<std::uint64_t> successes{0};
    std::atomic<std::uint64_t> errors{0};
};

struct ConnectionStats {
    ConnectionCounters v4;
    ConnectionCounters v6;
};

struct ConnectorStats {
    ConnectionStats socks;
    ConnectionStats tcp;
    ConnectionStats utp;

    // The eighteen counters in declaration order (socks v4 attempts first).
    [[nodiscard]] std::array<std::uint64_t, 18> snapshot() const noexcept;
};

struct StreamConnectorConfig {
    std::optional<SocksProxyConfig> proxy;
    std::optional<swarmkeep_dualstack_sockets::BindDevice> bind_device;
    std::shared_ptr<UtpSocket> utp_socket;  // null: uTP disabled
    std::shared_ptr<const StreamTransform> outgoing_transform;
    bool enable_tcp = true;
    bool ipv4_only = false;
};

struct ConnectedStream {
    vectored_traits::BoxedVectoredReader reader;
    BoxedWriter writer;
    ConnectionKind kind = ConnectionKind::Tcp;
};

class StreamConnector {
public:
    // Fails with "no way to connect to peers, enable TCP, uTP or socks proxy" when
    // there is neither a proxy, nor TCP, nor a uTP socket.
    static base::Result<std::shared_ptr<StreamConnector>> create(StreamConnectorConfig config);

    // A connected stream to the peer, for the torrent of that info hash. No time
    // limit of its own: the caller's deadline covers it, the transform included;
    // cancelling it abandons every attempt and closes their sockets. Errors (texts
    // in swarmkeep::Error): General "invalid peer address (port 0): ..." and "ipv6
    // disabled, skipping connection to ...", SocksConnect, TcpConnect, UtpConnect,
    // Connect, ConnectDisabled, General with the transform's error.
    boost::asio::awaitable<Result<ConnectedStream>> connect(SocketAddr peer, InfoHash20 info_hash) const;

    [[nodiscard]] const ConnectorStats& stats() const noexcept { return m_stats; }

private:
    explicit StreamConnector(StreamConnectorConfig config) : m_config(std::move(config)) {}

    boost::asio::awaitable<Result<ConnectedStream>> connect_on_strand(SocketAddr peer, InfoHash20 info_hash) const;
    boost::asio::awaitable<Result<ConnectedStream>> connect_socks(const SocketAddr& peer) const;
    boost::asio::awaitable<Result<ConnectedStream>> race_tcp_utp(const SocketAddr& peer) const;

    StreamConnectorConfig m_config;
    mutable ConnectorStats m_stats;
};

}  // namespace swarmkeep::stream_connect
