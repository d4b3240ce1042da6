// The metadata search: fetches from many peers, the first verified result wins.
#include "dht_utils/fetch_metainfo.hpp"

#include <deque>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "swarmkeep/base/log.hpp"

namespace swarmkeep::dht_utils {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
using peer_info_reader::FetchedInfo;

namespace {

constexpr std::string_view k_target = "swarmkeep::dht_utils";

struct Done {
    SocketAddr addr;
    Result<FetchedInfo> result;
};

// Unbuffered: a finished fetch waits until the search takes its result, and a
// cancelled receive (the stream won the race) loses nothing.
using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Done>)>;

struct SearchState {
    explicit SearchState(const asio::any_io_executor& ex) : done(ex, 0) {}
    DoneChannel done;
    runtime::CancellationToken token;
};

bool random_bit() {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return (rng() & 1) != 0;
}

asio::awaitable<Result<FetchedInfo>> guarded_fetch(const FetchParams& p, SocketAddr addr) {
    try {
        co_return co_await peer_info_reader::read_metainfo_from_peer(addr, p.peer_id, p.info_hash, p.options,
                                                                     p.connector, p.client_version, p.hook);
    } catch (const std::exception& e) {
        co_return std::unexpected(Error(Error::General{base::Error(std::string("bug: ") + e.what())}));
    }
}

// One fetch; ends quietly when the search is over before it is.
asio::awaitable<void> run_fetch(std::shared_ptr<SearchState> st, FetchParams params, SocketAddr addr) {
    auto raced = co_await (guarded_fetch(params, addr) || st->token.cancelled());
    if (raced.index() != 0) {
        co_return;
    }
    auto done = std::make_shared<Done>(Done{addr, std::move(std::get<0>(raced))});
    (void)co_await st->done.async_send(boost::system::error_code{}, std::move(done),
                                       asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<std::shared_ptr<Done>> next_done(std::shared_ptr<SearchState> st) {
    auto [ec, done] = co_await st->done.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return nullptr;
    }
    co_return done;
}

// Ends every fetch of the search when the search returns or is dropped.
struct SearchEnd {
    std::shared_ptr<SearchState> st;
    ~SearchEnd() {
        st->token.cancel();
        st->done.close();
    }
};

}  // namespace

asio::awaitable<MetainfoSearchOutcome> fetch_metainfo_from_peers(FetchParams params,
                                                                 std::vector<SocketAddr> initial_addrs,
                                                                 std::optional<session::PeerRx> addrs) {
    const auto executor = co_await asio::this_coro::executor;
    auto st = std::make_shared<SearchState>(executor);
    const SearchEnd end{st};

    SeenMap seen;
    std::deque<SocketAddr> waiting;  // beyond the limit: no connection yet
    std::size_t running = 0;
    auto start = [&](const SocketAddr& addr) {
        if (running >= max_simultaneous_fetches) {
            waiting.push_back(addr);
            return;
        }
        ++running;
        asio::co_spawn(asio::make_strand(executor), run_fetch(st, params, addr), asio::detached);
    };

    for (const auto& addr : initial_addrs) {
        seen.emplace(addr, PeerOrigin::Initial);
        start(addr);
    }
    bool stream_ended = !addrs.has_value();

    for (;;) {
        if (stream_ended && running == 0) {
            co_return AddressesExhausted{std::move(seen)};
        }
        std::optional<session::PeerRecord> item;
        std::shared_ptr<Done> done;
        bool from_stream = false;
        if (stream_ended) {
            done = co_await next_done(st);
        } else if (running == 0) {
            item = co_await addrs->next();
            from_stream = true;
        } else if (random_bit()) {
            auto raced = co_await (addrs->next() || next_done(st));
            from_stream = raced.index() == 0;
            if (from_stream) {
                item = std::move(std::get<0>(raced));
            } else {
                done = std::move(std::get<1>(raced));
            }
        } else {
            auto raced = co_await (next_done(st) || addrs->next());
            from_stream = raced.index() == 1;
            if (from_stream) {
                item = std::move(std::get<1>(raced));
            } else {
                done = std::move(std::get<0>(raced));
            }
        }

        if (from_stream) {
            if (!item) {
                stream_ended = true;
            } else if (seen.emplace(item->addr, item->origin).second) {
                start(item->addr);
            }
            continue;
        }
        if (!done) {
            co_return AddressesExhausted{std::move(seen)};  // cannot happen while the search holds the channel
        }
        --running;
        if (!waiting.empty()) {
            const SocketAddr next = waiting.front();
            waiting.pop_front();
            start(next);
        }
        if (done->result) {
            co_return MetainfoFound{std::move(*done->result), std::move(addrs), std::move(seen)};
        }
        const base::Error error("error reading metainfo from " + done->addr.to_string(),
                                done->result.error().to_base());
        log::debug(k_target, "{}", error.chain());
    }
}

}  // namespace swarmkeep::dht_utils
