// The session-wide UDP tracker client (BEP 15): one dual-stack UDP socket, one
// reader task that hands every tracker datagram to the request waiting for its
// transaction id, and a cache of connection ids per tracker address shared by all
// torrents. A datagram is only taken as an answer when it comes from the address
// the request was sent to.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/dualstack_sockets/bind_device.hpp"
#include "swarmkeep/dualstack_sockets/socket.hpp"
#include "swarmkeep/runtime/cancellation.hpp"
#include "swarmkeep/tracker/timer.hpp"
#include "swarmkeep/tracker/udp_wire.hpp"

namespace swarmkeep_tracker_comms::tracker_comms_udp {

using swarmkeep::base::Error;
using swarmkeep::base::Status;

// Waiting time for an answer, from the end of the send.
inline constexpr std::chrono::seconds request_timeout{10};
// A connection id is reused while it is younger than this.
inline constexpr std::chrono::seconds connection_id_lifetime{60};

// What a tracker host resolved to: an IPv4 address, an IPv6 address, or both.
struct TrackerAddrs {
    std::optional<SocketAddr> v4;
    std::optional<SocketAddr> v6;

    // "Single(1.2.3.4:80)" or "Both(1.2.3.4:80, [::1]:80)".
    [[nodiscard]] std::string debug() const;
};

// An address literal without a lookup; a name through the system resolver (off the
// runtime's threads), keeping its first IPv4 and first IPv6 address. Errors:
// "error looking up hostname HOST" (the resolver's error as cause), "zero addresses
// returned looking up HOST".
[[nodiscard]] boost::asio::awaitable<Result<TrackerAddrs>> resolve_tracker(std::string host, std::uint16_t port);

class UdpTrackerClient;

// One waiting request's entry in the client's table; removed when this goes.
class PendingRequest {
public:
    PendingRequest(std::shared_ptr<UdpTrackerClient> client, std::uint32_t tid) noexcept
        : m_client(std::move(client)), m_tid(tid) {}
    PendingRequest(PendingRequest&& other) noexcept : m_client(std::move(other.m_client)), m_tid(other.m_tid) {}
    PendingRequest& operator=(PendingRequest&&) = delete;
    PendingRequest(const PendingRequest&) = delete;
    PendingRequest& operator=(const PendingRequest&) = delete;
    ~PendingRequest();

    [[nodiscard]] std::uint32_t tid() const noexcept { return m_tid; }

private:
    std::shared_ptr<UdpTrackerClient> m_client;
    std::uint32_t m_tid;
};

class UdpTrackerClient : public std::enable_shared_from_this<UdpTrackerClient> {
public:
    // Binds the session's tracker socket ([::]:0, dual-stack; or the local address with
    // port 0, which then reaches trackers of its family only; on the device when one is
    // given) and creates the client around it. Error: "error creating UDP socket at
    // ADDR" with the socket layer's error as cause.
    static Result<std::shared_ptr<UdpTrackerClient>> bind(
        const boost::asio::any_io_executor& executor, const swarmkeep_dualstack_sockets::BindDevice* device,
        swarmkeep::runtime::CancellationToken session_token, std::shared_ptr<Timer> timer = nullptr,
        std::optional<swarmkeep_dualstack_sockets::IpAddr> local_ip = std::nullopt);
    // Starts the reader task "udp_tracker" on the socket; it ends when session_token is
    // cancelled. timer (default: the real one) times requests and connection ids.
    static std::shared_ptr<UdpTrackerClient> create(swarmkeep_dualstack_sockets::UdpSocket socket,
                                                    swarmkeep::runtime::CancellationToken session_token,
                                                    std::shared_ptr<Timer> timer = nullptr);

    ~UdpTrackerClient();
    UdpTrackerClient(const UdpTrackerClient&) = delete;
    UdpTrackerClient& operator=(const UdpTrackerClient&) = delete;

    [[nodiscard]] const SocketAddr& local_addr() const noexcept;
    // Whether the socket can send to the address: a dual-stack one to either family,
    // one bound to an address only to its own.
    [[nodiscard]] bool reaches(const SocketAddr& addr) const noexcept;

    // Sends one request to addr and waits for its answer (Connect or Announce).
    // Errors: "cant generate transaction id", "error sending to ADDR" (socket error as
    // cause), "timeout connecting", "sender dead", "remote errored: MESSAGE", "remote
    // replied with something we could not parse".
    [[nodiscard]] boost::asio::awaitable<Result<Response>> request(SocketAddr addr, Request request);

    // Announces with a connection id for addr (a cached one younger than 60 s, else a
    // fresh connect first). Errors: those of request(), "expected connect response",
    // "unexpected response ..., expected announce".
    [[nodiscard]] boost::asio::awaitable<Result<AnnounceResponse>> announce(SocketAddr addr, AnnounceRequest request);

    // Registers a waiting request for an answer from addr. Fails with "cant generate
    // transaction id" after 10 draws that all hit a waiting id.
    struct Slot;
    [[nodiscard]] Result<PendingRequest> register_request(const SocketAddr& addr, std::shared_ptr<Slot> slot);

    [[nodiscard]] const std::shared_ptr<Timer>& timer() const noexcept { return m_timer; }

    // How many requests wait for an answer (for tests and diagnostics).
    [[nodiscard]] std::size_t pending_count() const;

private:
    friend class PendingRequest;
    struct Impl;

    UdpTrackerClient(swarmkeep_dualstack_sockets::UdpSocket socket, std::shared_ptr<Timer> timer);

    static boost::asio::awaitable<void> reader_task(std::shared_ptr<UdpTrackerClient> client,
                                                    swarmkeep::runtime::CancellationToken session_token);
    boost::asio::awaitable<void> run_reader();
    static boost::asio::awaitable<Result<Response>> wait_for_answer(std::shared_ptr<Slot> slot,
                                                                    std::shared_ptr<Timer> timer);
    static boost::asio::awaitable<Status> send_on_strand(std::shared_ptr<UdpTrackerClient> self,
                                                         std::vector<std::byte> datagram, SocketAddr addr);
    void release(std::uint32_t tid) noexcept;
    [[nodiscard]] boost::asio::awaitable<Status> send(std::vector<std::byte> datagram, SocketAddr addr);

    std::unique_ptr<Impl> m_impl;
    std::shared_ptr<Timer> m_timer;
};

}  // namespace swarmkeep_tracker_comms::tracker_comms_udp
