#include "support/engine_peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "swarmkeep/listen/listener_options.hpp"
#include "swarmkeep/session/session.hpp"

namespace bittorrent::testing {

namespace fs = std::filesystem;
namespace ss = swarmkeep::session;
using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& done, std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

bool accepts_connections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

swarmkeep_dualstack_sockets::SocketAddr loopback(std::uint16_t port) {
    return swarmkeep_dualstack_sockets::SocketAddr::parse("127.0.0.1:" + std::to_string(port)).value();
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ss::SessionOptions loopback_session_options() {
    ss::SessionOptions o;
    o.dht.reset();
    o.disable_lsd = true;
    o.disable_pex = true;
    swarmkeep::listen::ListenerOptions listen;
    listen.listen_addr = swarmkeep_dualstack_sockets::SocketAddr::parse("127.0.0.1:0").value();
    o.listen = listen;
    return o;
}

Engines::~Engines() {
    for (auto& s : m_sessions) {
        swarmkeep::runtime::block_on(m_rt, s->stop());
    }
}

std::shared_ptr<ss::Session> Engines::start(ss::SessionOptions options) {
    auto s = swarmkeep::runtime::block_on(m_rt, ss::Session::create(m_rt, m_folder, std::move(options)));
    EXPECT_TRUE(s) << s.error().chain();
    if (!s) {
        return nullptr;
    }
    m_sessions.push_back(*s);
    return *s;
}

swarmkeep::TorrentHandle Engines::add(ss::Session& session, const ss::AddSource& source, const fs::path& folder,
                                      bool have_data, std::vector<swarmkeep_dualstack_sockets::SocketAddr> peers) {
    ss::AddParams p;
    p.output_folder = folder.string();
    p.append_default_sub_folder = true;
    p.allow_overwrite = have_data;
    if (!peers.empty()) {
        p.initial_peers = std::move(peers);
    }
    auto added = swarmkeep::runtime::block_on(m_rt, session.add_torrent(source, p));
    EXPECT_TRUE(added) << added.error().chain();
    if (!added) {
        return {};
    }
    if (const auto* a = std::get_if<ss::AddedTorrent>(&*added)) {
        return a->handle;
    }
    ADD_FAILURE() << "the torrent was not added";
    return {};
}

bool finished(const swarmkeep::TorrentHandle& t) {
    const auto live = t.live();
    return live && live->finished;
}

std::vector<std::string> aria2_args(const fs::path& out, std::uint16_t listen_port) {
    return {"aria2c",
            "--no-conf",
            "--enable-dht=false",
            "--enable-dht6=false",
            "--bt-enable-lpd=false",
            "--enable-peer-exchange=false",
            "--bt-external-ip=127.0.0.1",
            "--listen-port=" + std::to_string(listen_port),
            "--summary-interval=0",
            "--console-log-level=notice",
            "--stop-with-process=" + std::to_string(::getpid()),
            "-d",
            out.string()};
}

}  // namespace bittorrent::testing
