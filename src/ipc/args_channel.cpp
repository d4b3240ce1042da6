// Mutex-and-condition queue behind the forwarded-argument channel.
#include "ipc/args_channel.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace ipc {

namespace detail {
struct ChannelState {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<ArgumentList> lists;  // guarded by mutex
    bool receiver_alive = true;      // guarded by mutex
};
}  // namespace detail

ArgsSender::ArgsSender(std::shared_ptr<detail::ChannelState> state) : m_state(std::move(state)) {}

bool ArgsSender::send(ArgumentList list) const {
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->receiver_alive) {
            return false;
        }
        m_state->lists.push_back(std::move(list));
    }
    m_state->arrived.notify_one();
    return true;
}

ArgsReceiver::ArgsReceiver() : m_state(std::make_shared<detail::ChannelState>()) {}

ArgsReceiver::ArgsReceiver(std::shared_ptr<detail::ChannelState> state) : m_state(std::move(state)) {}

ArgsReceiver::~ArgsReceiver() { release(); }

ArgsReceiver::ArgsReceiver(ArgsReceiver&& other) noexcept : m_state(std::move(other.m_state)) {}

ArgsReceiver& ArgsReceiver::operator=(ArgsReceiver&& other) noexcept {
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
    }
    return *this;
}

void ArgsReceiver::release() {
    if (m_state) {
        std::lock_guard lock(m_state->mutex);
        m_state->receiver_alive = false;
        m_state->lists.clear();
    }
}

std::optional<ArgumentList> ArgsReceiver::try_receive() {
    std::lock_guard lock(m_state->mutex);
    if (m_state->lists.empty()) {
        return std::nullopt;
    }
    ArgumentList list = std::move(m_state->lists.front());
    m_state->lists.pop_front();
    return list;
}

std::optional<ArgumentList> ArgsReceiver::receive_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_state->mutex);
    if (!m_state->arrived.wait_for(lock, limit, [&] { return !m_state->lists.empty(); })) {
        return std::nullopt;
    }
    ArgumentList list = std::move(m_state->lists.front());
    m_state->lists.pop_front();
    return list;
}

std::pair<ArgsSender, ArgsReceiver> args_channel() {
    auto state = std::make_shared<detail::ChannelState>();
    return {ArgsSender(state), ArgsReceiver(state)};
}

}  // namespace ipc
