// A one-value channel between tasks: the sender hands over at most one value, the
// receiver waits for it or learns that the sender went away without one.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "detail/notify.hpp"

namespace swarmkeep::detail {

template <class T>
struct OneshotState {
    explicit OneshotState(const boost::asio::any_io_executor& executor) : notify(executor) {}
    std::mutex mutex;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    Notify notify;
};

template <class T>
class OneshotSender {
public:
    explicit OneshotSender(std::shared_ptr<OneshotState<T>> state) : m_state(std::move(state)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&&) noexcept = default;
    OneshotSender(const OneshotSender&) = delete;
    OneshotSender& operator=(const OneshotSender&) = delete;
    ~OneshotSender() {
        if (m_state) {
            {
                std::lock_guard lock(m_state->mutex);
                m_state->sender_alive = false;
            }
            m_state->notify.notify();
        }
    }

    // False (the value dropped) when the receiver is gone. Consumes the sender.
    bool send(T value) && {
        auto state = std::move(m_state);
        {
            std::lock_guard lock(state->mutex);
            state->sender_alive = false;
            if (!state->receiver_alive) {
                return false;
            }
            state->value.emplace(std::move(value));
        }
        state->notify.notify();
        return true;
    }

private:
    std::shared_ptr<OneshotState<T>> m_state;
};

template <class T>
class OneshotReceiver {
public:
    explicit OneshotReceiver(std::shared_ptr<OneshotState<T>> state) : m_state(std::move(state)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
    OneshotReceiver(const OneshotReceiver&) = delete;
    OneshotReceiver& operator=(const OneshotReceiver&) = delete;
    ~OneshotReceiver() {
        if (m_state) {
            std::lock_guard lock(m_state->mutex);
            m_state->receiver_alive = false;
            m_state->value.reset();
        }
    }

    // The value, or none once the sender is gone without sending. Cancellable.
    boost::asio::awaitable<std::optional<T>> recv() {
        auto state = m_state;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (state->value) {
                    std::optional<T> out(std::move(state->value));
                    state->value.reset();
                    co_return out;
                }
                if (!state->sender_alive) {
                    co_return std::nullopt;
                }
            }
            co_await state->notify.wait();
        }
    }

private:
    std::shared_ptr<OneshotState<T>> m_state;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot(const boost::asio::any_io_executor& executor) {
    auto state = std::make_shared<OneshotState<T>>(executor);
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace swarmkeep::detail
