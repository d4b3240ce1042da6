// Engine sessions for the transport benchmarks: nothing but one peer on
// loopback over the chosen transport.
#pragma once

#include "swarmkeep/listen/listener_options.hpp"
#include "swarmkeep/session/session.hpp"

namespace bench_sessions {

// No DHT, local discovery, trackers or peer exchange; one listener on 127.0.0.1
// for the chosen transport, and outgoing connections over it alone.
inline swarmkeep::session::SessionOptions loopback_only(bool utp) {
    swarmkeep::session::SessionOptions o;
    o.dht.reset();
    o.disable_lsd = true;
    o.disable_pex = true;
    o.disable_trackers = true;
    o.ipv4_only = true;
    swarmkeep::listen::ListenerOptions listen;
    listen.listen_addr = swarmkeep_dualstack_sockets::SocketAddr::parse("127.0.0.1:0").value();
    listen.mode = utp ? swarmkeep::listen::ListenerMode::UtpOnly : swarmkeep::listen::ListenerMode::TcpOnly;
    listen.ipv4_only = true;
    o.listen = listen;
    swarmkeep::session::ConnectionOptions connect;
    connect.enable_tcp = !utp;
    o.connect = connect;
    return o;
}

}  // namespace bench_sessions
