// A wake-up for every task waiting at the moment it is given. A waiter takes a
// ticket before it looks at the condition it waits for and waits with that ticket,
// so a notification between the look and the wait is never lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class any_io_executor;
}  // namespace boost::asio

namespace swarmkeep::torrent_state::live {

class Notifier {
public:
    using Ticket = std::uint64_t;

    Notifier() = default;
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    [[nodiscard]] Ticket ticket() const;
    // Wakes every waiter and every ticket taken so far. Any thread, never blocks.
    void notify_waiters();
    // Completes once a notification came after the ticket was taken, or when the
    // bound has passed: true when notified. Cancellable.
    boost::asio::awaitable<bool> wait(Ticket ticket, std::chrono::milliseconds bound);

private:
    struct Waiter;
    mutable std::mutex m_mutex;
    Ticket m_generation = 0;
    std::vector<std::weak_ptr<Waiter>> m_waiters;
};

}  // namespace swarmkeep::torrent_state::live
