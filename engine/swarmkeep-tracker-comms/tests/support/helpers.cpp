// Shared pieces of the tracker tests.
#include "support/helpers.hpp"

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>

namespace tracker_test {

namespace asio = boost::asio;

Next next_within(swarmkeep::runtime::Runtime& rt, swarmkeep_tracker_comms::PeerStream& stream,
                 std::chrono::milliseconds bound) {
    // On a strand: both branches of `||` may finish at once.
    return asio::co_spawn(
               asio::make_strand(rt.executor()),
               [&]() -> asio::awaitable<Next> {
                   using asio::experimental::awaitable_operators::operator||;
                   asio::steady_timer guard(co_await asio::this_coro::executor, bound);
                   auto r = co_await (stream.next() || guard.async_wait(asio::as_tuple(asio::use_awaitable)));
                   if (r.index() == 1) {
                       co_return Next{Next::Kind::timeout, {}};
                   }
                   auto item = std::get<0>(r);
                   if (!item) {
                       co_return Next{Next::Kind::ended, {}};
                   }
                   co_return Next{Next::Kind::item, *item};
               }(),
               asio::use_future)
        .get();
}

namespace {

asio::awaitable<void> hold_open(swarmkeep::runtime::CancellationToken token) { co_await token.cancelled(); }

}  // namespace

OpenChannel open_channel(swarmkeep::runtime::Runtime& rt) {
    OpenChannel c;
    auto* sender = &c.sender;
    c.stream = std::make_unique<swarmkeep_tracker_comms::PeerStream>(
        swarmkeep_tracker_comms::peer_channel_capacity, [sender](const swarmkeep_tracker_comms::PeerProducers& p) {
            *sender = p.sender();
            p.spawn(hold_open(p.token()));
        });
    next_within(rt, *c.stream, std::chrono::milliseconds(1));  // runs the start function
    return c;
}

boost::urls::url url(std::string_view text) { return boost::urls::url(boost::urls::parse_uri(text).value()); }

SocketAddr addr(std::string_view text) { return SocketAddr::parse(text).value(); }

std::string compact(const SocketAddr& a) {
    std::string out;
    if (a.is_v4()) {
        for (auto b : a.ip().v4_octets()) {
            out += static_cast<char>(b);
        }
    } else {
        for (auto b : a.ip().bytes()) {
            out += static_cast<char>(b);
        }
    }
    out += static_cast<char>(a.port() >> 8);
    out += static_cast<char>(a.port() & 0xFF);
    return out;
}

std::string bstr(std::string_view bytes) { return std::to_string(bytes.size()) + ":" + std::string(bytes); }

std::string reply(std::uint64_t interval, std::string_view compact_peers, std::uint64_t complete,
                  std::uint64_t incomplete) {
    return "d8:completei" + std::to_string(complete) + "e10:incompletei" + std::to_string(incomplete) + "e8:intervali" +
           std::to_string(interval) + "e5:peers" + bstr(compact_peers) + "e";
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::map<std::string, std::string> query_of(std::string_view target) {
    std::map<std::string, std::string> out;
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos) {
        return out;
    }
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const std::size_t eq = pair.find('=');
        out.emplace(std::string(pair.substr(0, eq)),
                    eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1)));
        if (amp == std::string_view::npos) {
            break;
        }
        rest = rest.substr(amp + 1);
    }
    return out;
}

}  // namespace tracker_test
