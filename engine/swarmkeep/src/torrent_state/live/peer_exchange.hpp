// Peer exchange (ut_pex) for live peers: the sender that tells one peer which of
// the torrent's live peers came and went, and the intake that turns a received
// message into addresses worth dialling.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "peer_connection/writer_queue.hpp"
#include "peer_connection/writer_request.hpp"
#include "swarmkeep/dualstack_sockets/socket_addr.hpp"
#include "swarmkeep/peer_protocol/ut_pex.hpp"

namespace swarmkeep::torrent_state::live {

using SocketAddr = swarmkeep_dualstack_sockets::SocketAddr;

// Most addresses of each list in one message.
inline constexpr std::size_t k_pex_max_list = 50;
// Most candidates taken from one received message (50 IPv4 and 50 IPv6 added).
inline constexpr std::size_t k_pex_max_candidates = 2 * k_pex_max_list;
// Most peer-exchange peers a torrent keeps queued or dead at once; beyond it new
// candidates are dropped, so a flood of messages cannot grow the peer table.
inline constexpr std::size_t k_pex_max_table_entries = 2000;

// 10/8, 127/8, 172.16/12, 192.168/16; ::1, fe80::/10, fc00::/7.
[[nodiscard]] bool is_private_pex_address(const SocketAddr& addr) noexcept;
// Not private, where an IPv6 link-local recipient counts as public.
[[nodiscard]] bool is_public_pex_recipient(const SocketAddr& addr) noexcept;

// Hands the torrent's set of connectable live-peer addresses to f under its read lock.
using LiveAddressVisitor = std::function<void(const std::function<void(const std::unordered_set<SocketAddr>&)>& f)>;

using SentSet = std::unordered_set<SocketAddr>;

struct PexTick {
    std::vector<SocketAddr> connected;  // at most 50
    std::vector<SocketAddr> dropped;    // at most 50
};

// One tick's lists: live addresses not yet sent (private ones left out for a
// public recipient) and sent addresses no longer live.
[[nodiscard]] PexTick collect_pex_tick(const SocketAddr& recipient, const std::unordered_set<SocketAddr>& live,
                                       const SentSet& sent);

// The message for a tick, with the bytes its lists point to kept inside it.
[[nodiscard]] peer_connection::WriterRequest::UtPex pex_message(const PexTick& tick);

struct PexSenderTiming {
    std::chrono::milliseconds first_delay{std::chrono::seconds(10)};
    std::chrono::milliseconds interval{std::chrono::seconds(60)};
};

// Runs until the peer's writer queue is closed or the awaiting task is cancelled.
boost::asio::awaitable<void> send_pex_to_peer(SocketAddr recipient, LiveAddressVisitor live,
                                              peer_connection::WriterQueueSender tx, PexSenderTiming timing = {});

// What a received message may not name as a peer to dial.
struct PexIntakeFilter {
    // The addresses this session listens on (a peer naming them names us).
    std::vector<SocketAddr> own_addrs;
    bool ipv4_only = false;
};

// The addresses of a received message worth dialling: the added lists (IPv4,
// then IPv6) without addresses no peer can have (unspecified, multicast,
// broadcast, port 0, our own), duplicates dropped, at most k_pex_max_candidates.
// Dropped lists name peers that left: they are not dialled.
[[nodiscard]] std::vector<SocketAddr> pex_candidates(const swarmkeep_peer_protocol::UtPex& message,
                                                     const PexIntakeFilter& filter);

}  // namespace swarmkeep::torrent_state::live
