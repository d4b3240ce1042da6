// The password checks' own threads and the order in which waiting checks get
// them: in turn by client, so that one client's guesses, however many networks
// they come from, never hold up another client's check for long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class thread_pool;
}

namespace webui::auth {

// Runs checks on a pool of its own. A check waits in the queue of its client
// (its book_key); the queues take turns level by level, from the widest prefix
// of the client down to the client itself (for an IPv6 /64: its /32, then its
// /48, then the /64; for an IPv4 address: its /16, its /24, the address; any
// other client is a level of its own). So a waiting check has at most one
// check of every other prefix at its level ahead of it per turn: a guesser
// spread over a thousand /64s of one /48 delays a check from elsewhere by one
// check, not a thousand.
//
// Thread-safe; the pool's threads run the checks, the callers await them.
class CheckQueue {
public:
    explicit CheckQueue(std::size_t threads);
    ~CheckQueue();
    CheckQueue(const CheckQueue&) = delete;
    CheckQueue& operator=(const CheckQueue&) = delete;

    // Runs `check` for the client in its turn and resumes the caller (on its
    // own executor) with the result; an exception of the check is rethrown. A
    // caller cancelled while the check waits takes it out of the queue (it
    // never runs and is destroyed); once begun, the check runs to its end
    // whatever becomes of the caller, so it must book its own outcome. Either
    // way the cancelled caller gets boost::system::system_error
    // (operation_aborted).
    [[nodiscard]] boost::asio::awaitable<bool> run(std::string client, std::function<bool()> check);

    // The pool itself (tests keep its threads busy with it).
    [[nodiscard]] boost::asio::thread_pool& pool() noexcept { return *m_pool; }
    // Waits for the pool's threads to end; checks still waiting never run.
    void join();

private:
    struct State;
    struct Node {
        std::map<std::string, Node, std::less<>> children;
        std::deque<std::string> turns;  // children with waiting checks, in turn order
        std::deque<std::shared_ptr<State>> waiting;
        [[nodiscard]] bool empty() const noexcept { return children.empty() && waiting.empty(); }
    };

    // With m_lock held.
    void push_locked(const std::shared_ptr<State>& state);
    [[nodiscard]] static std::shared_ptr<State> pop_locked(Node& node);
    // Takes a check that has not begun out of the queue; false when it had.
    bool withdraw_locked(const std::shared_ptr<State>& state);
    // Runs checks on a pool thread while there are any.
    void drain();

    std::unique_ptr<boost::asio::thread_pool> m_pool;
    std::size_t m_threads;
    std::mutex m_lock;
    Node m_root;
    std::size_t m_running = 0;
};

}  // namespace webui::auth
