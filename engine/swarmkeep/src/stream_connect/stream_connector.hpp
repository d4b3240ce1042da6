// Opens every outgoing peer stream: through the SOCKS5 proxy when one is set
// (then always), otherwise TCP and uTP raced, TCP with a one-second head start.
// The application's outgoing stream transform (message stream encryption) may
// then wrap the stream before any BitTorrent byte is sent. It counts attempts,
// successes and errors per transport and address family.
//
// Some peers take uTP only but still accept TCP and close it at once. A peer
// whose TCP stream closes before anything came from it is tried over uTP
// straight away, and remembered: later connections to it race with uTP ahead.
// A uTP handshake that the peer refuses (a reset, or a FIN in place of its
// answer) is made again a few times within four seconds, since libtorrent turns
// connections away so for moments.
//
// Built once per engine session and shared; connect() may run in many tasks at
// once. Besides the counters, only that memory of peers changes, under a lock
// held for no await. IPv4-mapped IPv6 peer addresses are treated as the IPv4
// addresses they are, in checks, counters, logs and errors.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_set>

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
    // The address the session listens on when it is one address: TCP connections
    // leave from it, so that what a peer or tracker sees is where we listen, and
    // peers of the other family are not dialled.
    std::optional<swarmkeep_dualstack_sockets::IpAddr> local_ip;
};

struct ConnectedStream {
    vectored_traits::BoxedVectoredReader reader;
    BoxedWriter writer;
    ConnectionKind kind = ConnectionKind::Tcp;
};

// Which transports one connect may use: the race (uTP ahead for a peer that is
// remembered for it), or uTP alone.
enum class Transports : std::uint8_t { Any, UtpOnly };

// Whether a stream error means the peer closed or reset the connection.
[[nodiscard]] bool closed_by_peer(const std::error_code& ec) noexcept;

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
    // With transports UtpOnly, only uTP is tried (UtpDisabled without a uTP
    // socket or with a proxy). With a local address, a peer of the other family
    // fails at once (General "no address of the peer's family to connect from: ...").
    boost::asio::awaitable<Result<ConnectedStream>> connect(SocketAddr peer, InfoHash20 info_hash,
                                                            Transports transports = Transports::Any) const;

    // The peer closed a TCP connection before anything came from it (its
    // BitTorrent handshake, or the encryption handshake): it is dialled with uTP
    // ahead from now on. Returns whether a uTP attempt is possible at all.
    bool note_tcp_closed_early(const SocketAddr& peer) const;
    // Whether connections to the peer race with uTP ahead.
    [[nodiscard]] bool leads_with_utp(const SocketAddr& peer) const;

    [[nodiscard]] const ConnectorStats& stats() const noexcept { return m_stats; }

private:
    // Which attempt of a race starts at once: the other waits for its head start
    // or for the first to fail.
    enum class Lead : std::uint8_t { Tcp, Utp, UtpOnly };

    explicit StreamConnector(StreamConnectorConfig config) : m_config(std::move(config)) {}

    [[nodiscard]] bool can_use_utp() const noexcept { return m_config.utp_socket != nullptr && !m_config.proxy; }
    boost::asio::awaitable<Result<ConnectedStream>> connect_on_strand(SocketAddr peer, InfoHash20 info_hash,
                                                                      Transports transports) const;
    boost::asio::awaitable<Result<ConnectedStream>> connect_socks(const SocketAddr& peer) const;
    boost::asio::awaitable<Result<ConnectedStream>> race_tcp_utp(const SocketAddr& peer, Lead lead) const;

    StreamConnectorConfig m_config;
    mutable ConnectorStats m_stats;
    // Peers remembered for uTP ahead, at most k_utp_first_peers (the oldest go).
    mutable std::mutex m_utp_first_mutex;
    mutable std::unordered_set<SocketAddr> m_utp_first;
    mutable std::deque<SocketAddr> m_utp_first_order;
};

}  // namespace swarmkeep::stream_connect
