// The consuming end of a running peer search.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "search_channel.hpp"

namespace swarmkeep_dht::detail {

namespace asio = boost::asio;

SearchStream::SearchStream(std::shared_ptr<SearchChannel> channel) : m_channel(std::move(channel)) {}

SearchStream::~SearchStream() {
    if (!m_channel || m_channel->closed.exchange(true)) {
        return;
    }
    m_channel->channel.close();
    // Wake the search so that it ends now rather than at its next round.
    auto timer = m_channel->timer;
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

asio::awaitable<std::optional<SocketAddr>> SearchStream::next() {
    if (!m_channel) {
        co_return std::nullopt;
    }
    auto [ec, addr] = co_await m_channel->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return std::nullopt;
    }
    co_return addr;
}

}  // namespace swarmkeep_dht::detail
