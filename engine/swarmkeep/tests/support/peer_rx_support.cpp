#include "support/peer_rx_support.hpp"

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace peer_rx_test {

namespace asio = boost::asio;
namespace sds = swarmkeep_dualstack_sockets;
using swarmkeep::session::PeerRecord;
using swarmkeep::session::PeerRx;

namespace {

asio::awaitable<Next> wait_next(PeerRx& s, std::chrono::milliseconds bound) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, bound);
    auto result = co_await (s.next() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (result.index() != 0) {
        co_return Next{};
    }
    auto& item = std::get<0>(result);
    if (!item) {
        co_return Next{Next::Kind::ended, {}};
    }
    co_return Next{Next::Kind::item, *item};
}

// Sends the addresses, then (held) waits for the stream's end; counts its own end.
asio::awaitable<void> produce(std::vector<sds::SocketAddr> peers, bool hold_open,
                              swarmkeep::runtime::ItemSender<sds::SocketAddr> tx,
                              swarmkeep::runtime::CancellationToken token,
                              std::shared_ptr<std::atomic<std::size_t>> ended) {
    struct Count {
        std::shared_ptr<std::atomic<std::size_t>> n;
        ~Count() { n->fetch_add(1); }
    } count{std::move(ended)};
    for (const auto& p : peers) {
        if (!co_await tx.send(p)) {
            co_return;
        }
    }
    if (hold_open) {
        co_await token.cancelled();
    }
}

}  // namespace

Next next_within(swarmkeep::runtime::Runtime& rt, PeerRx& stream, std::chrono::milliseconds bound) {
    // The race of `||` runs on a strand, as it must on a multi-threaded executor.
    return asio::co_spawn(asio::make_strand(rt.executor()), wait_next(stream, bound), asio::use_future).get();
}

std::vector<PeerRecord> drain(swarmkeep::runtime::Runtime& rt, PeerRx& stream, std::chrono::milliseconds quiet,
                              bool* ended) {
    std::vector<PeerRecord> out;
    for (;;) {
        const Next n = next_within(rt, stream, quiet);
        if (n.kind != Next::Kind::item) {
            if (ended != nullptr) {
                *ended = n.kind == Next::Kind::ended;
            }
            return out;
        }
        out.push_back(n.record);
    }
}

swarmkeep::session::AddrStream FakeLsd::announce(const swarmkeep_bencode::Id20& info_hash,
                                                 std::optional<std::uint16_t> port) {
    {
        const std::lock_guard lock(m_mutex);
        m_calls.push_back(Call{info_hash, port});
    }
    auto peers = m_peers;
    const bool hold = m_hold_open;
    auto ended = m_ended;
    return swarmkeep::session::AddrStream(
        8, [peers, hold, ended](const swarmkeep::runtime::ItemProducers<sds::SocketAddr>& p) {
            p.spawn(produce(peers, hold, p.sender(), p.token(), ended));
        });
}

std::vector<FakeLsd::Call> FakeLsd::calls() const {
    const std::lock_guard lock(m_mutex);
    return m_calls;
}

bool wait_until(const std::function<bool()>& check, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!check()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

sds::SocketAddr loopback(std::uint16_t port) { return sds::SocketAddr(sds::IpAddr::v4({127, 0, 0, 1}), port); }

}  // namespace peer_rx_test
