// What a running peer search and the stream that consumes it share: the channel
// of found peers and the timer the search sleeps on, which closing the stream
// wakes. SearchStream is the consuming end; dropping it ends the search.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "swarmkeep/dht/node_id.hpp"

namespace swarmkeep_dht::detail {

using PeerChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, SocketAddr)>;

struct SearchChannel {
    // Found peers wait here for the consumer; when it is full, new ones are left
    // for a later round rather than held up.
    static constexpr std::size_t capacity = 512;
    // Addresses remembered to yield each only once.
    static constexpr std::size_t max_seen = 8192;

    SearchChannel(const boost::asio::any_io_executor& consumer, const boost::asio::any_io_executor& strand)
        : channel(consumer, capacity), timer(std::make_shared<boost::asio::steady_timer>(strand)) {}

    PeerChannel channel;
    std::atomic<bool> closed{false};
    // Touched on the node's strand only.
    std::shared_ptr<boost::asio::steady_timer> timer;
    std::unordered_set<SocketAddr> seen;
};

class SearchStream {
public:
    explicit SearchStream(std::shared_ptr<SearchChannel> channel);
    SearchStream(SearchStream&&) noexcept = default;
    SearchStream& operator=(SearchStream&&) = delete;
    SearchStream(const SearchStream&) = delete;
    ~SearchStream();

    // The next peer found, or nullopt once the search has ended. One waiter at a time.
    [[nodiscard]] boost::asio::awaitable<std::optional<SocketAddr>> next();

private:
    std::shared_ptr<SearchChannel> m_channel;
};

}  // namespace swarmkeep_dht::detail
