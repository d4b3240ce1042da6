// The writer queue: a locked deque and a wake-up for its one receiver.
#include "peer_connection/writer_queue.hpp"

#include <deque>
#include <mutex>

#include "detail/notify.hpp"

namespace swarmkeep::peer_connection {

namespace asio = boost::asio;

namespace detail {

struct WriterQueueState {
    explicit WriterQueueState(const asio::any_io_executor& executor) : notify(executor) {}

    std::mutex mutex;
    std::deque<WriterRequest> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
    swarmkeep::detail::Notify notify;
};

}  // namespace detail

std::pair<WriterQueueSender, WriterQueueReceiver> make_writer_queue(const asio::any_io_executor& executor) {
    auto state = std::make_shared<detail::WriterQueueState>(executor);
    state->senders = 1;
    return {WriterQueueSender(state), WriterQueueReceiver(state)};
}

WriterQueueSender::WriterQueueSender(std::shared_ptr<detail::WriterQueueState> state) : m_state(std::move(state)) {}

WriterQueueSender::WriterQueueSender(const WriterQueueSender& other) : m_state(other.m_state) {
    if (m_state) {
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
}

WriterQueueSender& WriterQueueSender::operator=(const WriterQueueSender& other) {
    if (this != &other) {
        WriterQueueSender copy(other);
        *this = std::move(copy);
    }
    return *this;
}

WriterQueueSender::WriterQueueSender(WriterQueueSender&& other) noexcept : m_state(std::move(other.m_state)) {}

WriterQueueSender& WriterQueueSender::operator=(WriterQueueSender&& other) noexcept {
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
    }
    return *this;
}

WriterQueueSender::~WriterQueueSender() { release(); }

void WriterQueueSender::release() noexcept {
    if (!m_state) {
        return;
    }
    bool last = false;
    {
        std::lock_guard lock(m_state->mutex);
        last = --m_state->senders == 0;
    }
    if (last) {
        m_state->notify.notify();
    }
    m_state.reset();
}

bool WriterQueueSender::send(WriterRequest request) const {
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->receiver_alive) {
            return false;
        }
        m_state->items.push_back(std::move(request));
    }
    m_state->notify.notify();
    return true;
}

bool WriterQueueSender::is_closed() const {
    std::lock_guard lock(m_state->mutex);
    return !m_state->receiver_alive;
}

WriterQueueReceiver& WriterQueueReceiver::operator=(WriterQueueReceiver&& other) noexcept {
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
    }
    return *this;
}

WriterQueueReceiver::~WriterQueueReceiver() { release(); }

void WriterQueueReceiver::release() noexcept {
    if (!m_state) {
        return;
    }
    std::deque<WriterRequest> dropped;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->receiver_alive = false;
        dropped.swap(m_state->items);
    }
    m_state.reset();
}

WriterQueueReceiver::Polled WriterQueueReceiver::try_recv() {
    std::lock_guard lock(m_state->mutex);
    if (!m_state->items.empty()) {
        Polled polled{std::move(m_state->items.front()), false};
        m_state->items.pop_front();
        return polled;
    }
    return Polled{std::nullopt, m_state->senders == 0};
}

asio::awaitable<void> WriterQueueReceiver::wait() {
    auto state = m_state;
    co_await state->notify.wait();
}

void WriterQueueReceiver::wake() { m_state->notify.notify(); }

std::function<void()> WriterQueueReceiver::waker() const {
    return [weak = std::weak_ptr<detail::WriterQueueState>(m_state)] {
        if (const auto state = weak.lock()) {
            state->notify.notify();
        }
    };
}

WriterQueueSender WriterQueueReceiver::sender() const {
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
    return WriterQueueSender(m_state);
}

}  // namespace swarmkeep::peer_connection
