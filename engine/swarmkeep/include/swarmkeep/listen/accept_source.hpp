// What an accept loop needs of a listener: the next accepted connection, split into
// its two halves, and the kind of every connection it yields.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/connection_kind.hpp"
#include "swarmkeep/dualstack_sockets/socket_addr.hpp"
#include "swarmkeep/vectored_traits.hpp"

namespace swarmkeep::listen {

struct Accepted {
    swarmkeep_dualstack_sockets::SocketAddr addr;
    vectored_traits::BoxedVectoredReader reader;
    BoxedWriter writer;
};

class AcceptSource {
public:
    virtual ~AcceptSource() = default;
    // Errors carry the listener's context ("error accepting TCP", "error accepting uTP").
    virtual boost::asio::awaitable<base::Result<Accepted>> accept() = 0;
    [[nodiscard]] virtual ConnectionKind kind() const noexcept = 0;
};

}  // namespace swarmkeep::listen
