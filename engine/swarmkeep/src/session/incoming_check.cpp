// The incoming connection check, step by step.
#include "session/incoming_check.hpp"

#include <fmt/core.h>

#include "peer_connection/with_timeout.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/bencode/id.hpp"

namespace swarmkeep::session {

namespace asio = boost::asio;
namespace sds = swarmkeep_dualstack_sockets;
using peer_connection::race_deadline;

namespace {

// Takes an accepted stream through its checks in order: address lists, a slot in the gate, the
// optional transform, the handshake, then the torrent's lookup and state. The gate is an atomic
// counter, and the pass it hands out lives in the coroutine's frame, so every return after that
// point gives the slot back. Reader and writer are owned by the coroutine and leave it only in a
// successful result.
constexpr std::string_view k_target = "swarmkeep::session";

std::string not_live(std::size_t id) { return fmt::format("torrent {} is not live, ignoring connection", id); }

}  // namespace

// Lock-free. A failed exchange reloads now, so the limit is tested again before each retry and the
// count cannot exceed m_max. With a limit of 128 and 127 in flight, two racing callers cannot both
// enter: one stores 128, the other then reads 128 and gets none.
std::optional<IncomingCheckGate::Pass> IncomingCheckGate::try_enter() noexcept {
    std::size_t now = m_in_flight.load(std::memory_order_acquire);
    do {
        if (now >= m_max) {
            return std::nullopt;
        }
    } while (!m_in_flight.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel));
    return Pass(this);
}

asio::awaitable<base::Result<CheckedIncoming>> check_incoming_connection(std::shared_ptr<IncomingCheckSession> session,
                                                                         SocketAddr addr,
                                                                         vectored_traits::BoxedVectoredReader reader,
                                                                         BoxedWriter writer, ConnectionKind kind) {
    // Lists, logs and torrent tables know IPv4 peers by their IPv4 address only.
    addr = sds::canonical_socket_addr(addr);
    const auto timeout = session->read_write_timeout().value_or(std::chrono::seconds(10));

    const sds::IpAddr& ip = addr.ip();
    if (session->block_list().contains(ip)) {
        session->count_blocked_incoming_connection();
        co_return base::fail(fmt::format("Incoming ip {} is in blocklist", ip.to_string()));
    }
    if (const auto* allow = session->allow_list(); allow != nullptr && !allow->contains(ip)) {
        session->count_blocked_incoming_connection();
        co_return base::fail(fmt::format("Incoming ip {} is not in allowlist", ip.to_string()));
    }

    // Taken after the address lists, so a blocked peer uses up no slot, and held until the
    // coroutine ends, the wait for initialization included.
    auto pass = session->incoming_check_gate().try_enter();
    if (!pass) {
        co_return base::fail("too many incoming connections being checked");
    }

    if (auto transform = session->incoming_transform()) {
        std::vector<InfoHash20> hashes = session->collect_info_hashes();
        // Named, not braced inside the co_await: g++ 12 would not move out of reader and writer.
        StreamHalves halves{std::move(reader), std::move(writer)};
        auto transformed =
            co_await race_deadline(timeout, transform->transform(addr, std::move(hashes), std::move(halves)));
        // Two layers of result: the outer one is empty when the time ran out, the inner one
        // carries the transform's own error.
        if (!transformed) {
            co_return base::fail(
                base::Error("incoming stream transform failed", base::Error("timeout transforming stream")));
        }
        if (!*transformed) {
            co_return base::fail(base::Error("incoming stream transform failed", std::move(transformed->error())));
        }
        reader = vectored_traits::with_fallback(std::move((*transformed)->reader));
        writer = std::move((*transformed)->writer);
    }

    // Handed on with the result, since it may already hold bytes the peer sent after its
    // handshake.
    read_buf::ReadBuf read_buf;
    auto handshake = co_await peer_connection::with_timeout("reading", timeout, read_buf.read_handshake(*reader));
    if (!handshake) {
        co_return base::fail(base::Error("error reading handshake", handshake.error().to_base()));
    }
    log::trace(k_target, "received handshake from {}: {}", addr.to_string(), handshake->to_string());

    if (handshake->peer_id == session->peer_id()) {
        co_return base::fail("seems like we are connecting to ourselves, ignoring");
    }
    auto torrent = session->find_torrent(handshake->info_hash);
    if (!torrent) {
        co_return base::fail(fmt::format("didn't find a matching torrent {}",
                                         swarmkeep_bencode::to_hex(swarmkeep_bencode::ByteView(handshake->info_hash))));
    }
    const std::size_t id = torrent->id();
    auto initialized = co_await race_deadline(std::chrono::duration_cast<std::chrono::nanoseconds>(initialization_wait),
                                              torrent->wait_until_initialized());
    // The first test is the time limit, the second a torrent in its error state; the peer is
    // dropped with the same message for both.
    if (!initialized || !*initialized) {
        co_return base::fail(not_live(id));
    }
    // Leaving the initializing state does not make a torrent live, so a null is still possible
    // here.
    auto live = torrent->live();
    if (!live) {
        co_return base::fail(not_live(id));
    }
    co_return CheckedIncoming{
        std::move(live),
        CheckedIncomingConnection{addr, kind, std::move(reader), std::move(writer), std::move(read_buf), *handshake}};
}

}  // namespace swarmkeep::session
