// The connector: checks, the proxy path, the TCP/uTP race and the transform.
#include "stream_connect/stream_connector.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "stream_connect/socks5.hpp"
#include "stream_connect/tcp_halves.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/dualstack_sockets/connect.hpp"

namespace swarmkeep::stream_connect {

namespace asio = boost::asio;
namespace sds = swarmkeep_dualstack_sockets;

namespace {

constexpr std::string_view k_target = "swarmkeep::stream_connect";
constexpr auto utp_head_start = std::chrono::seconds(1);
// A uTP peer may take a connection and close it at once: libtorrent turns
// incoming connections away so for a second or two after its torrent starts,
// and now and then later, while a new handshake moments later is taken. A
// refused uTP handshake is made again after each of these pauses.
constexpr std::array<std::chrono::milliseconds, 4> utp_refusal_pauses{
    std::chrono::milliseconds(250), std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
    std::chrono::milliseconds(2000)};
// Peers remembered for dialling with uTP ahead.
constexpr std::size_t k_utp_first_peers = 4096;

ConnectionCounters& counters(ConnectionStats& stats, const SocketAddr& addr) noexcept {
    return addr.is_v4() ? stats.v4 : stats.v6;
}

void bump(std::atomic<std::uint64_t>& c) noexcept { c.fetch_add(1, std::memory_order_relaxed); }

// Whether the awaiting coroutine has been asked to stop (the other attempt won,
// or the caller gave up).
asio::awaitable<bool> cancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

enum class Outcome : std::uint8_t { Disabled, Failed, Connected };

struct TcpAttempt {
    Outcome outcome = Outcome::Disabled;
    std::optional<sds::Error> error;
    vectored_traits::VectoredHalves halves;
};

struct UtpAttempt {
    Outcome outcome = Outcome::Disabled;
    std::optional<base::Error> error;
    vectored_traits::VectoredHalves halves;
};

// What a TCP stream has shown so far: whether anything came from the peer, and
// whether it closed or reset the connection before that.
struct EarlyClose {
    bool data_seen = false;
    bool closed_before_data = false;

    void saw(const std::expected<std::size_t, std::error_code>& r, bool reading) noexcept {
        if (data_seen) {
            return;
        }
        if (r && *r > 0 && reading) {
            data_seen = true;
        } else if ((r && *r == 0 && reading) || (!r && closed_by_peer(r.error()))) {
            closed_before_data = true;
        }
    }
};

// The halves handed to the outgoing transform over TCP, watched for a peer that
// closes before it answers.
class WatchedReader final : public AsyncByteReader {
public:
    WatchedReader(vectored_traits::BoxedVectoredReader inner, std::shared_ptr<EarlyClose> watch)
        : m_inner(std::move(inner)), m_watch(std::move(watch)) {}

    asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(std::span<std::byte> buffer) override {
        auto r = co_await m_inner->read_some(buffer);
        if (!buffer.empty()) {
            m_watch->saw(r, true);
        }
        co_return r;
    }

private:
    vectored_traits::BoxedVectoredReader m_inner;
    std::shared_ptr<EarlyClose> m_watch;
};

class WatchedWriter final : public AsyncByteWriter {
public:
    WatchedWriter(BoxedWriter inner, std::shared_ptr<EarlyClose> watch)
        : m_inner(std::move(inner)), m_watch(std::move(watch)) {}

    asio::awaitable<std::expected<std::size_t, std::error_code>> write_some(
        std::span<const std::byte> buffer) override {
        auto r = co_await m_inner->write_some(buffer);
        if (!r) {
            m_watch->saw(r, false);
        }
        co_return r;
    }
    asio::awaitable<std::expected<void, std::error_code>> flush() override { co_return co_await m_inner->flush(); }
    asio::awaitable<std::expected<void, std::error_code>> shutdown() override {
        co_return co_await m_inner->shutdown();
    }

private:
    BoxedWriter m_inner;
    std::shared_ptr<EarlyClose> m_watch;
};

// Whether a uTP connect failed because the peer refused the handshake.
bool refused(const base::Error& error) noexcept {
    const base::Error* system = error.find(base::ErrorKind::system);
    return system != nullptr && system->code() == ECONNREFUSED;
}

// Ends the race as soon as one attempt has a stream; failures let the other go on.
struct FirstStream {
    template <class Attempt>
    asio::cancellation_type_t operator()(const std::exception_ptr& ex, const Attempt& attempt) const noexcept {
        return !ex && attempt.outcome == Outcome::Connected ? asio::cancellation_type::all
                                                            : asio::cancellation_type::none;
    }
};

}  // namespace

std::array<std::uint64_t, 18> ConnectorStats::snapshot() const noexcept {
    std::array<std::uint64_t, 18> out{};
    std::size_t i = 0;
    for (const ConnectionStats* s : {&socks, &tcp, &utp}) {
        for (const ConnectionCounters* c : {&s->v4, &s->v6}) {
            out[i++] = c->attempts.load(std::memory_order_relaxed);
            out[i++] = c->successes.load(std::memory_order_relaxed);
            out[i++] = c->errors.load(std::memory_order_relaxed);
        }
    }
    return out;
}

bool closed_by_peer(const std::error_code& ec) noexcept {
    return ec == std::errc::connection_reset || ec == std::errc::broken_pipe || ec == std::errc::connection_aborted ||
           ec == std::errc::not_connected;
}

bool StreamConnector::note_tcp_closed_early(const SocketAddr& peer) const {
    const SocketAddr addr = sds::canonical_socket_addr(peer);
    {
        std::lock_guard lock(m_utp_first_mutex);
        if (m_utp_first.insert(addr).second) {
            m_utp_first_order.push_back(addr);
            if (m_utp_first_order.size() > k_utp_first_peers) {
                m_utp_first.erase(m_utp_first_order.front());
                m_utp_first_order.pop_front();
            }
        }
    }
    return can_use_utp();
}

bool StreamConnector::leads_with_utp(const SocketAddr& peer) const {
    const SocketAddr addr = sds::canonical_socket_addr(peer);
    std::lock_guard lock(m_utp_first_mutex);
    return m_utp_first.contains(addr);
}

base::Result<std::shared_ptr<StreamConnector>> StreamConnector::create(StreamConnectorConfig config) {
    if (!config.proxy && !config.enable_tcp && !config.utp_socket) {
        return base::fail("no way to connect to peers, enable TCP, uTP or socks proxy");
    }
    return std::shared_ptr<StreamConnector>(new StreamConnector(std::move(config)));
}

asio::awaitable<Result<ConnectedStream>> StreamConnector::connect(SocketAddr peer, InfoHash20 info_hash,
                                                                  Transports transports) const {
    // The race's two attempts share a timer: keep them on one strand whatever the
    // caller's executor is.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // co_spawn would forward our caller's cancellation by dispatching onto the
    // strand with a pointer into state that is freed as soon as we resume, so a
    // cancellation from another thread just as the connect ends read freed memory.
    // The signal is ours instead: kept alive by every forwarder and emitted only on
    // the strand, where the connect also ends.
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto slot = (co_await asio::this_coro::cancellation_state).slot();
    if (slot.is_connected()) {
        slot.assign([strand, signal](asio::cancellation_type type) {
            asio::post(strand, [signal, type] { signal->emit(type); });
        });
    }
    auto result = co_await asio::co_spawn(strand, connect_on_strand(peer, info_hash, transports),
                                          asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
    if (slot.is_connected()) {
        slot.clear();
    }
    co_return result;
}

asio::awaitable<Result<ConnectedStream>> StreamConnector::connect_on_strand(SocketAddr peer, InfoHash20 info_hash,
                                                                            Transports transports) const {
    peer = sds::canonical_socket_addr(peer);
    if (peer.port() == 0) {
        co_return std::unexpected(
            Error(Error::General{base::Error("invalid peer address (port 0): " + peer.to_string())}));
    }
    if (peer.is_v6() && m_config.ipv4_only) {
        co_return std::unexpected(
            Error(Error::General{base::Error("ipv6 disabled, skipping connection to " + peer.to_string())}));
    }
    // Through a proxy the peer's family does not matter: the proxy dials it.
    if (m_config.local_ip && !m_config.proxy && m_config.local_ip->family() != peer.family()) {
        co_return std::unexpected(
            Error(Error::General{base::Error("no address of the peer's family to connect from: " + peer.to_string())}));
    }

    if (transports == Transports::UtpOnly && !can_use_utp()) {
        co_return std::unexpected(Error(Error::UtpDisabled{}));
    }

    // No co_await inside ?: (g++ 12 destroys such results twice).
    Result<ConnectedStream> connected;
    if (m_config.proxy) {
        connected = co_await connect_socks(peer);
    } else if (transports == Transports::UtpOnly) {
        connected = co_await race_tcp_utp(peer, Lead::UtpOnly);
    } else {
        connected = co_await race_tcp_utp(peer, leads_with_utp(peer) ? Lead::Utp : Lead::Tcp);
    }
    if (!connected || !m_config.outgoing_transform) {
        co_return std::move(connected);
    }

    // A TCP stream that the peer closes before its first answer is worth a try over uTP.
    std::shared_ptr<EarlyClose> watch;
    StreamHalves halves;
    if (connected->kind == ConnectionKind::Tcp && can_use_utp()) {
        watch = std::make_shared<EarlyClose>();
        halves = {std::make_unique<WatchedReader>(std::move(connected->reader), watch),
                  std::make_unique<WatchedWriter>(std::move(connected->writer), watch)};
    } else {
        halves = {std::move(connected->reader), std::move(connected->writer)};
    }
    auto transformed = co_await m_config.outgoing_transform->transform(peer, info_hash, std::move(halves));
    if (!transformed && watch && watch->closed_before_data && note_tcp_closed_early(peer)) {
        log::debug(k_target, "peer closed TCP before answering, trying uTP addr={}", peer.to_string());
        co_return co_await connect_on_strand(peer, info_hash, Transports::UtpOnly);
    }
    if (!transformed) {
        co_return std::unexpected(Error(Error::General{std::move(transformed.error())}));
    }
    co_return ConnectedStream{vectored_traits::with_fallback(std::move(transformed->reader)),
                              std::move(transformed->writer), connected->kind};
}

asio::awaitable<Result<ConnectedStream>> StreamConnector::connect_socks(const SocketAddr& peer) const {
    ConnectionCounters& c = counters(m_stats.socks, peer);
    bump(c.attempts);
    const SocksProxyConfig& proxy = *m_config.proxy;
    auto socket = co_await socks5_connect(proxy.host, proxy.port, peer, proxy.credentials);
    if (!socket) {
        bump(c.errors);
        co_return std::unexpected(Error(Error::SocksConnect{std::move(socket.error())}));
    }
    bump(c.successes);
    log::debug(k_target, "connected through SOCKS5 addr={}", peer.to_string());
    auto halves = split_tcp(std::move(*socket));
    co_return ConnectedStream{std::move(halves.reader), std::move(halves.writer), ConnectionKind::Socks};
}

asio::awaitable<Result<ConnectedStream>> StreamConnector::race_tcp_utp(const SocketAddr& peer, Lead lead) const {
    const auto executor = co_await asio::this_coro::executor;
    const bool tcp_on = m_config.enable_tcp && lead != Lead::UtpOnly;
    const bool utp_on = m_config.utp_socket != nullptr;
    const bool tcp_leads = lead == Lead::Tcp;
    // The other attempt holds back for the head start, unless the leader cannot run.
    const bool utp_waits = tcp_leads && tcp_on;
    const bool tcp_waits = !tcp_leads && utp_on;
    // Cancelled when the leader gives up, so that the other need not wait out its second.
    asio::steady_timer head_start(executor, utp_head_start);
    bool leader_gave_up = false;  // both attempts run on this strand
    auto give_up = [&] {
        leader_gave_up = true;
        head_start.cancel();
    };
    // Waits for the head start; false when the wait ended because the leader won.
    auto hold_back = [&]() -> asio::awaitable<bool> {
        // The leader may have failed before this attempt got to wait.
        if (!leader_gave_up) {
            (void)co_await head_start.async_wait(asio::as_tuple(asio::use_awaitable));
            // A wait ended by our own cancellation means the leader won: no attempt to count.
            if (co_await cancelled()) {
                co_return false;
            }
        }
        co_return true;
    };

    auto tcp_attempt = [this, &peer, &give_up, &hold_back, tcp_on, tcp_leads,
                        tcp_waits]() -> asio::awaitable<TcpAttempt> {
        TcpAttempt out;
        if (!tcp_on) {
            if (tcp_leads) {
                give_up();
            }
            co_return out;
        }
        if (tcp_waits) {
            const bool go = co_await hold_back();
            if (!go) {
                co_return out;
            }
        }
        ConnectionCounters& c = counters(m_stats.tcp, peer);
        bump(c.attempts);
        const sds::BindDevice* device = m_config.bind_device ? &*m_config.bind_device : nullptr;
        auto socket = co_await sds::tcp_connect(peer, device, std::nullopt, m_config.local_ip);
        if (!socket) {
            // Dropped because uTP won: an attempt without an outcome.
            if (co_await cancelled()) {
                co_return out;
            }
            bump(c.errors);
            out.outcome = Outcome::Failed;
            out.error = socket.error();
            if (tcp_leads) {
                give_up();
            }
            co_return out;
        }
        bump(c.successes);
        log::debug(k_target, "connected over TCP addr={}", peer.to_string());
        out.outcome = Outcome::Connected;
        out.halves = split_tcp(std::move(*socket));
        co_return out;
    };

    auto utp_attempt = [this, &peer, &give_up, &hold_back, utp_on, tcp_leads,
                        utp_waits]() -> asio::awaitable<UtpAttempt> {
        UtpAttempt out;
        if (!utp_on) {
            if (!tcp_leads) {
                give_up();
            }
            co_return out;
        }
        if (utp_waits) {
            const bool go = co_await hold_back();
            if (!go) {
                co_return out;
            }
        }
        ConnectionCounters& c = counters(m_stats.utp, peer);
        bump(c.attempts);
        auto stream = co_await m_config.utp_socket->connect(peer);
        for (const auto pause : utp_refusal_pauses) {
            if (stream || !refused(stream.error()) || co_await cancelled()) {
                break;
            }
            log::debug(k_target, "uTP handshake refused, trying again in {} ms addr={}", pause.count(),
                       peer.to_string());
            asio::steady_timer wait(co_await asio::this_coro::executor, pause);
            (void)co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
            if (co_await cancelled()) {
                break;
            }
            stream = co_await m_config.utp_socket->connect(peer);
        }
        if (!stream) {
            if (co_await cancelled()) {
                co_return out;
            }
            bump(c.errors);
            out.outcome = Outcome::Failed;
            out.error = std::move(stream.error());
            if (!tcp_leads) {
                give_up();
            }
            co_return out;
        }
        bump(c.successes);
        log::debug(k_target, "connected over uTP addr={}", peer.to_string());
        out.outcome = Outcome::Connected;
        out.halves = std::move(*stream);
        co_return out;
    };

    auto [order, tcp_ex, tcp_try, utp_ex, utp_try] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, tcp_attempt(), asio::deferred),
                                                         asio::co_spawn(executor, utp_attempt(), asio::deferred))
            .async_wait(FirstStream{}, asio::use_awaitable);

    const bool tcp_ok = !tcp_ex && tcp_try.outcome == Outcome::Connected;
    const bool utp_ok = !utp_ex && utp_try.outcome == Outcome::Connected;
    // Both may have finished in the same turn; the first to finish wins.
    if (tcp_ok && (!utp_ok || order[0] == 0)) {
        co_return ConnectedStream{std::move(tcp_try.halves.reader), std::move(tcp_try.halves.writer),
                                  ConnectionKind::Tcp};
    }
    if (utp_ok) {
        co_return ConnectedStream{std::move(utp_try.halves.reader), std::move(utp_try.halves.writer),
                                  ConnectionKind::Utp};
    }
    if (tcp_ex) {
        std::rethrow_exception(tcp_ex);
    }
    if (utp_ex) {
        std::rethrow_exception(utp_ex);
    }
    const bool tcp_failed = tcp_try.outcome == Outcome::Failed;
    const bool utp_failed = utp_try.outcome == Outcome::Failed;
    if (tcp_failed && utp_failed) {
        co_return std::unexpected(Error(Error::Connect{std::move(*tcp_try.error), std::move(*utp_try.error)}));
    }
    if (tcp_failed) {
        co_return std::unexpected(Error(Error::TcpConnect{std::move(*tcp_try.error)}));
    }
    if (utp_failed) {
        co_return std::unexpected(Error(Error::UtpConnect{std::move(*utp_try.error)}));
    }
    co_return std::unexpected(Error(Error::ConnectDisabled{}));
}

}  // namespace swarmkeep::stream_connect
