// What an accept loop needs of a listener: the next incoming connection as its
// peer address and stream halves, and the kind of transport it came over.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/connection_kind.hpp"
#include "swarmkeep/dualstack_sockets/socket.hpp"
#include "swarmkeep/dualstack_sockets/socket_addr.hpp"
#include "swarmkeep/utp/socket.hpp"
#include "swarmkeep/vectored_traits.hpp"

namespace swarmkeep::listen {

struct Accepted {
    // Canonical: a peer on IPv4 reaching a dual-stack socket is given as the IPv4
    // address, so that logs, the allow and block lists and the peer table see one
    // form of it.
    swarmkeep_dualstack_sockets::SocketAddr addr;
    vectored_traits::VectoredHalves halves;
};

class AcceptSource {
public:
    virtual ~AcceptSource() = default;
    // Errors begin with "error accepting TCP" or "error accepting uTP".
    virtual boost::asio::awaitable<base::Result<Accepted>> accept() = 0;
    [[nodiscard]] virtual ConnectionKind kind() const noexcept = 0;
};

[[nodiscard]] std::unique_ptr<AcceptSource> tcp_accept_source(swarmkeep_dualstack_sockets::TcpListener listener);
[[nodiscard]] std::unique_ptr<AcceptSource> utp_accept_source(std::shared_ptr<swarmkeep_utp::UtpSocket> socket);

}  // namespace swarmkeep::listen
