#include "support/utp_sessions.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "swarmkeep/listen/listener_options.hpp"
#include "torrent_state/live/live_state.hpp"

namespace utp_sessions {

ss::SessionOptions utp_only_options(const std::string& listen_ip) {
    ss::SessionOptions o;
    o.dht.reset();
    o.disable_lsd = true;
    o.disable_trackers = true;
    swarmkeep::listen::ListenerOptions listen;
    listen.listen_addr = swarmkeep_dualstack_sockets::SocketAddr::parse(listen_ip + ":0").value();
    listen.mode = swarmkeep::listen::ListenerMode::UtpOnly;
    listen.ipv4_only = true;
    o.listen = listen;
    o.ipv4_only = true;
    ss::ConnectionOptions connect;
    connect.enable_tcp = false;
    o.connect = connect;
    return o;
}

ss::AddSource bytes_source(const live_test::GeneratedTorrent& t) {
    return ss::AddTorrentFileBytes{std::make_shared<const swarmkeep_bencode::ByteBuffer>(t.torrent_bytes)};
}

bool finished(const std::shared_ptr<swarmkeep::ManagedTorrent>& t) {
    const auto live = t->live();
    return live && live->is_finished();
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

Attempts outgoing_v4(const ss::SessionImpl& session) {
    // socks v4/v6, then tcp v4 (attempts, successes, errors), tcp v6, utp v4, utp v6
    const auto c = session.stats_snapshot().connections;
    return Attempts{c[6], c[12], c[13]};
}

bool tcp_accepts(const std::string& ip, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace utp_sessions
