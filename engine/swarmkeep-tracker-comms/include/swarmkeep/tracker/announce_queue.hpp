// The session's one queue of waiting announces. A torrent's tracker waits for its
// next announce, or for its next retry after a failure, as one small record in this
// queue instead of as a coroutine with a timer of its own: one timer, set for the
// earliest record, serves every torrent of the session, and a record costs nothing
// while it waits. A record is taken out when its time has come (its due() is called)
// or when it is removed (a torrent stopped or dropped).
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "swarmkeep/runtime/cancellation.hpp"
#include "swarmkeep/tracker/timer.hpp"

namespace swarmkeep_tracker_comms {

class AnnounceQueue : public std::enable_shared_from_this<AnnounceQueue> {
public:
    using Clock = std::chrono::steady_clock;

    // One waiting record. A record is in the queue at most once.
    class Waiter {
    public:
        virtual ~Waiter() = default;
        // Called on the queue's strand once the record's time has come, with the
        // record's owner (so that a record need not keep a hold on itself to add
        // itself again); the queue no longer holds it then. Must not block.
        virtual void due(const std::shared_ptr<Waiter>& self) = 0;
        // Checked under the queue's lock as the record is added: a cancelled record is
        // not taken (so a cancel that raced an add leaves nothing behind).
        [[nodiscard]] virtual bool cancelled() const = 0;

    private:
        friend class AnnounceQueue;
        static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
        std::size_t m_slot = none;
    };

    // A queue whose timer runs on a strand of executor, reads `timer`'s monotonic
    // clock and sleeps on it; it stops (dropping every record) when token is cancelled.
    [[nodiscard]] static std::shared_ptr<AnnounceQueue> start(const boost::asio::any_io_executor& executor,
                                                              std::shared_ptr<Timer> timer,
                                                              swarmkeep::runtime::CancellationToken token);

    // Puts the record in the queue, due `delay` from now; a record already there moves.
    // False when the queue has stopped or the record is cancelled.
    bool add_after(const std::shared_ptr<Waiter>& waiter, std::chrono::nanoseconds delay);
    // Takes the record out; nothing when it is not in the queue.
    void remove(Waiter& waiter);

    [[nodiscard]] std::size_t size() const;
    // When the record is due, or none when it is not in the queue (for tests).
    [[nodiscard]] std::optional<Clock::time_point> due_at(const Waiter& waiter) const;
    [[nodiscard]] const std::shared_ptr<Timer>& timer() const noexcept { return m_timer; }

    AnnounceQueue(std::shared_ptr<Timer> timer, swarmkeep::runtime::CancellationToken token);

private:
    static boost::asio::awaitable<void> run(std::shared_ptr<AnnounceQueue> self);

    // A binary min-heap by due time, each record knowing its slot; under m_mutex.
    void place(std::size_t slot);
    void swap_slots(std::size_t a, std::size_t b);
    void take_out(std::size_t slot);
    void wake();

    std::shared_ptr<Timer> m_timer;
    swarmkeep::runtime::CancellationToken m_token;
    boost::asio::any_io_executor m_strand;
    mutable std::mutex m_mutex;
    // The due time beside the record: sifting through a heap of ten thousands then
    // reads one array instead of a record scattered in memory per step.
    struct Entry {
        Clock::time_point at;
        std::shared_ptr<Waiter> waiter;
    };
    std::vector<Entry> m_heap;
    // While the timer waits: when it goes off.
    bool m_sleeping = false;
    Clock::time_point m_deadline{};
    bool m_stopped = false;
    boost::asio::cancellation_signal m_wake;  // on the strand only
    swarmkeep::runtime::CancellationToken::Registration m_stop;
};

}  // namespace swarmkeep_tracker_comms
