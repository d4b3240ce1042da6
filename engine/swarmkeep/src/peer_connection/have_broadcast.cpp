// The have broadcast: a ring of the latest indices and one wake-up per receiver.
#include "peer_connection/have_broadcast.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "detail/notify.hpp"

namespace swarmkeep::peer_connection {

namespace asio = boost::asio;

namespace detail {

struct HaveReceiverWaker {
    explicit HaveReceiverWaker(const asio::any_io_executor& executor) : notify(executor) {}
    swarmkeep::detail::Notify notify;
    // The owner's own wake-up; set and copied under the broadcast's mutex.
    std::function<void()> also;
};

struct HaveBroadcastState {
    explicit HaveBroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    std::mutex mutex;
    std::size_t capacity;
    std::deque<std::uint32_t> ring;  // ring.front() has sequence number base
    std::uint64_t base = 0;
    std::size_t senders = 1;
    std::vector<std::weak_ptr<HaveReceiverWaker>> wakers;

    // Called with the mutex held; wakers are notified after it is released.
    std::vector<std::shared_ptr<HaveReceiverWaker>> live_wakers() {
        std::vector<std::shared_ptr<HaveReceiverWaker>> out;
        std::erase_if(wakers, [&](const std::weak_ptr<HaveReceiverWaker>& w) {
            auto strong = w.lock();
            if (!strong) {
                return true;
            }
            out.push_back(std::move(strong));
            return false;
        });
        return out;
    }
};

}  // namespace detail

namespace {

// Called with the broadcast's mutex held.
std::vector<std::function<void()>> also_of(const std::vector<std::shared_ptr<detail::HaveReceiverWaker>>& wakers) {
    std::vector<std::function<void()>> out;
    for (const auto& w : wakers) {
        if (w->also) {
            out.push_back(w->also);
        }
    }
    return out;
}

void wake_all(const std::vector<std::shared_ptr<detail::HaveReceiverWaker>>& wakers,
              const std::vector<std::function<void()>>& also) {
    for (const auto& w : wakers) {
        w->notify.notify();
    }
    for (const auto& f : also) {
        f();
    }
}

}  // namespace

HaveBroadcastSender::HaveBroadcastSender(std::size_t capacity)
    : m_state(std::make_shared<detail::HaveBroadcastState>(capacity)) {}

HaveBroadcastSender::HaveBroadcastSender(const HaveBroadcastSender& other) : m_state(other.m_state) {
    if (m_state) {
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
}

HaveBroadcastSender& HaveBroadcastSender::operator=(const HaveBroadcastSender& other) {
    if (this != &other) {
        HaveBroadcastSender copy(other);
        *this = std::move(copy);
    }
    return *this;
}

HaveBroadcastSender::HaveBroadcastSender(HaveBroadcastSender&& other) noexcept : m_state(std::move(other.m_state)) {}

HaveBroadcastSender& HaveBroadcastSender::operator=(HaveBroadcastSender&& other) noexcept {
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
    }
    return *this;
}

HaveBroadcastSender::~HaveBroadcastSender() { release(); }

void HaveBroadcastSender::release() noexcept {
    if (!m_state) {
        return;
    }
    std::vector<std::shared_ptr<detail::HaveReceiverWaker>> wake;
    std::vector<std::function<void()>> also;
    {
        std::lock_guard lock(m_state->mutex);
        if (--m_state->senders == 0) {
            wake = m_state->live_wakers();
            also = also_of(wake);
        }
    }
    wake_all(wake, also);
    m_state.reset();
}

void HaveBroadcastSender::send(std::uint32_t piece_index) const {
    std::vector<std::shared_ptr<detail::HaveReceiverWaker>> wake;
    std::vector<std::function<void()>> also;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->ring.push_back(piece_index);
        if (m_state->ring.size() > m_state->capacity) {
            m_state->ring.pop_front();
            ++m_state->base;
        }
        wake = m_state->live_wakers();
        also = also_of(wake);
    }
    wake_all(wake, also);
}

HaveBroadcastReceiver HaveBroadcastSender::subscribe(const asio::any_io_executor& executor) const {
    auto waker = std::make_shared<detail::HaveReceiverWaker>(executor);
    std::lock_guard lock(m_state->mutex);
    m_state->wakers.push_back(waker);
    return HaveBroadcastReceiver(m_state, std::move(waker), m_state->base + m_state->ring.size());
}

HaveBroadcastReceiver::HaveBroadcastReceiver(std::shared_ptr<detail::HaveBroadcastState> state,
                                             std::shared_ptr<detail::HaveReceiverWaker> waker, std::uint64_t next)
    : m_state(std::move(state)), m_waker(std::move(waker)), m_next(next) {}

HaveBroadcastReceiver::HaveBroadcastReceiver(HaveBroadcastReceiver&&) noexcept = default;
HaveBroadcastReceiver& HaveBroadcastReceiver::operator=(HaveBroadcastReceiver&&) noexcept = default;
// The broadcast forgets the waker by itself once it is gone.
HaveBroadcastReceiver::~HaveBroadcastReceiver() = default;

HaveBroadcastReceiver::Polled HaveBroadcastReceiver::try_recv() {
    using Kind = Polled::Kind;
    std::lock_guard lock(m_state->mutex);
    if (m_next < m_state->base) {
        const std::uint64_t skipped = m_state->base - m_next;
        m_next = m_state->base;
        return Polled{Kind::Lagged, 0, skipped};
    }
    const std::uint64_t end = m_state->base + m_state->ring.size();
    if (m_next < end) {
        const auto index = m_state->ring[static_cast<std::size_t>(m_next - m_state->base)];
        ++m_next;
        return Polled{Kind::Index, index, 0};
    }
    if (m_state->senders == 0) {
        return Polled{Kind::Closed, 0, 0};
    }
    return Polled{};
}

void HaveBroadcastReceiver::wake_also(std::function<void()> f) {
    std::lock_guard lock(m_state->mutex);
    m_waker->also = std::move(f);
}

asio::awaitable<void> HaveBroadcastReceiver::wait() {
    auto waker = m_waker;
    co_await waker->notify.wait();
}

}  // namespace swarmkeep::peer_connection
