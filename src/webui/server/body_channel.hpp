// A bounded queue of body chunks between the task that produces an answer's
// body (the event feed, a file reader) and the streamed answer itself. The
// producer waits while the queue is full, so a client that stops reading holds
// only a few chunks in memory; when the client goes away the producer's next
// send says so. Both ends may be used from any thread; waits are cancellable.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/app_error.hpp"
#include "webui/server/http.hpp"

namespace webui {

namespace detail {
struct BodyQueue;
}

using BodyItem = core::Result<std::string>;

class BodySender {
public:
    explicit BodySender(std::shared_ptr<detail::BodyQueue> queue) : m_queue(std::move(queue)) {}
    BodySender(BodySender&&) noexcept = default;
    BodySender& operator=(BodySender&&) noexcept;
    BodySender(const BodySender&) = delete;
    BodySender& operator=(const BodySender&) = delete;
    // Ends the body normally after the chunks still queued.
    ~BodySender();

    // Queues a chunk (or an error, which breaks the answer off), waiting while
    // the queue is full. False when the receiving end is gone.
    [[nodiscard]] boost::asio::awaitable<bool> send(BodyItem item);

private:
    std::shared_ptr<detail::BodyQueue> m_queue;
};

class BodyReceiver {
public:
    explicit BodyReceiver(std::shared_ptr<detail::BodyQueue> queue) : m_queue(std::move(queue)) {}
    BodyReceiver(BodyReceiver&&) noexcept = default;
    BodyReceiver& operator=(BodyReceiver&&) noexcept;
    BodyReceiver(const BodyReceiver&) = delete;
    BodyReceiver& operator=(const BodyReceiver&) = delete;
    // Tells the sender that nobody reads any more; queued chunks are dropped.
    ~BodyReceiver();

    // The next item, waiting while none is queued; none once the sender has
    // finished and the queue is empty.
    [[nodiscard]] boost::asio::awaitable<std::optional<BodyItem>> receive();

private:
    std::shared_ptr<detail::BodyQueue> m_queue;
};

struct BodyChannel {
    BodySender sender;
    BodyReceiver receiver;
};

// A channel that holds up to `capacity` chunks beyond the one a sender may
// always place. `executor` runs the channel's wake-ups.
[[nodiscard]] BodyChannel make_body_channel(const boost::asio::any_io_executor& executor, std::size_t capacity);

// The answer's body over the receiving end: chunks in the order received (empty
// ones skipped), an error ends the body with that error (the answer is broken
// off), the end of the channel ends it normally.
[[nodiscard]] std::shared_ptr<BodySource> file_stream_body(BodyReceiver receiver);

}  // namespace webui
