/*
 * Carries bytes both ways between two ends in memory, through two bounded rings that serve one
 * direction each. The ends hold the rings crosswise, so that what one writes the other reads, and
 * shared ownership keeps a ring alive until both sides have let go of it. A read or write moves
 * what it can under the ring's mutex and wakes the opposite side; when it can move nothing it
 * waits without the lock, then looks again. Closing sets a lasting flag and wakes the opposite
 * side, which then sees the end of the stream or a broken pipe.
 */
#include "bittorrent/detail/byte_pipe.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bittorrent::detail {

namespace asio = boost::asio;
using IoResult = std::expected<std::size_t, std::error_code>;
using VoidResult = std::expected<void, std::error_code>;

namespace {

// A wake-up any thread may give; more coalesce into one. Waiters look at the
// state again after every wake-up, so none is lost to a cancelled wait.
class Wake {
public:
    // The single slot keeps a wake-up given while nobody waits yet, such as one that falls between
    // a reader's look at the ring and its wait. When the slot is taken, try_send fails, and that
    // is fine: the one kept already makes the waiter look again.
    explicit Wake(const asio::any_io_executor& executor) : m_channel(executor, 1) {}
    void notify() { (void)m_channel.try_send(boost::system::error_code{}); }
    // False when the wait was cancelled.
    asio::awaitable<bool> wait() {
        // as_tuple hands a cancelled receive back as an error code instead of throwing it.
        auto [ec] = co_await m_channel.async_receive(asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }

private:
    asio::experimental::concurrent_channel<void(boost::system::error_code)> m_channel;
};

}  // namespace

// One direction: a ring of bytes written by one end and read by the other.
struct PipeDirection {
    // A capacity of 0 becomes 1: an empty ring would make the index arithmetic divide by zero.
    PipeDirection(const asio::any_io_executor& executor, std::size_t capacity)
        : ring(std::max<std::size_t>(capacity, 1)), readable(executor), writable(executor) {}

    std::mutex mutex;
    std::vector<std::byte> ring;
    // The unread bytes are the `size` bytes from head on, wrapping at the end of the ring. Keeping
    // a size rather than a tail index tells a full ring from an empty one.
    std::size_t head = 0;  // first unread byte
    std::size_t size = 0;
    bool writer_closed = false;
    bool reader_closed = false;
    Wake readable;
    Wake writable;

    // Bytes copied out; under the lock.
    std::size_t take(std::span<std::byte> out) {
        // Copies in at most two runs. With a ring of 8, head 6 and size 5, a large enough buffer
        // gets 2 bytes from index 6, then 3 from index 0, which leaves head 3 and size 0.
        const std::size_t n = std::min(out.size(), size);
        for (std::size_t done = 0; done < n;) {
            const std::size_t run = std::min(n - done, ring.size() - head);
            std::copy_n(ring.begin() + static_cast<std::ptrdiff_t>(head), run,
                        out.begin() + static_cast<std::ptrdiff_t>(done));
            head = (head + run) % ring.size();
            done += run;
        }
        size -= n;
        return n;
    }

    // Bytes copied in; under the lock.
    std::size_t put(std::span<const std::byte> in) {
        const std::size_t n = std::min(in.size(), ring.size() - size);
        for (std::size_t done = 0; done < n;) {
            // The tail follows from size, which therefore grows inside the loop. With a ring of 8,
            // head 6 and size 1, four bytes go in as 1 at index 7 and 3 at index 0.
            const std::size_t tail = (head + size) % ring.size();
            const std::size_t run = std::min(n - done, ring.size() - tail);
            std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(done), run,
                        ring.begin() + static_cast<std::ptrdiff_t>(tail));
            size += run;
            done += run;
        }
        return n;
    }

    asio::awaitable<IoResult> read_some(std::span<std::byte> out) {
        if (out.empty()) {
            co_return std::size_t{0};
        }
        for (;;) {
            {
                const std::lock_guard lock(mutex);
                // Looked at before writer_closed, so that bytes sent before the close are still
                // delivered ahead of the end of the stream.
                if (size > 0) {
                    const std::size_t n = take(out);
                    writable.notify();
                    co_return n;
                }
                if (writer_closed) {
                    co_return std::size_t{0};
                }
            }
            // The lock's scope has ended by here: held across the wait, it would keep the writer
            // from ever filling the ring. A wake-up left over from earlier only costs one more
            // turn of the loop.
            if (!co_await readable.wait()) {
                co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
            }
        }
    }

    asio::awaitable<IoResult> write_some(std::span<const std::byte> in) {
        if (in.empty()) {
            co_return std::size_t{0};
        }
        for (;;) {
            {
                const std::lock_guard lock(mutex);
                // Checked before the room in the ring, so a write fails after either side has
                // closed even if its bytes would fit.
                if (reader_closed || writer_closed) {
                    co_return std::unexpected(std::make_error_code(std::errc::broken_pipe));
                }
                if (size < ring.size()) {
                    // May take only part of the input; the caller has to send the rest, as
                    // PipeEnd::write_all does.
                    const std::size_t n = put(in);
                    readable.notify();
                    co_return n;
                }
            }
            if (!co_await writable.wait()) {
                co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
            }
        }
    }

    // May be called more than once, as when a shutdown is followed by the destructor: the flag
    // just stays set.
    void close_writer() {
        const std::lock_guard lock(mutex);
        writer_closed = true;
        readable.notify();
    }

    // Wakes a writer that waits on a full ring, which nobody would empty any more.
    void close_reader() {
        const std::lock_guard lock(mutex);
        reader_closed = true;
        writable.notify();
    }
};

namespace {

class PipeReader final : public swarmkeep::vectored_traits::AsyncReadVectored {
public:
    explicit PipeReader(std::shared_ptr<PipeDirection> in) : m_in(std::move(in)) {}
    ~PipeReader() override { m_in->close_reader(); }
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    asio::awaitable<IoResult> read_some(std::span<std::byte> buffer) override {
        co_return co_await m_in->read_some(buffer);
    }

private:
    std::shared_ptr<PipeDirection> m_in;
};

class PipeWriter final : public swarmkeep::AsyncByteWriter {
public:
    explicit PipeWriter(std::shared_ptr<PipeDirection> out) : m_out(std::move(out)) {}
    ~PipeWriter() override { m_out->close_writer(); }
    PipeWriter(const PipeWriter&) = delete;
    PipeWriter& operator=(const PipeWriter&) = delete;

    asio::awaitable<IoResult> write_some(std::span<const std::byte> buffer) override {
        co_return co_await m_out->write_some(buffer);
    }
    // Nothing is held back outside the ring, so a written byte can be read at once and there is
    // nothing to flush.
    asio::awaitable<VoidResult> flush() override { co_return VoidResult{}; }
    asio::awaitable<VoidResult> shutdown() override {
        m_out->close_writer();
        co_return VoidResult{};
    }

private:
    std::shared_ptr<PipeDirection> m_out;
};

}  // namespace

PipeEnd::PipeEnd(std::shared_ptr<PipeDirection> incoming, std::shared_ptr<PipeDirection> outgoing)
    : m_in(std::move(incoming)), m_out(std::move(outgoing)) {}

PipeEnd::~PipeEnd() {
    // Moving from an end leaves its pointers null, so its destructor must not close directions
    // that now belong to the new end.
    if (m_in) {
        m_in->close_reader();
    }
    if (m_out) {
        m_out->close_writer();
    }
}

asio::awaitable<IoResult> PipeEnd::read_some(std::span<std::byte> buffer) {
    co_return co_await m_in->read_some(buffer);
}

// Each turn sends at least one byte or fails. With the default capacity, 600000 bytes need at
// least three turns, with the reader making room between them. On an error the caller does not
// learn how much had already gone in.
asio::awaitable<VoidResult> PipeEnd::write_all(std::span<const std::byte> buffer) {
    while (!buffer.empty()) {
        auto n = co_await m_out->write_some(buffer);
        if (!n) {
            co_return std::unexpected(n.error());
        }
        buffer = buffer.subspan(*n);
    }
    co_return VoidResult{};
}

void PipeEnd::shutdown_send() { m_out->close_writer(); }

BytePipe make_byte_pipe(const asio::any_io_executor& executor, std::size_t capacity) {
    // Each ring is allocated in full here, so a pipe of the default capacity takes 524288 bytes
    // from the start.
    auto to_server = std::make_shared<PipeDirection>(executor, capacity);
    auto to_peer = std::make_shared<PipeDirection>(executor, capacity);
    return BytePipe{PipeEnd(to_server, to_peer),
                    {std::make_unique<PipeReader>(to_peer), std::make_unique<PipeWriter>(to_server)}};
}

}  // namespace bittorrent::detail
