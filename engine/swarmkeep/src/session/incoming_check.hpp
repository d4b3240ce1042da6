// The check of a stream that the session's TCP or uTP listener accepted, before
// anything is written to the peer: IP block and allow lists, the application's
// incoming stream transform (message stream encryption), the peer's handshake, our
// own peer id, the torrent the peer asks for and whether it is live. A stream that
// passes is handed back with its read buffer and handshake, so the live torrent
// takes the peer over without reading again; one that fails is dropped (closed)
// and the error returned. Nothing is ever sent to the peer here.
//
// Bounded: every wait has a time limit (the transform and the handshake the
// session's read/write timeout, the initialization wait 5 s), and the session caps
// how many checks run at once, refusing streams beyond that at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "peer_connection/incoming_connection.hpp"
#include "read_buf.hpp"
#include "swarmkeep/base/error.hpp"
#include "swarmkeep/connection_kind.hpp"
#include "swarmkeep/dualstack_sockets/socket_addr.hpp"
#include "swarmkeep/ip_ranges.hpp"
#include "swarmkeep/peer_protocol/handshake.hpp"
#include "swarmkeep/stream_transform.hpp"
#include "swarmkeep/vectored_traits.hpp"

namespace swarmkeep::torrent_state::live {
class LiveState;
}  // namespace swarmkeep::torrent_state::live

namespace swarmkeep::session {

using SocketAddr = swarmkeep_dualstack_sockets::SocketAddr;

using peer_connection::CheckedIncomingConnection;

struct CheckedIncoming {
    std::shared_ptr<torrent_state::live::LiveState> live;
    CheckedIncomingConnection connection;
};

// A torrent of the session as the check sees it.
class IncomingTorrent {
public:
    virtual ~IncomingTorrent() = default;
    [[nodiscard]] virtual std::size_t id() const = 0;
    [[nodiscard]] virtual InfoHash20 info_hash() const = 0;
    [[nodiscard]] virtual std::optional<InfoHash20> second_info_hash() const = 0;
    // Completes once the torrent has left its initializing state; an error for a
    // torrent in its error state. Cancellable.
    virtual boost::asio::awaitable<base::Status> wait_until_initialized() = 0;
    // Its live state, or null when it is not live.
    [[nodiscard]] virtual std::shared_ptr<torrent_state::live::LiveState> live() = 0;
};

// Caps the checks in flight: a pass is held for the length of one check.
class IncomingCheckGate {
public:
    static constexpr std::size_t default_max_in_flight = 128;

    class Pass {
    public:
        Pass(Pass&& other) noexcept : m_gate(std::exchange(other.m_gate, nullptr)) {}
        Pass& operator=(Pass&&) = delete;
        ~Pass() {
            if (m_gate != nullptr) {
                m_gate->m_in_flight.fetch_sub(1, std::memory_order_acq_rel);
            }
        }

    private:
        friend class IncomingCheckGate;
        explicit Pass(IncomingCheckGate* gate) : m_gate(gate) {}
        IncomingCheckGate* m_gate;
    };

    explicit IncomingCheckGate(std::size_t max_in_flight = default_max_in_flight)
        : m_max(max_in_flight == 0 ? 1 : max_in_flight) {}
    IncomingCheckGate(const IncomingCheckGate&) = delete;
    IncomingCheckGate& operator=(const IncomingCheckGate&) = delete;

    // A pass, or none while max_in_flight checks run. The gate outlives its passes.
    [[nodiscard]] std::optional<Pass> try_enter() noexcept;
    [[nodiscard]] std::size_t in_flight() const noexcept { return m_in_flight.load(std::memory_order_acquire); }
    [[nodiscard]] std::size_t max_in_flight() const noexcept { return m_max; }

private:
    std::size_t m_max;
    std::atomic<std::size_t> m_in_flight{0};
};

// What the check reads of the engine session. Implementations take their torrent
// table's read lock inside collect_info_hashes and find_torrent only.
class IncomingCheckSession {
public:
    virtual ~IncomingCheckSession() = default;
    // The peer connections' read/write timeout (10 s when none is set).
    [[nodiscard]] virtual std::optional<std::chrono::nanoseconds> read_write_timeout() const = 0;
    [[nodiscard]] virtual const ip_ranges::IpRanges& block_list() const = 0;
    [[nodiscard]] virtual const ip_ranges::IpRanges* allow_list() const = 0;  // null: none
    virtual void count_blocked_incoming_connection() = 0;
    [[nodiscard]] virtual std::shared_ptr<const IncomingStreamTransform> incoming_transform() const = 0;
    // The primary info hash of every torrent, in the table's order.
    [[nodiscard]] virtual std::vector<InfoHash20> collect_info_hashes() const = 0;
    // The first torrent whose primary or second info hash is that one.
    [[nodiscard]] virtual std::shared_ptr<IncomingTorrent> find_torrent(const InfoHash20& info_hash) const = 0;
    [[nodiscard]] virtual std::array<std::byte, 20> peer_id() const = 0;
    [[nodiscard]] virtual IncomingCheckGate& incoming_check_gate() = 0;
};

// How long a torrent may take to finish initializing before its peers are refused.
inline constexpr std::chrono::seconds initialization_wait = std::chrono::seconds(5);

// Errors (general errors): "Incoming ip {ip} is in blocklist", "Incoming ip {ip} is
// not in allowlist" (both counted as blocked), "too many incoming connections
// being checked", "incoming stream transform failed" over the transform's error
// (or over "timeout transforming stream"), "error reading handshake" over the read
// error, "seems like we are connecting to ourselves, ignoring", "didn't find a
// matching torrent {hex}", "torrent {id} is not live, ignoring connection".
boost::asio::awaitable<base::Result<CheckedIncoming>> check_incoming_connection(
    std::shared_ptr<IncomingCheckSession> session, SocketAddr addr, vectored_traits::BoxedVectoredReader reader,
    BoxedWriter writer, ConnectionKind kind);

}  // namespace swarmkeep::session
