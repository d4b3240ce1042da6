// Test helpers for runs of our engine session against real peers on loopback:
// bounded waits, a port probe, a one-peer HTTP tracker, engine sessions started
// and stopped by the test, and aria2c's common arguments.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "swarmkeep/dualstack_sockets/socket_addr.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/session/add_torrent.hpp"
#include "swarmkeep/session/options.hpp"

namespace swarmkeep {
class TorrentHandle;
}
namespace swarmkeep::session {
class Session;
}

namespace bittorrent::testing {

// Polls until done() holds or the bound passes; the last answer of done().
bool wait_until(const std::function<bool()>& done, std::chrono::seconds bound);

// Whether something accepts TCP connections on 127.0.0.1:port.
bool accepts_connections(std::uint16_t port);

swarmkeep_dualstack_sockets::SocketAddr loopback(std::uint16_t port);

std::string read_text(const std::filesystem::path& p);

// Session options for a quiet engine on loopback: no DHT, local discovery or peer
// exchange, listening on a port the kernel picks.
swarmkeep::session::SessionOptions loopback_session_options();

// Engine sessions on one runtime, all stopped when this goes away.
class Engines {
public:
    explicit Engines(std::filesystem::path default_folder) : m_folder(std::move(default_folder)) {}
    ~Engines();
    Engines(const Engines&) = delete;
    Engines& operator=(const Engines&) = delete;

    // Null (with a test failure) when the session does not start.
    std::shared_ptr<swarmkeep::session::Session> start(swarmkeep::session::SessionOptions options);
    // Adds a .torrent into folder (a multi-file torrent in a folder of its name);
    // have_data opens files already there. Null (with a test failure) when refused.
    swarmkeep::TorrentHandle add(swarmkeep::session::Session& session, const swarmkeep::session::AddSource& source,
                                 const std::filesystem::path& folder, bool have_data,
                                 std::vector<swarmkeep_dualstack_sockets::SocketAddr> peers = {});
    swarmkeep::runtime::Runtime& runtime() { return m_rt; }

private:
    std::filesystem::path m_folder;
    swarmkeep::runtime::Runtime m_rt{2};
    std::vector<std::shared_ptr<swarmkeep::session::Session>> m_sessions;
};

// Live and holding every piece.
bool finished(const swarmkeep::TorrentHandle& t);

// aria2c on 127.0.0.1 without DHT, discovery or peer exchange, stopped with this
// process, writing into out.
std::vector<std::string> aria2_args(const std::filesystem::path& out, std::uint16_t listen_port);

}  // namespace bittorrent::testing
