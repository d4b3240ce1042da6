// Engine sessions that reach peers over uTP only: no TCP listener and no outgoing
// TCP, so every transfer they make shows the uTP transport carrying the peer
// protocol end to end.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "managed_torrent.hpp"
#include "session/session_impl.hpp"
#include "support/live_harness.hpp"

namespace utp_sessions {

namespace ss = swarmkeep::session;

// No DHT, local discovery or trackers; one uTP socket on listen_ip with a port
// from the kernel; outgoing TCP off.
[[nodiscard]] ss::SessionOptions utp_only_options(const std::string& listen_ip = "127.0.0.1");

[[nodiscard]] ss::AddSource bytes_source(const live_test::GeneratedTorrent& t);

// Whether the torrent is live and has every selected piece.
[[nodiscard]] bool finished(const std::shared_ptr<swarmkeep::ManagedTorrent>& t);

// Polls every 50 ms until done() holds, at most bound.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds bound);

// The connector's counters of one kind of outgoing connection over IPv4.
struct Attempts {
    std::uint64_t tcp = 0;
    std::uint64_t utp = 0;
    std::uint64_t utp_successes = 0;
};
[[nodiscard]] Attempts outgoing_v4(const ss::SessionImpl& session);

// Whether anything accepts a TCP connection on 127.0.0.1:port right now.
[[nodiscard]] bool tcp_accepts(const std::string& ip, std::uint16_t port);

}  // namespace utp_sessions
