// The unbounded channel of bitfield snapshots from one DiskBackedBitV (the only
// sender) to its flusher task (the only receiver). Safe to use from any thread.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "swarmkeep/bitfield.hpp"

namespace swarmkeep::bitv::detail {

class SnapshotChannel {
public:
    // False when the receiver has gone (the snapshot is dropped).
    bool send(Bitfield snapshot) {
        std::unique_lock lock(m_mutex);
        if (m_receiver_closed) {
            return false;
        }
        m_queue.push_back(std::move(snapshot));
        wake(lock);
        return true;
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
        m_queue.clear();
    }

    // The next snapshot; none once the sender has closed and the queue is empty.
    boost::asio::awaitable<std::optional<Bitfield>> receive() {
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
            [this](auto handler) {
                std::unique_lock lock(m_mutex);
                if (!m_queue.empty() || m_sender_closed) {
                    lock.unlock();
                    resume(std::move(handler));
                    return;
                }
                m_waiter = [h = std::move(handler)]() mutable { resume(std::move(h)); };
            },
            boost::asio::use_awaitable);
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
    template <class Handler>
    static void resume(Handler handler) {
        auto executor = boost::asio::get_associated_executor(handler);
        boost::asio::post(executor, std::move(handler));
    }

    void wake(std::unique_lock<std::mutex>& lock) {
        auto waiter = std::exchange(m_waiter, nullptr);
        lock.unlock();
        if (waiter) {
            waiter();
        }
    }

    std::mutex m_mutex;
    std::deque<Bitfield> m_queue;
    bool m_sender_closed = false;
    bool m_receiver_closed = false;
    std::move_only_function<void()> m_waiter;
};

}  // namespace swarmkeep::bitv::detail
