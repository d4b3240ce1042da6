// The running DHT node.
#include "node.hpp"

#include <algorithm>
#include <charconv>
#include <exception>

#include <openssl/rand.h>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/this_coro.hpp>
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/dht/detail/compact.hpp"

namespace swarmkeep_dht::detail {

namespace asio = boost::asio;
namespace log = swarmkeep::log;
using swarmkeep::base::Error;
using swarmkeep::base::fail;
using swarmkeep::base::Result;
using swarmkeep::base::Status;
using swarmkeep_dualstack_sockets::BindOpts;
using swarmkeep_dualstack_sockets::UdpSocket;

namespace {

constexpr std::string_view target = "swarmkeep_dht";
// How long a bootstrap host name may take to resolve.
constexpr std::chrono::seconds resolve_timeout{10};
// The longest wait between bootstrap attempts while the table stays empty.
constexpr std::chrono::minutes max_bootstrap_retry{5};
// Questionable nodes pinged per table and maintenance round, and how soon one is pinged again.
constexpr std::size_t pings_per_round = 4;
constexpr std::chrono::seconds ping_spacing{60};

// Converts a resolver result into the node's own address type. An IPv6 endpoint keeps its scope
// id, and its flow info is set to 0, as an asio endpoint does not expose it here.
SocketAddr from_endpoint(const asio::ip::udp::endpoint& ep) {
    const asio::ip::address a = ep.address();
    if (a.is_v4()) {
        return SocketAddr(IpAddr::v4(a.to_v4().to_bytes()), ep.port());
    }
    return swarmkeep_dualstack_sockets::canonical_socket_addr(
        SocketAddr(IpAddr::v6(a.to_v6().to_bytes()), ep.port(), 0, static_cast<std::uint32_t>(a.to_v6().scope_id())));
}

}  // namespace

// Accepts "host:port" and "[ipv6]:port" and returns nothing for other text. "[::1]:6881" gives
// host "::1" and port 6881, with the brackets dropped, so that resolve_bootstrap can parse the
// host as a plain address.
std::optional<HostPort> parse_host_port(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        // The bracket must be closed and followed at once by a colon. The size test comes before
        // the index, so "[::1]" is refused without reading past its end.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        if (!IpAddr::parse(host) || !IpAddr::parse(host)->is_v6()) {
            return std::nullopt;
        }
    } else {
        const auto colon = text.rfind(':');
        // Without brackets exactly one colon is allowed. "::1:6881" is refused, because its port
        // could not be told from the last group of the address.
        if (colon == std::string_view::npos || text.find(':') != colon) {
            return std::nullopt;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    unsigned value = 0;
    // from_chars stops at the first character that is not a digit, so the end pointer must be
    // compared too: "68x" parses as 68 but ends early and is refused. Signs and leading blanks
    // fail as well.
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Port 0 is refused along with values above 65535, so the narrowing cast below cannot lose
    // bits.
    if (host.empty() || port.empty() || ec != std::errc{} || end != port.data() + port.size() || value == 0 ||
        value > 65535) {
        return std::nullopt;
    }
    return HostPort{std::string(host), static_cast<std::uint16_t>(value)};
}

// Binds the socket first and builds the node only if that worked, so a Node holds a bound socket
// from the start. It is created through a shared_ptr because spawn, start and stop call
// shared_from_this.
Result<std::shared_ptr<Node>> Node::create(const asio::any_io_executor& executor, Options options) {
    BindOpts opts;
    // The pointer refers into the options parameter. It stays valid for the bind below since
    // options is moved from only afterwards.
    opts.device = options.bind_device ? &*options.bind_device : nullptr;
    // Dual stack is asked for only on the IPv6 wildcard address. Whether it was granted is read
    // back from the socket in the constructor.
    opts.request_dualstack = options.listen.is_v6() && options.listen.ip().is_unspecified();
    auto socket = UdpSocket::bind(executor, options.listen, opts);
    if (!socket) {
        return fail(
            Error(fmt::format("error binding DHT socket to {}", options.listen.to_string()), socket.error().to_base()));
    }
    return std::shared_ptr<Node>(new Node(executor, std::move(*socket), std::move(options)));
}

Node::Node(const asio::any_io_executor& executor, UdpSocket socket, Options options)
    : m_strand(asio::make_strand(executor)),
      m_socket(std::move(socket)),
      m_local(m_socket.local_addr()),
      m_id(options.id),
      m_bootstrap(std::move(options.bootstrap)),
      m_tuning(options.tuning),
      m_token(std::move(options.cancellation_token)),
      m_table_v4(options.id, Family::v4),
      m_table_v6(options.id, Family::v6),
      m_peers(options.tuning.peer_store),
      m_tokens(Clock::now()),
      m_limiter(options.tuning.rate_limits, Clock::now()) {
    // Settles which address families this node serves. An IPv4 socket serves v4 alone, a
    // dual-stack wildcard socket serves both, and any other IPv6 socket serves v6 alone. Both
    // tables exist in each case, but table_for hands out only those of the families listed here.
    if (m_local.is_v4()) {
        m_families = {Family::v4};
    } else if (m_local.ip().is_unspecified() && m_socket.dualstack()) {
        m_families = {Family::v4, Family::v6};
    } else {
        m_families = {Family::v6};
    }
}

Node::~Node() = default;

// Returns null for a family the socket does not serve, so callers that take the family from an
// address or a caller's argument must test the result.
RoutingTable* Node::table_for(Family family) noexcept {
    if (std::find(m_families.begin(), m_families.end(), family) == m_families.end()) {
        return nullptr;
    }
    return family == Family::v4 ? &m_table_v4 : &m_table_v6;
}

// Seeds the tables with saved nodes, entered as unverified. Nodes of an unserved family are
// dropped. It touches the tables directly rather than through the strand, so it belongs before
// start.
void Node::add_loaded_nodes(const std::vector<NodeInfo>& nodes) {
    for (const NodeInfo& n : nodes) {
        if (RoutingTable* t = table_for(n.addr.family())) {
            (void)t->add_unverified(n);
        }
    }
    publish_stats();
}

// Must come before start, which spawns persistence_loop only if the path is already set. The
// presence of m_writer is also what makes do_stop, shutdown and save_state write anything.
void Node::enable_persistence(std::filesystem::path path, std::chrono::milliseconds interval) {
    m_state_path = std::move(path);
    m_dump_interval = interval;
    m_writer = std::make_unique<StateWriter>(*m_state_path);
}

// Runs a task on the strand. The tasks share tables, pending queries and flags without locks,
// which works because they all run there and can interleave only at a co_await.
void Node::spawn(asio::awaitable<void> task) {
    // The wrapper holds a shared_ptr to the node until the task ends, so a running task can use
    // its members freely. It also means the node is not destroyed until its loops have finished,
    // which takes a stop.
    asio::co_spawn(
        m_strand,
        [self = shared_from_this(), task = std::move(task)]() mutable -> asio::awaitable<void> {
            co_await std::move(task);
        },
        [](std::exception_ptr e) {
            if (!e) {
                return;
            }
            try {
                // An escaped exception ends only its own task: it is logged here and the task is
                // not started again.
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                log::error(target, "DHT task failed: {}", ex.what());
            }
        });
}

// Starts the loops on the strand. It may be called repeatedly, but only the first call spawns
// them, and a node that was stopped before does not start at all.
void Node::start() {
    asio::dispatch(m_strand, [self = shared_from_this()] {
        if (self->m_started || self->m_stopped) {
            return;
        }
        self->m_started = true;
        log::info(target, "DHT node {} listening on {}", self->m_id.to_hex(), self->m_local.to_string());
        self->spawn(self->receive_loop());
        self->spawn(self->maintenance_loop());
        self->spawn(self->bootstrap_loop());
        if (self->m_state_path) {
            self->spawn(self->persistence_loop());
        }
    });
    if (m_token) {
        // The callback holds a weak pointer. A shared one would let the token keep the node alive
        // for as long as the callback is registered.
        std::weak_ptr<Node> weak = weak_from_this();
        m_cancel_registration = m_token->on_cancel([weak] {
            if (auto self = weak.lock()) {
                self->stop();
            }
        });
    }
}

void Node::stop() {
    asio::dispatch(m_strand, [self = shared_from_this()] { self->do_stop(); });
}

// Stops the node and waits for its final state to be written. It may be awaited from any executor,
// since the work on shared state is sent to the strand. Without persistence it succeeds as soon as
// the stop is done.
asio::awaitable<Status> Node::shutdown() {
    auto self = shared_from_this();
    auto stop_here = [self]() -> asio::awaitable<void> {
        self->do_stop();
        co_return;
    };
    co_await asio::co_spawn(m_strand, std::move(stop_here), asio::use_awaitable);
    if (!m_writer) {
        co_return Status{};
    }
    // The stop handed the writer its last snapshot; wait until that is on disk.
    auto last = [self]() -> asio::awaitable<std::uint64_t> { co_return self->m_writer->submit(self->snapshot()); };
    // do_stop drops the ticket of its own snapshot, and may have run long before this call.
    // Submitting once more yields a ticket whose outcome can be awaited.
    const std::uint64_t ticket = co_await asio::co_spawn(m_strand, std::move(last), asio::use_awaitable);
    Status saved = co_await written(ticket);
    co_return saved;
}

// Wakes everything that waits, so that each coroutine sees m_stopped and returns, releasing its
// hold on the node. Must run on the strand. Later calls return at once.
void Node::do_stop() {
    if (m_stopped) {
        return;
    }
    // Set before anything is cancelled: the woken coroutines test this flag to tell a stop from an
    // ordinary timeout or a closed socket.
    m_stopped = true;
    log::debug(target, "DHT node on {} stopping", m_local.to_string());
    boost::system::error_code ec;
    // Closing the socket ends the receive that receive_loop is waiting in. The error code is
    // ignored, as there is nothing left to do with it.
    m_socket.socket().close(ec);
    // cancel only queues the waiting handlers. No coroutine resumes inside this loop, so none can
    // erase its entry from m_sleeping while it is being walked.
    for (asio::steady_timer* t : m_sleeping) {
        t->cancel();
    }
    // Each waiting query wakes without a reply and erases its own entry, so the map is not cleared
    // here.
    for (auto& [tid, pending] : m_pending) {
        pending->timer.cancel();
    }
    for (auto& weak : m_searches) {
        if (auto search = weak.lock()) {
            search->channel.close();
            search->timer->cancel();
        }
    }
    m_searches.clear();
    if (m_writer) {
        // The last word; written even if the runtime goes away first.
        m_writer->submit(snapshot());
    }
}

// Waits on a timer that do_stop can reach. Returns true only if the full time passed and the node
// still runs, so loops can use the result as their condition. A cancelled timer gives false too.
asio::awaitable<bool> Node::sleep(asio::steady_timer& timer, std::chrono::milliseconds duration) {
    // Needed because do_stop cancels only the timers registered at that moment. A wait begun
    // afterwards would run its full length.
    if (m_stopped) {
        co_return false;
    }
    timer.expires_after(duration);
    m_sleeping.insert(&timer);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The set holds raw pointers to timers that often live in a coroutine's frame, so the entry
    // must go before the caller can return.
    m_sleeping.erase(&timer);
    co_return !m_stopped && !ec;
}

// Copies the sizes into atomics so that stats can read them from any thread without entering the
// strand. The figures are as fresh as the last call.
void Node::publish_stats() {
    m_stat_v4.store(m_table_v4.size(), std::memory_order_relaxed);
    m_stat_v6.store(m_table_v6.size(), std::memory_order_relaxed);
    m_stat_hashes.store(m_peers.info_hash_count(), std::memory_order_relaxed);
    m_stat_peers.store(m_peers.peer_count(), std::memory_order_relaxed);
    m_stat_pending.store(m_pending.size(), std::memory_order_relaxed);
}

// Each counter is loaded separately, so a reader may see some from before an update and some from
// after. The total is summed from the two loaded values and therefore always matches them.
DhtStats Node::stats() const {
    DhtStats s;
    s.ipv4_nodes = m_stat_v4.load(std::memory_order_relaxed);
    s.ipv6_nodes = m_stat_v6.load(std::memory_order_relaxed);
    s.routing_table_size = s.ipv4_nodes + s.ipv6_nodes;
    s.stored_info_hashes = m_stat_hashes.load(std::memory_order_relaxed);
    s.stored_peers = m_stat_peers.load(std::memory_order_relaxed);
    s.outstanding_queries = m_stat_pending.load(std::memory_order_relaxed);
    return s;
}

// Tries to send one datagram at once. False means it was not sent: the node is stopped, the buffer
// is empty or the socket refused it. Not being a coroutine, it lets query register a transaction
// with no suspension after the send.
bool Node::send_now(const ByteBuffer& bytes, const SocketAddr& to) {
    if (m_stopped || bytes.empty()) {
        return false;
    }
    const std::array<std::span<const std::byte>, 1> buffers{std::span<const std::byte>(bytes)};
    // Never waits: a full send buffer drops the datagram, as the network might.
    auto sent = m_socket.try_send_to_vectored(buffers, to);
    return sent.has_value();
}

// Draws a random 4-byte transaction id and repeats while a pending query holds the same one,
// because m_pending is keyed by it. Random ids also make replies hard to forge for someone who has
// not seen the query.
std::string Node::new_tid() {
    std::string tid(4, '\0');
    do {
        if (RAND_bytes(reinterpret_cast<unsigned char*>(tid.data()), static_cast<int>(tid.size())) != 1) {
            throw std::runtime_error("the system random generator failed");
        }
    } while (m_pending.contains(tid));
    return tid;
}

// --- incoming datagrams ---

asio::awaitable<void> Node::receive_loop() {
    // One byte more than the limit tells an oversized datagram from one that fits.
    std::vector<std::byte> buffer(max_datagram_size + 1);
    // One buffer serves every datagram. This works because handle_datagram runs to its end before
    // the next receive overwrites the bytes.
    while (!m_stopped) {
        auto received = co_await m_socket.recv_from(buffer);
        if (!received) {
            if (m_stopped || received.error() == std::errc::operation_canceled) {
                break;
            }
            log::debug(target, "DHT receive error: {}", received.error().message());
            // A failed receive other than a cancelled one does not end the loop, so one bad result
            // leaves the node listening.
            continue;
        }
        const auto [size, from] = *received;
        if (size > max_datagram_size) {
            continue;
        }
        handle_datagram(ByteView(buffer.data(), size), from);
    }
}

// Decodes one datagram and routes it. Queries pass the per-address limiter before any work is done
// for them. Replies skip it, as they count only when they match a query of ours.
void Node::handle_datagram(ByteView datagram, const SocketAddr& from) {
    if (!is_usable_address(from)) {
        return;
    }
    const TimePoint now = Clock::now();
    auto message = decode_message(datagram);
    if (!message) {
        const DecodeFailure& failure = message.error();
        log::trace(target, "malformed datagram from {}: {}", from.to_string(), failure.message);
        // Only a query gets an error, and never one larger than what it sent.
        if (failure.reply_tid && m_limiter.allow(from.ip(), now)) {
            const ByteBuffer reply =
                encode(ErrorReply{*failure.reply_tid, static_cast<std::int64_t>(failure.code), failure.message});
            if (reply.size() <= datagram.size()) {
                send_now(reply, from);
            }
        }
        return;
    }
    if (auto* query = std::get_if<Query>(&*message)) {
        if (!m_limiter.allow(from.ip(), now)) {
            return;
        }
        handle_query(*query, from, now);
    } else {
        // The id is copied out first because the message is moved into handle_reply in the same
        // call. A reference into it could name a string that has already been moved from.
        std::string tid = std::holds_alternative<Response>(*message) ? std::get<Response>(*message).tid
                                                                     : std::get<ErrorReply>(*message).tid;
        handle_reply(tid, std::move(*message), from, now);
    }
    publish_stats();
}

// Adds the closest known nodes for the families the query asks for. With neither want flag set,
// the family it arrived over decides. A query over IPv4 with only want_v6 set gets nodes6 and no
// nodes.
void Node::fill_nodes(Response& response, const NodeId& wanted, const Query& query, Family from_family) {
    const bool v4 = query.want_v4 || (!query.want_v4 && !query.want_v6 && from_family == Family::v4);
    const bool v6 = query.want_v6 || (!query.want_v4 && !query.want_v6 && from_family == Family::v6);
    if (RoutingTable* t = table_for(Family::v4); v4 && t != nullptr) {
        response.nodes = t->closest(wanted, bucket_size);
    }
    if (RoutingTable* t = table_for(Family::v6); v6 && t != nullptr) {
        response.nodes6 = t->closest(wanted, bucket_size);
    }
}

// Answers a query first and only then considers the asker for the routing table. An announce that
// is refused returns early and so leaves the table untouched.
void Node::handle_query(const Query& query, const SocketAddr& from, TimePoint now) {
    Response response;
    response.tid = query.tid;
    response.id = m_id;
    switch (query.method) {
    case Method::ping:
        break;
    case Method::find_node:
        fill_nodes(response, query.target, query, from.family());
        break;
    case Method::get_peers:
        // The token is made for the asker's IP. A later announce_peer must present it from the
        // same IP, which shows that the asker really receives at that address.
        response.token = m_tokens.make(from.ip(), now);
        // The number of peers is capped by family, since IPv6 entries take more room in the reply
        // datagram. Nodes are added only when there are no peers to give.
        response.values = m_peers.peers(query.target, from.family(), from.is_v4() ? max_values_v4 : max_values_v6, now);
        if (response.values.empty()) {
            fill_nodes(response, query.target, query, from.family());
        }
        break;
    case Method::announce_peer: {
        if (!m_tokens.check(query.token, from.ip(), now)) {
            send_now(encode(ErrorReply{query.tid, static_cast<std::int64_t>(ErrorCode::protocol), "bad token"}), from);
            return;
        }
        // With implied_port the UDP source port counts and the port in the message is ignored,
        // which helps peers behind a NAT that do not know their outer port.
        const std::uint16_t port = query.implied_port ? from.port() : query.port;
        if (port == 0) {
            send_now(encode(ErrorReply{query.tid, static_cast<std::int64_t>(ErrorCode::protocol), "invalid port"}),
                     from);
            return;
        }
        // The IP is taken from the datagram, not from the message, so a peer can announce only the
        // address it sends from.
        m_peers.announce(query.target, SocketAddr(from.ip(), port), now);
        break;
    }
    }
    send_now(encode(response), from);

    // Read-only nodes do not answer queries and so have no place in the table. A query with our
    // own id is most likely our own or a clash, and is left out too.
    if (query.read_only || query.id == m_id) {
        return;
    }
    if (RoutingTable* t = table_for(from.family())) {
        const NodeInfo asker{query.id, from};
        t->queried_by(asker, now);
        // A query's source may be forged: the asker earns its place by answering our ping.
        if (!t->contains(from) && t->has_room_for(query.id)) {
            verify_later(asker);
        }
    }
}

// Matches a reply to its pending query by transaction id and wakes the coroutine waiting in query.
// Unknown or late ids are ignored.
void Node::handle_reply(const std::string& tid, Message message, const SocketAddr& from, TimePoint now) {
    auto it = m_pending.find(tid);
    if (it == m_pending.end()) {
        return;
    }
    // A reply counts only from the address the query went to.
    if (it->second->to != from) {
        log::trace(target, "reply for a query to {} came from {}", it->second->to.to_string(), from.to_string());
        // The entry stays in the map, so the real reply can still arrive before the timeout.
        return;
    }
    // Keeps the entry alive past the erase, which drops the map's reference.
    std::shared_ptr<Pending> pending = it->second;
    m_pending.erase(it);
    // Only a proper response with a foreign id updates the table. An error reply still completes
    // the query below, but does not credit the node.
    if (const auto* response = std::get_if<Response>(&message); response != nullptr && response->id != m_id) {
        if (RoutingTable* t = table_for(from.family())) {
            t->heard_from(NodeInfo{response->id, from}, now);
        }
    }
    // The reply must be stored before the timer is cancelled, because query looks at this field,
    // not at the timer's result, to tell an answer from a timeout.
    pending->reply = std::move(message);
    pending->timer.cancel();
}

void Node::verify_later(const NodeInfo& node) {
    // The insert stands last so that an address is recorded only when a ping will follow. Its
    // failure means that a ping to this address is already under way. ping removes the entry
    // again.
    if (m_verifying.size() >= max_verifying || m_pending.size() >= m_tuning.max_outstanding_queries ||
        !m_verifying.insert(node.addr).second) {
        return;
    }
    spawn(ping(node));
}

// --- outgoing queries ---

asio::awaitable<std::optional<Message>> Node::query(SocketAddr to, Query q) {
    if (m_stopped || m_pending.size() >= m_tuning.max_outstanding_queries || !is_usable_address(to)) {
        co_return std::nullopt;
    }
    q.id = m_id;
    q.tid = new_tid();
    auto pending = std::make_shared<Pending>(Pending{to, asio::steady_timer(m_strand), std::nullopt});
    if (!send_now(encode(q), to)) {
        co_return std::nullopt;
    }
    // Registering after the send loses no reply: there is no co_await in between, so receive_loop
    // cannot run on the strand before the entry exists.
    m_pending.emplace(q.tid, pending);
    pending->timer.expires_after(m_tuning.query_timeout);
    (void)co_await pending->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // handle_reply has normally erased the entry already, and the id may since have been drawn by
    // another query. Comparing the pointers keeps this from removing that newer entry.
    if (auto it = m_pending.find(q.tid); it != m_pending.end() && it->second == pending) {
        m_pending.erase(it);
    }
    // A stop also wakes the timer without a reply, and that must not count against the node asked.
    if (!pending->reply && !m_stopped) {
        if (RoutingTable* t = table_for(to.family())) {
            t->failed(to);
        }
    }
    publish_stats();
    co_return std::move(pending->reply);
}

asio::awaitable<void> Node::ping(NodeInfo node) {
    Query q;
    q.method = Method::ping;
    // The answer itself is not used: handle_reply and query have already updated the table with
    // the outcome.
    std::optional<Message> answer = co_await query(node.addr, std::move(q));
    m_verifying.erase(node.addr);
}

// Asks nodes ever closer to the wanted id until the Lookup has no more to offer, and returns the
// closest that responded with their tokens. Peers found go to sink as they arrive. The sink is a
// raw pointer, so the caller must keep it alive while awaiting.
asio::awaitable<std::vector<std::pair<NodeInfo, std::string>>> Node::run_lookup(Method method, NodeId wanted,
                                                                                Family family,
                                                                                std::vector<SocketAddr> seeds,
                                                                                SearchChannel* sink) {
    RoutingTable* table = table_for(family);
    if (table == nullptr) {
        co_return std::vector<std::pair<NodeInfo, std::string>>{};
    }
    LookupLimits limits;
    // Bounds the number of parallel queries whatever the setting: 0 becomes 1 and 50 becomes 16.
    limits.alpha = std::clamp<std::size_t>(m_tuning.alpha, 1, 16);
    Lookup lookup(wanted, limits);
    for (const SocketAddr& s : seeds) {
        if (s.family() == family) {
            lookup.add_seed(s);
        }
    }
    lookup.add_nodes(table->closest(wanted, 2 * bucket_size));

    using ReplyChannel = asio::experimental::channel<void(boost::system::error_code, Reply)>;
    // Shared with the query tasks, since some may still be running when this coroutine leaves the
    // loop early, and they need a channel to send to.
    auto replies = std::make_shared<ReplyChannel>(m_strand, limits.alpha);
    while (!m_stopped && !(sink != nullptr && sink->closed.load())) {
        while (auto addr = lookup.next()) {
            Query q;
            q.method = method;
            q.target = wanted;
            // The lambda captures nothing and takes all it needs as parameters. Those are copied
            // into the coroutine frame, while captures would die with the temporary lambda.
            spawn([](std::shared_ptr<Node> self, std::shared_ptr<ReplyChannel> out, SocketAddr to,
                     Query question) -> asio::awaitable<void> {
                // Named, not temporaries: g++ 12 mishandles non-trivial temporaries
                // inside a co_await expression.
                std::optional<Message> answer = co_await self->query(to, std::move(question));
                Reply reply{to, std::move(answer)};
                (void)co_await out->async_send(boost::system::error_code{}, std::move(reply),
                                               asio::as_tuple(asio::use_awaitable));
            }(shared_from_this(), replies, *addr, q));
        }
        // next() had nothing more to give, so with no query in flight no reply can come and
        // waiting would never end.
        if (lookup.in_flight() == 0) {
            break;
        }
        auto [ec, reply] = co_await replies->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            break;
        }
        const Response* response = reply.message ? std::get_if<Response>(&*reply.message) : nullptr;
        // Timeouts, error replies and answers bearing our own id all count as failures. Each reply
        // must be reported as failed or responded, as the in-flight count ends the loop.
        if (response == nullptr || response->id == m_id) {
            lookup.failed(reply.from);
            continue;
        }
        lookup.responded(reply.from, response->id, response->token);
        std::vector<NodeInfo> found = family == Family::v4 ? response->nodes : response->nodes6;
        // Other nodes may well list us among the closest, and querying ourselves would be a waste.
        std::erase_if(found, [&](const NodeInfo& n) { return n.id == m_id || n.addr == m_local; });
        lookup.add_nodes(found);
        if (sink != nullptr && !response->values.empty()) {
            offer_peers(*sink, response->values);
        }
    }
    // Marks the bucket as recently used, so maintenance does not soon refresh what this lookup has
    // just covered.
    table->touch_bucket(table->bucket_of(wanted), Clock::now());
    co_return lookup.closest_responded(bucket_size);
}

// Passes new peers to the reader without waiting, so a slow reader cannot stall the lookup. A peer
// enters seen only after it was sent, so one that did not fit can be offered again. Once seen is
// full, further peers may be delivered more than once.
void Node::offer_peers(SearchChannel& search, const std::vector<SocketAddr>& peers) {
    for (const SocketAddr& peer : peers) {
        if (search.seen.contains(peer)) {
            continue;
        }
        if (!search.channel.try_send(boost::system::error_code{}, peer)) {
            return;  // full (or closed): the next round offers them again
        }
        if (search.seen.size() < SearchChannel::max_seen) {
            search.seen.insert(peer);
        }
    }
}

asio::awaitable<void> Node::announce_to(const std::vector<std::pair<NodeInfo, std::string>>& nodes, NodeId info_hash,
                                        std::uint16_t port) {
    using DoneChannel = asio::experimental::channel<void(boost::system::error_code)>;
    // Room for every result plus one, so the capacity is never 0 and no task has to wait for the
    // receiver.
    auto done = std::make_shared<DoneChannel>(m_strand, nodes.size() + 1);
    std::size_t sent = 0;
    for (const auto& [node, token] : nodes) {
        // A node that gave no token would refuse the announce, so it is not asked.
        if (token.empty()) {
            continue;
        }
        Query q;
        q.method = Method::announce_peer;
        q.target = info_hash;
        q.port = port;
        q.token = token;
        spawn([](std::shared_ptr<Node> self, std::shared_ptr<DoneChannel> out, SocketAddr to,
                 Query question) -> asio::awaitable<void> {
            (void)co_await self->query(to, std::move(question));
            (void)co_await out->async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
        }(shared_from_this(), done, node.addr, q));
        ++sent;
    }
    for (std::size_t i = 0; i < sent; ++i) {
        // Waits for each query to end, by answer or timeout. Results are not examined, so the
        // count logged is of queries started, not of announces accepted.
        auto [ec] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            break;
        }
    }
    log::debug(target, "announced port {} for {} to {} nodes", port, info_hash.to_hex(), sent);
}

// --- peer searches ---

SearchStream Node::start_search(const NodeId& info_hash, std::optional<std::uint16_t> announce_port) {
    auto search = std::make_shared<SearchChannel>(m_strand.get_inner_executor(), m_strand);
    asio::dispatch(m_strand, [self = shared_from_this(), search, info_hash, announce_port] {
        if (self->m_stopped) {
            search->channel.close();
            return;
        }
        // m_searches holds weak pointers, so finished searches leave empty entries. They are swept
        // out here, whenever a new search begins.
        std::erase_if(self->m_searches, [](const auto& w) { return w.expired(); });
        self->m_searches.push_back(search);
        self->spawn(self->search_loop(search, info_hash, announce_port));
    });
    return SearchStream(search);
}

// Repeats the get_peers lookup in each family, and the announce if a port was given, until the
// reader closes the search or the node stops. It shares ownership of the channel, which keeps the
// raw pointer given to run_lookup valid.
asio::awaitable<void> Node::search_loop(std::shared_ptr<SearchChannel> search, NodeId info_hash,
                                        std::optional<std::uint16_t> port) {
    auto retry = m_tuning.search_retry;
    while (!m_stopped && !search->closed.load()) {
        bool had_nodes = false;
        const std::size_t seen_before = search->seen.size();
        for (Family family : families()) {
            RoutingTable* table = table_for(family);
            if (table == nullptr || table->empty()) {
                continue;
            }
            had_nodes = true;
            std::vector<SocketAddr> no_seeds;
            auto closest = co_await run_lookup(Method::get_peers, info_hash, family, std::move(no_seeds), search.get());
            if (port && !m_stopped && !search->closed.load()) {
                co_await announce_to(closest, info_hash, *port);
            }
        }
        std::chrono::milliseconds wait = m_tuning.search_interval;
        if (!had_nodes) {
            // Nothing to ask yet: look again soon, the table is filling.
            wait = m_tuning.search_retry;
        } else if (search->seen.size() == seen_before) {
            // Rounds without new peers back off by doubling. With a retry of 10 s and an interval
            // of 60 s the waits run 10, 20, 40, 60 and then stay at 60. A round that did find new
            // peers waits the full interval.
            wait = retry;
            retry = std::min(retry * 2, m_tuning.search_interval);
        }
        if (!co_await sleep(*search->timer, wait)) {
            break;
        }
    }
    // Reached on every normal way out of the loop, so the reader learns that no more peers will
    // come.
    search->channel.close();
}

// --- bootstrap and maintenance ---

asio::awaitable<std::vector<SocketAddr>> Node::resolve_bootstrap() {
    using namespace asio::experimental::awaitable_operators;
    std::vector<SocketAddr> out;
    for (const HostPort& hp : m_bootstrap) {
        if (m_stopped) {
            break;
        }
        // A literal address needs no lookup and goes straight to the list.
        if (auto ip = IpAddr::parse(hp.host)) {
            out.emplace_back(*ip, hp.port);
            continue;
        }
        // The resolver runs getaddrinfo on its own thread, never on ours.
        asio::ip::udp::resolver resolver(m_strand);
        asio::steady_timer deadline(m_strand);
        deadline.expires_after(resolve_timeout);
        // Registered by hand, as this wait does not go through sleep. do_stop can then cancel the
        // deadline, which ends the pair of waits below.
        m_sleeping.insert(&deadline);
        const std::string service = std::to_string(hp.port);
        // Whichever finishes first wins and the other is cancelled. Index 0 is the resolver and 1
        // the deadline. as_tuple turns errors into values, so a failed lookup also counts as
        // finished.
        auto result = co_await (resolver.async_resolve(hp.host, service, asio::as_tuple(asio::use_awaitable)) ||
                                deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
        m_sleeping.erase(&deadline);
        if (result.index() != 0) {
            log::debug(target, "resolving DHT bootstrap node {} timed out", hp.host);
            continue;
        }
        auto& [ec, endpoints] = std::get<0>(result);
        if (ec) {
            log::debug(target, "cannot resolve DHT bootstrap node {}: {}", hp.host, ec.message());
            continue;
        }
        for (const auto& entry : endpoints) {
            out.push_back(from_endpoint(entry.endpoint()));
        }
    }
    std::erase_if(out, [](const SocketAddr& a) { return !is_usable_address(a); });
    co_return out;
}

// Looks up a random id from the bucket's range, which brings in nodes for that part of the id
// space.
asio::awaitable<void> Node::refresh_bucket(Family family, std::size_t index) {
    RoutingTable* table = table_for(family);
    if (table == nullptr || index >= table->bucket_count()) {
        co_return;
    }
    // Touched before the lookup as well, so the bucket does not count as stale while the lookup is
    // still running.
    table->touch_bucket(index, Clock::now());
    std::vector<SocketAddr> no_seeds;
    const NodeId wanted = table->random_id_in_bucket(index);
    (void)co_await run_lookup(Method::find_node, wanted, family, std::move(no_seeds), nullptr);
}

asio::awaitable<void> Node::bootstrap_loop() {
    // Both start and maintenance_loop can spawn this loop. The flag keeps it to one at a time.
    if (m_bootstrapping) {
        co_return;
    }
    m_bootstrapping = true;
    auto retry = m_tuning.bootstrap_retry;
    asio::steady_timer timer(m_strand);
    while (!m_stopped) {
        const std::vector<SocketAddr> seeds = co_await resolve_bootstrap();
        bool filled = false;
        for (Family family : families()) {
            // Every family gets the whole list, and run_lookup picks out the addresses that fit.
            // Nodes already in the table are used too, so a loaded state can suffice without any
            // seed.
            std::vector<SocketAddr> family_seeds = seeds;
            (void)co_await run_lookup(Method::find_node, m_id, family, std::move(family_seeds), nullptr);
            RoutingTable* table = table_for(family);
            if (table == nullptr || table->empty()) {
                continue;
            }
            filled = true;
            // Fill the farther buckets too, so that lookups anywhere start well; then
            // look for our own id once more from the fuller table (the first lookup
            // may have met a network that knew little yet) and fill the buckets
            // that the splits made meanwhile.
            std::size_t refreshed = 0;
            for (int pass = 0; pass < 2 && !m_stopped; ++pass) {
                // The count is read anew each time, as refreshes may split buckets. refreshed
                // carries over between passes: if the first ends at 5 and the second own-id lookup
                // brings the count to 7, the second pass does only 5 and 6.
                for (; refreshed < table->bucket_count() && !m_stopped; ++refreshed) {
                    co_await refresh_bucket(family, refreshed);
                }
                if (pass == 0) {
                    std::vector<SocketAddr> none;
                    (void)co_await run_lookup(Method::find_node, m_id, family, std::move(none), nullptr);
                }
            }
        }
        publish_stats();
        if (filled) {
            log::debug(target, "DHT bootstrapped with {} nodes", m_table_v4.size() + m_table_v6.size());
            break;
        }
        if (!co_await sleep(timer, retry)) {
            break;
        }
        // The wait doubles after each failed attempt up to five minutes. Host names are resolved
        // again each time, so a network that comes up later is picked up.
        retry = std::min<std::chrono::milliseconds>(retry * 2, max_bootstrap_retry);
    }
    m_bootstrapping = false;
}

// Each round expires stored peers, pings doubtful nodes, refreshes a stale bucket and restarts the
// bootstrap if all tables are empty. The sleep comes first, so the first round runs one interval
// after the start.
asio::awaitable<void> Node::maintenance_loop() {
    asio::steady_timer timer(m_strand);
    while (co_await sleep(timer, m_tuning.maintenance_interval)) {
        const TimePoint now = Clock::now();
        m_peers.expire(now);
        bool any = false;
        for (Family family : families()) {
            RoutingTable* table = table_for(family);
            any = any || !table->empty();
            for (const NodeInfo& n : table->to_ping(now, now - ping_spacing, pings_per_round)) {
                // Recorded before the ping is spawned, so the next round sees the attempt and can
                // hold to ping_spacing even if no answer has come.
                table->pinged(n.addr, now);
                spawn(ping(n));
            }
            // One refresh runs at a time across both families, and only the first stale bucket is
            // taken. This spreads the lookups over several rounds.
            if (!m_refreshing) {
                auto stale = table->stale_buckets(now - m_tuning.bucket_refresh);
                if (!stale.empty()) {
                    m_refreshing = true;
                    spawn([](std::shared_ptr<Node> self, Family f, std::size_t index) -> asio::awaitable<void> {
                        co_await self->refresh_bucket(f, index);
                        self->m_refreshing = false;
                    }(shared_from_this(), family, stale.front()));
                }
            }
        }
        if (!any && !m_bootstrapping) {
            spawn(bootstrap_loop());
        }
        publish_stats();
    }
}

// --- persistence ---

StateFile Node::snapshot() const {
    StateFile state;
    state.addr = m_local;
    state.id = m_id;
    state.nodes = m_table_v4.all();
    auto v6 = m_table_v6.all();
    state.nodes.insert(state.nodes.end(), v6.begin(), v6.end());
    return state;
}

// Polls the writer every 5 ms until the ticket has an outcome, for at most 30 s. Its timer uses
// the caller's executor, so it keeps off the strand and also works after the node has stopped.
asio::awaitable<Status> Node::written(std::uint64_t ticket) {
    // The writer never calls back into the runtime, so this looks in on it.
    constexpr auto poll = std::chrono::milliseconds(5);
    constexpr auto limit = std::chrono::seconds(30);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Looked at before the deadline, so a write that finished during the last pause still
        // counts.
        if (auto done = m_writer->outcome(ticket)) {
            co_return *done;
        }
        if (Clock::now() >= deadline) {
            co_return fail(fmt::format("timed out writing DHT state file {}", m_writer->path().string()));
        }
        timer.expires_after(poll);
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

// Saves the current state on demand and reports the result. Only the snapshot is taken on the
// strand, while the wait for the disk happens on the caller's executor. Without a writer it
// succeeds and does nothing.
asio::awaitable<Status> Node::save_state() {
    if (!m_writer) {
        co_return Status{};
    }
    auto self = shared_from_this();
    auto submit_here = [self]() -> asio::awaitable<std::uint64_t> {
        co_return self->m_writer->submit(self->snapshot());
    };
    const std::uint64_t ticket = co_await asio::co_spawn(m_strand, std::move(submit_here), asio::use_awaitable);
    Status saved = co_await written(ticket);
    co_return saved;
}

// Submits a snapshot each interval without waiting for its outcome. The loop ends on a stop, and
// do_stop submits the final one itself.
asio::awaitable<void> Node::persistence_loop() {
    asio::steady_timer timer(m_strand);
    while (co_await sleep(timer, m_dump_interval)) {
        m_writer->submit(snapshot());
    }
}

}  // namespace swarmkeep_dht::detail
