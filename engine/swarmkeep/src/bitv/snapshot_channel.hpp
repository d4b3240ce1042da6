// The unbounded channel of bitfield snapshots from one DiskBackedBitV (the only
// sender) to its flusher task (the only receiver). Safe to use from any thread.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "bitfield.hpp"
#include "bitv/pending_writes.hpp"

namespace swarmkeep::bitv::detail {

class SnapshotChannel {
public:
    // Each snapshot queued counts in `pending` (when given) until its receiver has
    // written it or dropped it (see done).
    explicit SnapshotChannel(std::shared_ptr<PendingWrites> pending = nullptr) : m_pending(std::move(pending)) {}

    // False when the receiver has gone (the snapshot is dropped).
    bool send(Bitfield snapshot) {
        std::unique_lock lock(m_mutex);
        if (m_receiver_closed) {
            return false;
        }
        m_queue.push_back(std::move(snapshot));
        if (m_pending) {
            m_pending->add(1);
        }
        wake(lock);
        return true;
    }

    [[nodiscard]] bool receiver_closed() {
        std::lock_guard lock(m_mutex);
        return m_receiver_closed;
    }

    // The receiver has written (or given up) n snapshots it took.
    void done(std::size_t n) {
        if (m_pending && n > 0) {
            m_pending->done(n);
        }
    }

    // No more snapshots will come; the receiver drains the queue and then ends.
    void close_sender() {
        std::unique_lock lock(m_mutex);
        m_sender_closed = true;
        wake(lock);
    }

    // The receiver has ended: queued snapshots are dropped and sends fail.
    void close_receiver() {
        std::lock_guard lock(m_mutex);
        m_receiver_closed = true;
        done(m_queue.size());
        m_queue.clear();
    }

    // The next snapshot; none once the sender has closed and the queue is empty.
    // The wait is a timer that never expires and that a send cancels, so a receive
    // left pending belongs to the io_context and goes with it.
    boost::asio::awaitable<std::optional<Bitfield>> receive() {
        for (;;) {
            {
                std::lock_guard lock(m_mutex);
                if (!m_queue.empty() || m_sender_closed) {
                    break;
                }
            }
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                            boost::asio::steady_timer::time_point::max());
            // However the wait ends, nobody may cancel this timer afterwards.
            struct Unregister {
                SnapshotChannel& channel;
                ~Unregister() {
                    std::lock_guard lock(channel.m_mutex);
                    channel.m_timer = nullptr;
                }
            } unregister{*this};
            // Registered after the wait has started, so that a send either finds the
            // timer or leaves the queue this looks at. Named: g++ 12 destroys a
            // closure temporary of a co_await twice.
            auto initiation = [this, &timer](auto handler) {
                timer.async_wait(std::move(handler));
                std::lock_guard lock(m_mutex);
                if (!m_queue.empty() || m_sender_closed) {
                    timer.cancel();
                    return;
                }
                m_timer = &timer;
            };
            auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
            (void)co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiation,
                                                                                                         token);
        }
        co_return try_receive();
    }

    std::optional<Bitfield> try_receive() {
        std::lock_guard lock(m_mutex);
        if (m_queue.empty()) {
            return std::nullopt;
        }
        Bitfield out = std::move(m_queue.front());
        m_queue.pop_front();
        return out;
    }

private:
    void wake(std::unique_lock<std::mutex>& lock) {
        if (m_timer != nullptr) {
            m_timer->cancel();
            m_timer = nullptr;
        }
        lock.unlock();
    }

    std::shared_ptr<PendingWrites> m_pending;
    std::mutex m_mutex;
    std::deque<Bitfield> m_queue;
    bool m_sender_closed = false;
    bool m_receiver_closed = false;
    // The waiting receive's timer.
    boost::asio::steady_timer* m_timer = nullptr;
};

}  // namespace swarmkeep::bitv::detail
