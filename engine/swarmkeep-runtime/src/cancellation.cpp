// Cancellation tokens with children and callbacks.
#include "swarmkeep/runtime/cancellation.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "swarmkeep/runtime/small_mutex.hpp"

namespace swarmkeep::runtime {

struct CancellationToken::Registration::Impl {
    std::weak_ptr<CancellationToken::State> state;
    std::function<void()> callback;  // guarded by the state's mutex
};

struct CancellationToken::State {
    std::atomic<bool> cancelled{false};
    // Small: there is a token per peer stream of every torrent.
    SmallMutex mutex;
    // Ended children are swept out only when the list is full, before it grows: a
    // session token has a child per torrent, and sweeping on every new child made
    // adding n torrents cost n squared.
    std::vector<std::weak_ptr<State>> children;
    // A registration, or a listener held weakly.
    using Callback = std::variant<std::shared_ptr<Registration::Impl>, std::weak_ptr<Listener>>;
    std::vector<Callback> callbacks;

    void cancel() {
        std::vector<std::shared_ptr<State>> kids;
        std::vector<std::function<void()>> calls;
        std::vector<std::shared_ptr<Listener>> told;
        {
            std::lock_guard lock(mutex);
            if (cancelled.exchange(true)) {
                return;
            }
            for (auto& weak : children) {
                if (auto kid = weak.lock()) {
                    kids.push_back(std::move(kid));
                }
            }
            children.clear();
            for (auto& entry : callbacks) {
                if (auto* reg = std::get_if<std::shared_ptr<Registration::Impl>>(&entry)) {
                    if ((*reg)->callback) {
                        calls.push_back(std::move((*reg)->callback));
                        (*reg)->callback = nullptr;
                    }
                } else if (auto listener = std::get<std::weak_ptr<Listener>>(entry).lock()) {
                    told.push_back(std::move(listener));
                }
            }
            callbacks.clear();
        }
        // Listeners first: they take note of the work as it stood when the token
        // went (an announce under way is owed a stop), and a callback may end that
        // work on another thread before a later listener would look.
        for (auto& listener : told) {
            listener->on_cancelled();
        }
        told.clear();
        for (auto& call : calls) {
            call();
        }
        for (auto& kid : kids) {
            kid->cancel();
        }
    }
};

CancellationToken::Registration::~Registration() {
    if (!m_impl) {
        return;
    }
    if (auto state = m_impl->state.lock()) {
        std::lock_guard lock(state->mutex);
        m_impl->callback = nullptr;
        std::erase_if(state->callbacks, [this](const State::Callback& entry) {
            const auto* reg = std::get_if<std::shared_ptr<Impl>>(&entry);
            return reg != nullptr && *reg == m_impl;
        });
    }
}

CancellationToken::DropGuard::~DropGuard() {
    if (m_token) {
        m_token->cancel();
    }
}

CancellationToken CancellationToken::DropGuard::disarm() {
    CancellationToken token = std::move(*m_token);
    m_token.reset();
    return token;
}

CancellationToken::CancellationToken() : m_state(std::make_shared<State>()) {}

CancellationToken::CancellationToken(std::shared_ptr<State> state) : m_state(std::move(state)) {}

void CancellationToken::cancel() const { m_state->cancel(); }

bool CancellationToken::is_cancelled() const noexcept { return m_state->cancelled.load(); }

CancellationToken CancellationToken::child() const {
    auto kid = std::make_shared<State>();
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->cancelled.load()) {
            auto& children = m_state->children;
            if (children.size() == children.capacity()) {
                std::erase_if(children, [](const std::weak_ptr<State>& w) { return w.expired(); });
            }
            children.push_back(kid);
            return CancellationToken(std::move(kid));
        }
    }
    kid->cancelled.store(true);
    return CancellationToken(std::move(kid));
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> callback) const {
    Registration reg;
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->cancelled.load()) {
            reg.m_impl = std::make_shared<Registration::Impl>();
            reg.m_impl->state = m_state;
            reg.m_impl->callback = std::move(callback);
            m_state->callbacks.emplace_back(reg.m_impl);
            return reg;
        }
    }
    callback();
    return reg;
}

void CancellationToken::listen(const std::shared_ptr<Listener>& listener) const {
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->cancelled.load()) {
            auto& callbacks = m_state->callbacks;
            if (callbacks.size() == callbacks.capacity()) {
                // Expired listeners go before the list grows, so many that come and
                // go cost linear time and the list no more than twice the live ones.
                std::erase_if(callbacks, [](const State::Callback& entry) {
                    const auto* weak = std::get_if<std::weak_ptr<Listener>>(&entry);
                    return weak != nullptr && weak->expired();
                });
            }
            callbacks.emplace_back(std::weak_ptr<Listener>(listener));
            return;
        }
    }
    listener->on_cancelled();
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
    if (is_cancelled()) {
        co_return;
    }
    auto executor = co_await boost::asio::this_coro::executor;
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, boost::asio::steady_timer::time_point::max());
    // The callback may run on any thread; the timer is only touched on its executor.
    auto reg = on_cancel([timer, executor] { boost::asio::post(executor, [timer] { timer->cancel(); }); });
    while (!is_cancelled()) {
        co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        // Our own waiter was cancelled (the other branch of an `||` finished first).
        auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none) {
            co_return;
        }
    }
}

}  // namespace swarmkeep::runtime
