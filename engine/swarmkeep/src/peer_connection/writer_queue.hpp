// A connection's writer queue: an unbounded queue of WriterRequest with many
// senders (the handler, the torrent's upload scheduler, the PEX task) and one
// receiver, the connection's writer. Senders never wait. The queue is closed for
// the receiver once every sender is gone, and for senders once the receiver is.
#pragma once

#include <functional>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "peer_connection/writer_request.hpp"

namespace swarmkeep::peer_connection {

namespace detail {
struct WriterQueueState;
}  // namespace detail

class WriterQueueReceiver;

class WriterQueueSender {
public:
    WriterQueueSender(const WriterQueueSender& other);
    WriterQueueSender& operator=(const WriterQueueSender& other);
    WriterQueueSender(WriterQueueSender&& other) noexcept;
    WriterQueueSender& operator=(WriterQueueSender&& other) noexcept;
    ~WriterQueueSender();

    // Queues the request; false (and the request dropped) once the receiver is gone.
    bool send(WriterRequest request) const;
    [[nodiscard]] bool is_closed() const;

private:
    friend std::pair<WriterQueueSender, WriterQueueReceiver> make_writer_queue(
        const boost::asio::any_io_executor& executor);
    friend class WriterQueueReceiver;
    explicit WriterQueueSender(std::shared_ptr<detail::WriterQueueState> state);
    void release() noexcept;

    std::shared_ptr<detail::WriterQueueState> m_state;
};

class WriterQueueReceiver {
public:
    WriterQueueReceiver(WriterQueueReceiver&&) noexcept = default;
    WriterQueueReceiver& operator=(WriterQueueReceiver&& other) noexcept;
    WriterQueueReceiver(const WriterQueueReceiver&) = delete;
    WriterQueueReceiver& operator=(const WriterQueueReceiver&) = delete;
    ~WriterQueueReceiver();

    struct Polled {
        std::optional<WriterRequest> request;
        bool closed = false;  // nothing queued and every sender gone
    };
    // Never waits.
    [[nodiscard]] Polled try_recv();
    // Completes after a send or the last sender's going since the previous wait;
    // poll again afterwards. Cancellable.
    boost::asio::awaitable<void> wait();
    // Wakes a wait (or the next one) without queueing anything; any thread.
    void wake();
    // A callable that wakes this queue's waits while the queue lives and does
    // nothing afterwards; it keeps no sender, so the queue still closes.
    [[nodiscard]] std::function<void()> waker() const;
    // A sender of this queue (the queue stays open while it lives).
    [[nodiscard]] WriterQueueSender sender() const;

private:
    friend std::pair<WriterQueueSender, WriterQueueReceiver> make_writer_queue(
        const boost::asio::any_io_executor& executor);
    explicit WriterQueueReceiver(std::shared_ptr<detail::WriterQueueState> state) : m_state(std::move(state)) {}
    void release() noexcept;

    std::shared_ptr<detail::WriterQueueState> m_state;
};

// executor: where the receiver's waits are serviced (the connection's).
[[nodiscard]] std::pair<WriterQueueSender, WriterQueueReceiver> make_writer_queue(
    const boost::asio::any_io_executor& executor);

}  // namespace swarmkeep::peer_connection
