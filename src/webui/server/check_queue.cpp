// The password checks' pool and their turns.
#include "webui/server/check_queue.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "webui/server/auth.hpp"
#include "webui/server/detail/timer_waker.hpp"

namespace webui::auth {

namespace asio = boost::asio;

struct CheckQueue::State {
    std::vector<std::string> path;  // widest prefix first, the client last
    std::function<bool()> check;
    std::function<void()> wake;
    bool begun = false;
    bool done = false;
    bool result = false;
    std::exception_ptr error;
};

CheckQueue::CheckQueue(std::size_t threads)
    : m_pool(std::make_unique<asio::thread_pool>(std::max<std::size_t>(threads, 1))),
      m_threads(std::max<std::size_t>(threads, 1)) {}

CheckQueue::~CheckQueue() { m_pool->join(); }

void CheckQueue::join() { m_pool->join(); }

void CheckQueue::push_locked(const std::shared_ptr<State>& state) {
    Node* node = &m_root;
    for (const std::string& name : state->path) {
        const auto [it, fresh] = node->children.try_emplace(name);
        if (fresh) {
            node->turns.push_back(name);
        }
        node = &it->second;
    }
    node->waiting.push_back(state);
}

std::shared_ptr<CheckQueue::State> CheckQueue::pop_locked(Node& node) {
    if (!node.waiting.empty()) {
        auto state = std::move(node.waiting.front());
        node.waiting.pop_front();
        return state;
    }
    while (!node.turns.empty()) {
        std::string name = std::move(node.turns.front());
        node.turns.pop_front();
        const auto it = node.children.find(name);
        if (it == node.children.end()) {
            continue;
        }
        auto state = pop_locked(it->second);
        if (it->second.empty()) {
            node.children.erase(it);
        } else {
            node.turns.push_back(std::move(name));  // its next turn comes after the others'
        }
        if (state) {
            return state;
        }
    }
    return nullptr;
}

bool CheckQueue::withdraw_locked(const std::shared_ptr<State>& state) {
    std::vector<std::pair<Node*, const std::string*>> chain;
    Node* node = &m_root;
    for (const std::string& name : state->path) {
        const auto it = node->children.find(name);
        if (it == node->children.end()) {
            return false;
        }
        chain.emplace_back(node, &name);
        node = &it->second;
    }
    const auto at = std::find(node->waiting.begin(), node->waiting.end(), state);
    if (at == node->waiting.end()) {
        return false;
    }
    node->waiting.erase(at);
    for (auto step = chain.rbegin(); step != chain.rend(); ++step) {
        Node& parent = *step->first;
        const auto it = parent.children.find(*step->second);
        if (!it->second.empty()) {
            break;
        }
        std::erase(parent.turns, *step->second);
        parent.children.erase(it);
    }
    return true;
}

void CheckQueue::drain() {
    for (;;) {
        std::shared_ptr<State> next;
        {
            const std::lock_guard lock(m_lock);
            next = pop_locked(m_root);
            if (!next) {
                --m_running;
                return;
            }
            next->begun = true;
        }
        bool result = false;
        std::exception_ptr error;
        try {
            result = next->check();
        } catch (...) {
            error = std::current_exception();
        }
        next->check = nullptr;
        std::function<void()> wake;
        {
            const std::lock_guard lock(m_lock);
            next->done = true;
            next->result = result;
            next->error = error;
            wake = next->wake;
        }
        wake();
    }
}

asio::awaitable<bool> CheckQueue::run(std::string client, std::function<bool()> check) {
    auto timer =
        std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    auto state = std::make_shared<State>();
    state->path = key_prefixes(client);
    std::reverse(state->path.begin(), state->path.end());
    state->path.push_back(std::move(client));
    state->check = std::move(check);
    // Called from a pool thread: it only posts to the caller's executor, where
    // the caller waits on its timer, so a wake-up cannot come between the
    // caller's look at the state and its wait.
    state->wake = detail::timer_waker(timer);
    {
        const std::lock_guard lock(m_lock);
        push_locked(state);
        if (m_running < m_threads) {
            ++m_running;
            asio::post(*m_pool, [this] { drain(); });
        }
    }
    // A caller that goes while its check waits takes it out of the queue.
    struct Leave {
        CheckQueue& queue;
        const std::shared_ptr<State>& state;
        ~Leave() {
            std::function<bool()> dropped;
            {
                const std::lock_guard lock(queue.m_lock);
                if (!state->begun && queue.withdraw_locked(state)) {
                    dropped = std::move(state->check);
                }
            }
            // Destroyed outside the lock: it may give back what it holds.
        }
    } leave{*this, state};
    for (;;) {
        {
            const std::lock_guard lock(m_lock);
            if (state->done) {
                break;
            }
        }
        const auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (state->error) {
        std::rethrow_exception(state->error);
    }
    co_return state->result;
}

}  // namespace webui::auth
