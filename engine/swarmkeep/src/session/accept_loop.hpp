// The loop that serves one listener of the session: it accepts connections, checks
// each one (block and allow lists, handshake, torrent) and hands those that pass
// to their live torrent. At most max_pending checks run at once; beyond that new
// connections wait in the listener's own queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "listen/accept_source.hpp"
#include "session/incoming_check.hpp"
#include "swarmkeep/base/error.hpp"

namespace swarmkeep::session {

struct AcceptLoopHooks {
    // A counted reference to the session, or null once it is gone.
    std::function<std::shared_ptr<IncomingCheckSession>()> upgrade_session;
    // Hands a connection that passed its check to the torrent's live state.
    std::function<void(CheckedIncoming)> admit;
};

inline constexpr std::uint64_t default_max_pending_incoming = 256;

// Runs until cancelled (the checks in flight end with it; the accept the cancel
// cuts short is not logged) or until a connection
// arrives after the session is gone ("session is dead"). An accept error is logged
// and followed by a pause of error_pause; checks already under way go on meanwhile.
boost::asio::awaitable<base::Status> accept_incoming(AcceptLoopHooks hooks,
                                                     std::unique_ptr<listen::AcceptSource> source,
                                                     std::uint64_t max_pending,
                                                     std::chrono::milliseconds error_pause = std::chrono::seconds(10));

}  // namespace swarmkeep::session
