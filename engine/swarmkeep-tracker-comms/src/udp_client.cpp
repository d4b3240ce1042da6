// The session-wide UDP tracker client: socket, reader task, waiting requests and
// connection ids.
#include "swarmkeep/tracker/udp_client.hpp"

#include <shared_mutex>
#include <unordered_map>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "swarmkeep/base/log.hpp"
#include "swarmkeep/tracker/backoff.hpp"

namespace swarmkeep_tracker_comms::tracker_comms_udp {

namespace asio = boost::asio;
namespace log = swarmkeep::log;
namespace ds = swarmkeep_dualstack_sockets;
using swarmkeep::base::ErrorKind;

namespace {

constexpr std::string_view k_reader_target = "swarmkeep_tracker_comms::tracker_comms_udp";
constexpr std::string_view k_target = "swarmkeep_tracker_comms::tracker_comms";

// The answer must come from where the request went (address and port; flow info
// and scope are not reported back reliably).
bool same_peer(const SocketAddr& a, const SocketAddr& b) noexcept { return a.ip() == b.ip() && a.port() == b.port(); }

Error os_error(const std::error_code& ec) { return Error(ds::os_error_text(ec), ErrorKind::system, ec.value()); }

// An IPv6 result keeps its scope id, which a link-local address needs to be reachable. The flow
// info is set to 0.
SocketAddr from_endpoint(const asio::ip::udp::endpoint& ep) {
    const auto a = ep.address();
    if (a.is_v4()) {
        return SocketAddr(ds::IpAddr::v4(a.to_v4().to_bytes()), ep.port());
    }
    const auto v6 = a.to_v6();
    return SocketAddr(ds::IpAddr::v6(v6.to_bytes()), ep.port(), 0, static_cast<std::uint32_t>(v6.scope_id()));
}

}  // namespace

std::string TrackerAddrs::debug() const {
    if (v4 && v6) {
        return fmt::format("Both({}, {})", v4->to_string(), v6->to_string());
    }
    // With neither family set this gives "Single()", so the text is usable even for an empty
    // result.
    return fmt::format("Single({})", v4 ? v4->to_string() : v6 ? v6->to_string() : std::string());
}

// A literal IP address returns at once with one family set and never touches the resolver. A host
// name is looked up, and the first address of each family is kept. Success from either path means
// at least one of v4 and v6 is set.
asio::awaitable<Result<TrackerAddrs>> resolve_tracker(std::string host, std::uint16_t port) {
    if (auto ip = ds::IpAddr::parse(host)) {
        TrackerAddrs literal;
        (ip->is_v4() ? literal.v4 : literal.v6) = SocketAddr(*ip, port);
        co_return literal;
    }
    // The system resolver runs on Asio's own resolver thread, off the workers.
    asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), asio::ip::resolver_base::flags(),
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return std::unexpected(Error(ec.message()).context("error looking up hostname " + host));
    }
    TrackerAddrs found;
    // Later entries of a family already found are skipped. For example, IPv4 A, IPv6 B, IPv4 C
    // gives v4 = A and v6 = B.
    for (const auto& entry : results) {
        const SocketAddr a = ds::canonical_socket_addr(from_endpoint(entry.endpoint()));
        if (a.is_v4() && !found.v4) {
            found.v4 = a;
        } else if (a.is_v6() && !found.v6) {
            found.v6 = a;
        }
    }
    if (!found.v4 && !found.v6) {
        co_return std::unexpected(Error("zero addresses returned looking up " + host));
    }
    log::trace(k_target, "resolved res={}", found.debug());
    co_return found;
}

// Carries one response from the reader to the coroutine waiting for it. The two run on different
// strands, hence the concurrent channel. The capacity of 1 lets the reader hand over a response
// before the waiter has started to receive.
struct UdpTrackerClient::Slot {
    explicit Slot(const asio::any_io_executor& ex) : channel(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code, Response)> channel;
};

struct UdpTrackerClient::Impl {
    // The strand is built from the executor of the member socket, not of the moved-from parameter,
    // so socket must stay declared before strand.
    explicit Impl(ds::UdpSocket s) : socket(std::move(s)), strand(asio::make_strand(socket.socket().get_executor())) {}

    struct Waiting {
        SocketAddr to;
        std::shared_ptr<Slot> slot;
    };

    ds::UdpSocket socket;
    // Every operation on the socket runs here, one at a time.
    asio::strand<asio::any_io_executor> strand;
    // One lock over both maps; never held across a wait.
    mutable std::shared_mutex lock;
    // Keyed by canonical address. The time point is when the id was stored; age is checked on
    // reading, and an expired entry stays until the next connect to that address overwrites it.
    std::unordered_map<SocketAddr, std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> connection_ids;
    // Keyed by transaction id. An entry exists from register_request until either the reader takes
    // it for a matching response or release removes it.
    std::unordered_map<std::uint32_t, Waiting> pending;
};

// Ties the map entry to the handle's scope, so a request that returns early cannot leave its
// transaction id behind. release takes the exclusive lock, so a handle that still has a client
// must not be destroyed while that lock is held.
PendingRequest::~PendingRequest() {
    if (m_client) {
        m_client->release(m_tid);
    }
}

// A null timer selects the system timer, so m_timer is used without a check elsewhere.
UdpTrackerClient::UdpTrackerClient(ds::UdpSocket socket, std::shared_ptr<Timer> timer)
    : m_impl(std::make_unique<Impl>(std::move(socket))), m_timer(timer ? std::move(timer) : system_timer()) {}

UdpTrackerClient::~UdpTrackerClient() = default;

Result<std::shared_ptr<UdpTrackerClient>> UdpTrackerClient::bind(const asio::any_io_executor& executor,
                                                                 const ds::BindDevice* device,
                                                                 swarmkeep::runtime::CancellationToken session_token,
                                                                 std::shared_ptr<Timer> timer,
                                                                 std::optional<ds::IpAddr> local_ip) {
    // Without a local address the socket binds to the IPv6 wildcard and asks for dual stack, to
    // serve both families. With one, it is tied to that address and dual stack is not requested.
    // Port 0 lets the system pick a free port.
    const SocketAddr at(local_ip.value_or(ds::IpAddr::unspecified(ds::Family::v6)), 0);
    ds::BindOpts opts;
    opts.device = device;
    opts.request_dualstack = !local_ip;
    opts.reuse_address = false;
    auto socket = ds::UdpSocket::bind(executor, at, opts);
    if (!socket) {
        return std::unexpected(socket.error().to_base().context("error creating UDP socket at " + at.to_string()));
    }
    return create(std::move(*socket), std::move(session_token), std::move(timer));
}

// The client must be owned by a shared_ptr before any request, because requests call
// shared_from_this. The reader task gets its own reference, so dropping all other references does
// not destroy the client: it lives at least until the reader ends, normally through the session
// token.
std::shared_ptr<UdpTrackerClient> UdpTrackerClient::create(ds::UdpSocket socket,
                                                           swarmkeep::runtime::CancellationToken session_token,
                                                           std::shared_ptr<Timer> timer) {
    std::shared_ptr<UdpTrackerClient> client(new UdpTrackerClient(std::move(socket), std::move(timer)));
    asio::co_spawn(client->m_impl->strand, reader_task(client, std::move(session_token)), asio::detached);
    return client;
}

const SocketAddr& UdpTrackerClient::local_addr() const noexcept { return m_impl->socket.local_addr(); }

// A dual-stack socket reaches both families. Otherwise the target's canonical family must equal
// that of the bound address. This says nothing about routing, only whether the socket can address
// the target.
bool UdpTrackerClient::reaches(const SocketAddr& addr) const noexcept {
    return m_impl->socket.dualstack() || ds::canonical_socket_addr(addr).family() == local_addr().family();
}

std::size_t UdpTrackerClient::pending_count() const {
    std::shared_lock lock(m_impl->lock);
    return m_impl->pending.size();
}

asio::awaitable<void> UdpTrackerClient::reader_task(std::shared_ptr<UdpTrackerClient> client,
                                                    swarmkeep::runtime::CancellationToken session_token) {
    using asio::experimental::awaitable_operators::operator||;
    try {
        // Whichever side finishes first cancels the other: a cancelled session stops the pending
        // receive, and a reader that returns by itself ends the wait on the token. Either way the
        // task's reference to the client is then released.
        co_await (client->run_reader() || session_token.cancelled());
    } catch (const std::exception& e) {
        log::warn(k_reader_target, "UDP tracker reader ended: {}", e.what());
    }
}

// One loop serves every request of the client. It matches each datagram to a waiting request by
// transaction id, then by sender. A datagram that fails a step is logged and dropped, and the loop
// goes on, so one bad packet cannot stop the others' answers.
asio::awaitable<void> UdpTrackerClient::run_reader() {
    std::vector<std::byte> buffer(16384);
    for (;;) {
        auto received = co_await m_impl->socket.recv_from(buffer);
        if (!received) {
            const std::error_code ec = received.error();
            if (ec == std::errc::operation_canceled || ec == std::errc::bad_file_descriptor) {
                co_return;  // the socket is gone: nothing more will arrive
            }
            log::warn(k_reader_target, "error in UdpSocket::recv_from: {}", ds::os_error_text(ec));
            continue;
        }
        const auto [len, from] = *received;
        // The sender's family is passed in because in the UDP tracker protocol it decides the size
        // of a peer entry: 6 bytes for IPv4, 18 for IPv6.
        auto parsed = parse_response(ByteView(buffer.data(), len), from.is_v6());
        if (!parsed) {
            log::debug(k_reader_target, "error parsing UDP response: {} addr={}", parsed.error().chain(),
                       from.to_string());
            continue;
        }
        auto& [tid, response] = *parsed;
        if (log::enabled(k_reader_target, log::Level::trace)) {
            log::trace(k_reader_target, "received tid={} response={} addr={}", tid, debug_string(response),
                       from.to_string());
        }
        std::shared_ptr<Slot> slot;
        std::optional<SocketAddr> expected;
        {
            std::unique_lock lock(m_impl->lock);
            if (auto it = m_impl->pending.find(tid); it != m_impl->pending.end()) {
                // On a match the entry leaves the map under the lock, so a slot gets at most one
                // response, and a repeated datagram finds no entry. On a mismatch the entry stays,
                // and the real tracker can still answer.
                if (same_peer(it->second.to, from)) {
                    slot = std::move(it->second.slot);
                    m_impl->pending.erase(it);
                } else {
                    expected = it->second.to;
                }
            }
        }
        if (expected) {
            // A guessed or stray transaction id must not answer someone else's request.
            log::debug(k_reader_target, "ignoring response from unexpected address tid={} addr={} expected={}", tid,
                       from.to_string(), expected->to_string());
            continue;
        }
        if (!slot) {
            log::debug(k_reader_target, "nowhere to send response tid={}", tid);
            continue;
        }
        // try_send does not wait, so a slow requester cannot hold up the reader.
        if (!slot->channel.try_send(boost::system::error_code{}, std::move(response))) {
            log::debug(k_reader_target, "reader dead tid={}", tid);
        }
    }
}

// The exclusive lock covers both the check for a free id and the insertion, so two requests cannot
// pick the same one. The slot is moved only when an id is free, so a retry after a collision still
// has it. Ten collisions in a row give an error instead of looping on.
Result<PendingRequest> UdpTrackerClient::register_request(const SocketAddr& addr, std::shared_ptr<Slot> slot) {
    std::unique_lock lock(m_impl->lock);
    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::uint32_t tid = random_u32();
        if (!m_impl->pending.contains(tid)) {
            m_impl->pending.emplace(tid, Impl::Waiting{addr, std::move(slot)});
            return PendingRequest(shared_from_this(), tid);
        }
    }
    return std::unexpected(Error("cant generate transaction id"));
}

void UdpTrackerClient::release(std::uint32_t tid) noexcept {
    // The slot is moved out so that the channel is closed after the lock is dropped; closing can
    // wake a waiter, which should not run into a held lock.
    std::shared_ptr<Slot> slot;
    {
        std::unique_lock lock(m_impl->lock);
        if (auto it = m_impl->pending.find(tid); it != m_impl->pending.end()) {
            slot = std::move(it->second.slot);
            m_impl->pending.erase(it);
        }
    }
    if (slot) {
        slot->channel.close();
    }
}

// Takes the client, datagram and address by value, so the coroutine frame keeps them alive until
// the socket has finished with them.
asio::awaitable<Status> UdpTrackerClient::send_on_strand(std::shared_ptr<UdpTrackerClient> self,
                                                         std::vector<std::byte> datagram, SocketAddr addr) {
    auto sent = co_await self->m_impl->socket.send_to(datagram, addr);
    if (!sent) {
        co_return std::unexpected(os_error(sent.error()).context("error sending to " + addr.to_string()));
    }
    co_return Status{};
}

// Moves the work onto the socket's strand and resumes the caller on its own executor afterwards.
// This is how callers on any worker share the socket with the reader.
asio::awaitable<Status> UdpTrackerClient::send(std::vector<std::byte> datagram, SocketAddr addr) {
    co_return co_await asio::co_spawn(m_impl->strand, send_on_strand(shared_from_this(), std::move(datagram), addr),
                                      asio::use_awaitable);
}

asio::awaitable<Result<Response>> UdpTrackerClient::wait_for_answer(std::shared_ptr<Slot> slot,
                                                                    std::shared_ptr<Timer> timer) {
    // Runs on a strand of its own: both branches may finish at the same moment.
    using asio::experimental::awaitable_operators::operator||;
    // The first branch to finish cancels the other. as_tuple turns a closed channel into a value
    // instead of an exception; operator|| takes an exception as a failed branch and would go on
    // waiting for the timer.
    auto outcome =
        co_await (slot->channel.async_receive(asio::as_tuple(asio::use_awaitable)) || timer->sleep(request_timeout));
    if (outcome.index() == 1) {
        co_return std::unexpected(Error("timeout connecting"));
    }
    auto& [ec, response] = std::get<0>(outcome);
    if (ec) {
        co_return std::unexpected(Error("sender dead"));
    }
    co_return std::move(response);
}

// Registers, serializes, sends and waits, with registration held as a local throughout. Each
// return path, whether a timeout, a failed send or an answer, therefore destroys it and calls
// release. Registration comes before the send because a quick answer would otherwise find no entry
// and be dropped.
asio::awaitable<Result<Response>> UdpTrackerClient::request(SocketAddr addr, Request request) {
    auto self = shared_from_this();
    const SocketAddr to = ds::canonical_socket_addr(addr);
    auto slot = std::make_shared<Slot>(co_await asio::this_coro::executor);
    auto registration = register_request(to, slot);
    if (!registration) {
        co_return std::unexpected(registration.error());
    }
    std::vector<std::byte> datagram(1024);
    auto written = serialize(request, registration->tid(), datagram);
    if (!written) {
        co_return std::unexpected(written.error());
    }
    // The buffer is cut to the bytes written, since the whole vector is sent as the datagram.
    datagram.resize(*written);
    if (auto sent = co_await send(std::move(datagram), to); !sent) {
        co_return std::unexpected(sent.error());
    }
    auto answer = co_await asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor),
                                          wait_for_answer(slot, m_timer), asio::use_awaitable);
    if (!answer) {
        co_return std::unexpected(answer.error());
    }
    Response& response = *answer;
    // Error and unknown responses become errors here, so callers get only the other kinds. Whether
    // the kind fits the request is left to the caller to check.
    if (const auto* e = std::get_if<ErrorResponse>(&response)) {
        co_return std::unexpected(Error("remote errored: " + e->message));
    }
    if (std::holds_alternative<UnknownResponse>(response)) {
        co_return std::unexpected(Error("remote replied with something we could not parse"));
    }
    co_return std::move(response);
}

// Does the exchange in up to two round trips: a connect when no fresh connection id is cached for
// the address, then the announce carrying that id. The request is taken by value because the id is
// written into it.
asio::awaitable<Result<AnnounceResponse>> UdpTrackerClient::announce(SocketAddr addr, AnnounceRequest request) {
    auto self = shared_from_this();
    const SocketAddr to = ds::canonical_socket_addr(addr);
    std::optional<std::uint64_t> connection_id;
    {
        std::shared_lock lock(m_impl->lock);
        if (auto it = m_impl->connection_ids.find(to); it != m_impl->connection_ids.end()) {
            // Age is cut down to whole seconds before the comparison, so 1.9 s counts as 1 s. An
            // id whose age equals the lifetime is already expired.
            const auto age =
                std::chrono::duration_cast<std::chrono::seconds>(m_timer->steady_now() - it->second.second);
            if (age < connection_id_lifetime) {
                connection_id = it->second.first;
            }
        }
    }
    if (!connection_id) {
        auto answer = co_await this->request(to, ConnectRequest{});
        if (!answer) {
            co_return std::unexpected(answer.error());
        }
        const auto* connect = std::get_if<ConnectResponse>(&*answer);
        if (connect == nullptr) {
            co_return std::unexpected(Error("expected connect response"));
        }
        connection_id = connect->connection_id;
        // The lock ends with this block, before the announce is awaited. Two announces that both
        // found no id may each connect; the later one to finish overwrites the stored id, while
        // each goes on with its own.
        std::unique_lock lock(m_impl->lock);
        m_impl->connection_ids[to] = {*connection_id, m_timer->steady_now()};
    }
    request.connection_id = *connection_id;
    auto answer = co_await this->request(to, request);
    if (!answer) {
        co_return std::unexpected(answer.error());
    }
    auto* announced = std::get_if<AnnounceResponse>(&*answer);
    if (announced == nullptr) {
        co_return std::unexpected(Error("unexpected response " + debug_string(*answer) + ", expected announce"));
    }
    co_return std::move(*announced);
}

}  // namespace swarmkeep_tracker_comms::tracker_comms_udp
