// Local service discovery (BEP 14): finds peers of a torrent on the local network.
// One multicast socket on port 6771 (IPv4 group 239.192.152.143, IPv6 group
// ff15::efc0:988f) per session; each torrent asks for a stream of the peers heard
// announcing its info hash, and, with a port, announces that port itself at once
// and then every announce interval while its stream lives.
//
// What other hosts send is bounded: announces over k_max_announce_bytes are not
// read, each sender and all senders together are rate-limited, and a stream that
// is not taken from drops peers rather than holding the socket back. Our own
// announces, which the group loops back, are recognised by a random cookie.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/dualstack_sockets/bind_device.hpp"
#include "swarmkeep/dualstack_sockets/multicast_opts.hpp"
#include "swarmkeep/dualstack_sockets/socket_addr.hpp"
#include "swarmkeep/lsd/message.hpp"
#include "swarmkeep/lsd/rate_limit.hpp"
#include "swarmkeep/runtime/cancellation.hpp"
#include "swarmkeep/runtime/item_stream.hpp"

namespace swarmkeep::lsd {

using SocketAddr = swarmkeep_dualstack_sockets::SocketAddr;

struct LsdOptions {
    // Stops the receive loop and every announce when cancelled.
    runtime::CancellationToken cancel;
    // Not owned; only read while create() runs. Null: every interface.
    const swarmkeep_dualstack_sockets::BindDevice* bind_device = nullptr;
    // The one address the session listens on: discovery keeps to the interface that
    // holds it (its groups joined there only, announces sent from it) and hears only
    // senders of that interface's network. None: every interface.
    std::optional<swarmkeep_dualstack_sockets::IpAddr> local_addr;
    std::uint16_t port = 6771;
    // Groups, with the port above.
    swarmkeep_dualstack_sockets::IpAddr ipv4_group = *swarmkeep_dualstack_sockets::IpAddr::parse("239.192.152.143");
    swarmkeep_dualstack_sockets::IpAddr ipv6_group = *swarmkeep_dualstack_sockets::IpAddr::parse("ff15::efc0:988f");
    std::chrono::seconds announce_interval{300};
    RateLimits limits;
};

class LocalServiceDiscovery {
public:
    // Binds [::]:port (or, with a local address, the unspecified address of its
    // family; address reuse on, so several clients of one host share it), joins the
    // groups and starts the receive loop on the executor. Errors: "error binding LSD
    // socket" with the socket layer's error.
    static base::Result<std::shared_ptr<LocalServiceDiscovery>> create(const boost::asio::any_io_executor& executor,
                                                                       LsdOptions options);

    ~LocalServiceDiscovery();
    LocalServiceDiscovery(const LocalServiceDiscovery&) = delete;
    LocalServiceDiscovery& operator=(const LocalServiceDiscovery&) = delete;

    // Peers heard announcing info_hash from now on: the sender's address with the
    // announced port. With announce_port, that port is announced for info_hash while
    // the stream lives. Dropping the stream stops both.
    [[nodiscard]] runtime::ItemStream<SocketAddr> stream(const InfoHash20& info_hash,
                                                         std::optional<std::uint16_t> announce_port);

    // The cookie our announces carry.
    [[nodiscard]] const std::string& cookie() const noexcept;

    struct Impl;

private:
    explicit LocalServiceDiscovery(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}
    std::shared_ptr<Impl> m_impl;
};

}  // namespace swarmkeep::lsd
