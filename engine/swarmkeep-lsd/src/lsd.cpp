// The multicast socket's receive loop, the per-torrent subscriptions it feeds, and
// the periodic announces.
#include "swarmkeep/lsd/lsd.hpp"

#include <map>
#include <mutex>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "swarmkeep/base/log.hpp"
#include "swarmkeep/dualstack_sockets/detail/multicast_plan.hpp"
#include "swarmkeep/dualstack_sockets/multicast.hpp"

namespace swarmkeep::lsd {

namespace asio = boost::asio;
namespace sds = swarmkeep_dualstack_sockets;
using asio::experimental::awaitable_operators::operator||;

namespace {

// One coroutine reads the multicast socket and passes each datagram to handle, which filters it,
// parses it and offers the sender as a peer to the channels subscribed to its info hashes. For
// each stream, forward moves peers from such a channel to the consumer, while announce_loop, when
// a port was given, sends our own announces through the same socket. They share one Impl through
// shared_ptr, with its mutex guarding the subscription map. The cancellation token in Impl ends
// the receive loop and is also handed to the streams.
constexpr std::string_view k_target = "swarmkeep::lsd";
// Peers a stream holds for a consumer that is slow to take them; more are dropped.
constexpr std::size_t k_subscription_capacity = 32;

using PeerChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, SocketAddr)>;

// Eight random bytes become 16 hex digits; the zero padding keeps the length fixed, so a byte of
// 10 gives "0a". Hex text holds no space or line end, so parse_announce returns it unchanged and
// handle can compare it exactly.
std::string random_cookie() {
    std::random_device rd;
    std::uniform_int_distribution<unsigned> byte(0, 255);
    std::string out;
    for (int i = 0; i < 8; ++i) {
        out += fmt::format("{:02x}", byte(rd));
    }
    return out;
}

std::string hex(const InfoHash20& hash) {
    std::string out;
    for (std::byte b : hash) {
        out += fmt::format("{:02x}", std::to_integer<unsigned>(b));
    }
    return out;
}

}  // namespace

// Owned jointly by the public object and the running coroutines, so that a coroutine which
// outlives the public object still has its socket and map.
struct LocalServiceDiscovery::Impl {
    Impl(const asio::any_io_executor& ex, sds::MulticastUdpSocket s, const LsdOptions& options)
        : executor(ex),
          socket(std::move(s)),
          token(options.cancel.child()),
          interval(options.announce_interval),
          limiter(options.limits),
          cookie(random_cookie()),
          restricted(options.local_addr.has_value()) {}

    struct Subscription {
        InfoHash20 info_hash;
        std::shared_ptr<PeerChannel> channel;
    };

    // Each call gets a new id, so two streams for the same hash have separate entries and ending
    // one leaves the other.
    std::uint64_t subscribe(const InfoHash20& hash, std::shared_ptr<PeerChannel> channel) {
        std::lock_guard lock(mutex);
        const std::uint64_t id = next_id++;
        subscriptions.emplace(id, Subscription{hash, std::move(channel)});
        return id;
    }
    void unsubscribe(std::uint64_t id) {
        std::lock_guard lock(mutex);
        subscriptions.erase(id);
    }

    // Runs on the receive loop only (the limiter is its own).
    void handle(std::span<const std::byte> datagram, const SocketAddr& from) {
        // The socket hears every datagram sent to its port: one kept to an interface
        // takes only those of that interface's network.
        if (restricted && !socket.find_reply_opts(from)) {
            log::trace(k_target, "ignored a datagram from another network from={}", from.to_string());
            return;
        }
        // Checked after the network filter, so datagrams of other networks use up no tokens, and
        // before parsing, so a refused datagram costs no parsing. Our own looped-back announces
        // are recognised further down and do take tokens.
        if (!limiter.allow(from.ip(), SenderRateLimit::Clock::now())) {
            return;
        }
        const auto announce = parse_announce(datagram);
        if (!announce) {
            log::trace(k_target, "ignored a datagram that is no announce from={}", from.to_string());
            return;
        }
        // An announce without a cookie never equals ours, since an empty optional differs from any
        // string, and so it goes on as a peer.
        if (announce->cookie == cookie) {
            return;  // our own, looped back by the group
        }
        // The address comes from the datagram and just the port from its text. The scope id is
        // kept because a link-local IPv6 address cannot be reached without it.
        const SocketAddr peer(from.ip(), announce->port, 0, from.scope_id());
        // Sent outside the lock: a receiver woken by the send may unsubscribe at once.
        std::vector<std::pair<InfoHash20, std::shared_ptr<PeerChannel>>> wanting;
        {
            std::lock_guard lock(mutex);
            for (const auto& hash : announce->info_hashes) {
                for (auto& [id, sub] : subscriptions) {
                    if (sub.info_hash == hash) {
                        // Copying the shared_ptr keeps the channel alive after the lock is
                        // released, even if its stream unsubscribes before the send.
                        wanting.emplace_back(hash, sub.channel);
                    }
                }
            }
        }
        for (auto& [hash, channel] : wanting) {
            // try_send does not wait: with 32 peers already held it fails, and a slow consumer
            // loses this peer instead of stalling the receive loop for all streams.
            if (!channel->try_send(boost::system::error_code{}, peer)) {
                log::trace(k_target, "dropped a peer for a full stream info_hash={}", hex(hash));
            }
        }
    }

    // The hash is taken by reference across suspensions, so the caller must keep it alive until
    // the sends end; announce_loop holds it in its own frame. The text is built anew for each
    // planned send because the Host line names that send's group. A failed send is logged and the
    // remaining ones still go out.
    asio::awaitable<void> announce(const InfoHash20& hash, std::uint16_t port) {
        const auto sends = sds::detail::plan_sends(socket.nics(), socket.socket().is_v6(), socket.groups());
        for (const auto& opts : sends) {
            const std::string message = format_announce(opts.mcast_addr.to_string(), port, hash, cookie);
            auto sent = co_await socket.send_multicast_msg(std::as_bytes(std::span(message)), opts);
            if (!sent) {
                log::debug(k_target, "error sending announce: {} opts={}", sent.error().message(), opts.debug());
            }
        }
    }

    asio::any_io_executor executor;
    sds::MulticastUdpSocket socket;
    runtime::CancellationToken token;
    std::chrono::seconds interval;
    SenderRateLimit limiter;
    std::string cookie;
    bool restricted;
    // Guards subscriptions and next_id, which streams change while the receive loop searches the
    // map.
    std::mutex mutex;
    std::map<std::uint64_t, Subscription> subscriptions;
    std::uint64_t next_id = 0;
};

namespace {

using Impl = LocalServiceDiscovery::Impl;

// Holds its own reference to Impl until the token is cancelled, so Impl cannot be freed before
// that cancellation.
asio::awaitable<void> receive_loop(std::shared_ptr<Impl> impl) {
    // One byte over the largest announce read, so that a longer datagram shows.
    std::array<std::byte, k_max_announce_bytes + 1> buffer{};
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (!impl->token.is_cancelled()) {
        auto got = co_await (impl->socket.recv_from(buffer) || impl->token.cancelled());
        // Index 1 means the token's branch finished first, so there is no datagram to read.
        if (got.index() == 1) {
            break;
        }
        auto& received = std::get<0>(got);
        if (!received) {
            log::debug(k_target, "error receiving: {}", received.error().message());
            // A failing socket must not spin the loop.
            pause.expires_after(std::chrono::seconds(1));
            // Waiting on the token as well lets shutdown cut the one-second pause short.
            co_await (pause.async_wait(asio::as_tuple(asio::use_awaitable)) || impl->token.cancelled());
            continue;
        }
        const auto [n, from] = *received;
        // A datagram that fills the buffer gives n = 1401, one over the limit, and parse_announce
        // refuses it.
        impl->handle(std::span(buffer.data(), n), from);
    }
    log::debug(k_target, "local service discovery stopped");
}

asio::awaitable<void> forward(std::shared_ptr<Impl> impl, InfoHash20 hash, runtime::ItemSender<SocketAddr> sender) {
    auto channel = std::make_shared<PeerChannel>(co_await asio::this_coro::executor, k_subscription_capacity);
    // The destructor removes the subscription however the coroutine ends, including when its frame
    // is destroyed while suspended. Without it the map would keep a channel that nobody drains.
    struct Unsubscribe {
        Impl& impl;
        std::uint64_t id;
        ~Unsubscribe() { impl.unsubscribe(id); }
    } guard{*impl, impl->subscribe(hash, channel)};
    for (;;) {
        auto [ec, peer] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return;
        }
        log::debug(k_target, "found peer {} info_hash={}", peer.to_string(), hex(hash));
        // While this waits for the consumer, new peers collect in the channel up to its capacity.
        if (!co_await sender.send(peer)) {
            co_return;
        }
    }
}

// Announces at once, then again one interval after the previous round of sends has finished. The
// timer error arrives as a value, so a cancelled wait ends the loop without an exception.
asio::awaitable<void> announce_loop(std::shared_ptr<Impl> impl, InfoHash20 hash, std::uint16_t port) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        co_await impl->announce(hash, port);
        timer.expires_after(impl->interval);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return;
        }
    }
}

}  // namespace

base::Result<std::shared_ptr<LocalServiceDiscovery>> LocalServiceDiscovery::create(
    const asio::any_io_executor& executor, LsdOptions options) {
    const sds::MulticastGroups groups{SocketAddr(options.ipv4_group, options.port),
                                      SocketAddr(options.ipv6_group, options.port), std::nullopt};
    const sds::Family family = options.local_addr ? options.local_addr->family() : sds::Family::v6;
    auto socket = sds::MulticastUdpSocket::create(executor, SocketAddr(sds::IpAddr::unspecified(family), options.port),
                                                  groups, options.bind_device, options.local_addr);
    if (!socket) {
        return std::unexpected(base::Error("error binding LSD socket", socket.error().to_base()));
    }
    auto impl = std::make_shared<Impl>(executor, std::move(*socket), options);
    // The strand keeps the two sides of each || in the loop from running at once on a
    // multi-threaded executor. Reading starts here, and announces that arrive before a stream
    // subscribes match nothing and are dropped.
    asio::co_spawn(asio::make_strand(executor), receive_loop(impl), asio::detached);
    return std::shared_ptr<LocalServiceDiscovery>(new LocalServiceDiscovery(std::move(impl)));
}

LocalServiceDiscovery::~LocalServiceDiscovery() { m_impl->token.cancel(); }

const std::string& LocalServiceDiscovery::cookie() const noexcept { return m_impl->cookie; }

// The producers capture Impl, not this, so they do not depend on the public object's lifetime.
// Without an announce port the stream just listens.
runtime::ItemStream<SocketAddr> LocalServiceDiscovery::stream(const InfoHash20& info_hash,
                                                              std::optional<std::uint16_t> announce_port) {
    std::shared_ptr<Impl> impl = m_impl;
    return runtime::ItemStream<SocketAddr>(
        16,
        [impl, info_hash, announce_port](const runtime::ItemProducers<SocketAddr>& producers) {
            producers.spawn(forward(impl, info_hash, producers.sender()));
            if (announce_port) {
                producers.spawn(announce_loop(impl, info_hash, *announce_port));
            }
        },
        impl->token);
}

}  // namespace swarmkeep::lsd
