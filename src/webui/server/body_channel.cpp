// The body queue: a mutex-guarded deque with two wake-up bells.
#include "webui/server/body_channel.hpp"

#include <deque>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace webui {

namespace asio = boost::asio;

namespace detail {

// A bell rings at most once before it is heard; a ring nobody waits for is
// kept, so a waiter never misses the change it waits for.
using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct BodyQueue {
    BodyQueue(const asio::any_io_executor& executor, std::size_t most)
        : limit(most), items_ready(executor, 1), space_ready(executor, 1) {}

    std::mutex lock;
    std::deque<BodyItem> items;
    std::size_t limit;
    bool sender_done = false;
    bool receiver_gone = false;
    Bell items_ready;
    Bell space_ready;
};

}  // namespace detail

BodySender& BodySender::operator=(BodySender&& other) noexcept {
    if (this != &other) {
        BodySender old(std::move(*this));
        m_queue = std::move(other.m_queue);
    }
    return *this;
}

BodySender::~BodySender() {
    if (!m_queue) {
        return;
    }
    {
        const std::lock_guard lock(m_queue->lock);
        m_queue->sender_done = true;
    }
    m_queue->items_ready.try_send(boost::system::error_code{});
}

asio::awaitable<bool> BodySender::send(BodyItem item) {
    for (;;) {
        {
            const std::lock_guard lock(m_queue->lock);
            if (m_queue->receiver_gone) {
                co_return false;
            }
            if (m_queue->items.size() < m_queue->limit) {
                m_queue->items.push_back(std::move(item));
                m_queue->items_ready.try_send(boost::system::error_code{});
                co_return true;
            }
        }
        co_await m_queue->space_ready.async_receive(asio::use_awaitable);
    }
}

BodyReceiver& BodyReceiver::operator=(BodyReceiver&& other) noexcept {
    if (this != &other) {
        BodyReceiver old(std::move(*this));
        m_queue = std::move(other.m_queue);
    }
    return *this;
}

BodyReceiver::~BodyReceiver() {
    if (!m_queue) {
        return;
    }
    {
        const std::lock_guard lock(m_queue->lock);
        m_queue->receiver_gone = true;
        m_queue->items.clear();
    }
    m_queue->space_ready.try_send(boost::system::error_code{});
}

asio::awaitable<std::optional<BodyItem>> BodyReceiver::receive() {
    for (;;) {
        {
            const std::lock_guard lock(m_queue->lock);
            if (!m_queue->items.empty()) {
                BodyItem item = std::move(m_queue->items.front());
                m_queue->items.pop_front();
                m_queue->space_ready.try_send(boost::system::error_code{});
                co_return item;
            }
            if (m_queue->sender_done) {
                co_return std::nullopt;
            }
        }
        co_await m_queue->items_ready.async_receive(asio::use_awaitable);
    }
}

BodyChannel make_body_channel(const asio::any_io_executor& executor, std::size_t capacity) {
    auto queue = std::make_shared<detail::BodyQueue>(executor, capacity + 1);
    return BodyChannel{BodySender(queue), BodyReceiver(queue)};
}

namespace {

class ChannelBody final : public BodySource {
public:
    explicit ChannelBody(BodyReceiver receiver) : m_receiver(std::move(receiver)) {}

    asio::awaitable<core::Result<std::optional<std::string>>> next() override {
        for (;;) {
            auto item = co_await m_receiver.receive();
            if (!item) {
                co_return std::optional<std::string>{};
            }
            if (!*item) {
                co_return std::unexpected(std::move(item->error()));
            }
            if ((*item)->empty()) {
                continue;
            }
            co_return std::optional<std::string>(std::move(**item));
        }
    }

private:
    BodyReceiver m_receiver;
};

}  // namespace

std::shared_ptr<BodySource> file_stream_body(BodyReceiver receiver) {
    return std::make_shared<ChannelBody>(std::move(receiver));
}

}  // namespace webui
