// A torrent's broadcast of newly verified piece indices to the writers of its
// connections. Each receiver sees every index sent after it subscribed, in order,
// unless it falls more than the capacity behind: then it is told how many it
// missed and goes on with the oldest still held. Sending never waits. Receivers
// see the broadcast closed once every sender is gone and they have taken the rest.
#pragma once

#include <functional>

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace swarmkeep::peer_connection {

namespace detail {
struct HaveBroadcastState;
struct HaveReceiverWaker;
}  // namespace detail

class HaveBroadcastReceiver;

class HaveBroadcastSender {
public:
    // capacity: indices held for receivers that lag (at least 1).
    explicit HaveBroadcastSender(std::size_t capacity);
    HaveBroadcastSender(const HaveBroadcastSender& other);
    HaveBroadcastSender& operator=(const HaveBroadcastSender& other);
    HaveBroadcastSender(HaveBroadcastSender&& other) noexcept;
    HaveBroadcastSender& operator=(HaveBroadcastSender&& other) noexcept;
    ~HaveBroadcastSender();

    void send(std::uint32_t piece_index) const;
    // A receiver of every index sent from now on; executor services its waits.
    [[nodiscard]] HaveBroadcastReceiver subscribe(const boost::asio::any_io_executor& executor) const;

private:
    void release() noexcept;
    std::shared_ptr<detail::HaveBroadcastState> m_state;
};

class HaveBroadcastReceiver {
public:
    HaveBroadcastReceiver(HaveBroadcastReceiver&&) noexcept;
    HaveBroadcastReceiver& operator=(HaveBroadcastReceiver&&) noexcept;
    HaveBroadcastReceiver(const HaveBroadcastReceiver&) = delete;
    HaveBroadcastReceiver& operator=(const HaveBroadcastReceiver&) = delete;
    ~HaveBroadcastReceiver();

    struct Polled {
        enum class Kind : std::uint8_t { Empty, Index, Lagged, Closed };
        Kind kind = Kind::Empty;
        std::uint32_t index = 0;    // Index
        std::uint64_t skipped = 0;  // Lagged
    };
    // Never waits.
    [[nodiscard]] Polled try_recv();
    // Completes after a send or the last sender's going since the previous wait;
    // poll again afterwards. Cancellable.
    boost::asio::awaitable<void> wait();
    // Also calls f (from the sending thread, after the broadcast's lock is let go)
    // whenever a wait would be woken, so that an owner may wait on one wake-up of
    // its own for several sources. Replaces an earlier f.
    void wake_also(std::function<void()> f);

private:
    friend class HaveBroadcastSender;
    HaveBroadcastReceiver(std::shared_ptr<detail::HaveBroadcastState> state,
                          std::shared_ptr<detail::HaveReceiverWaker> waker, std::uint64_t next);

    std::shared_ptr<detail::HaveBroadcastState> m_state;
    std::shared_ptr<detail::HaveReceiverWaker> m_waker;
    std::uint64_t m_next = 0;
};

}  // namespace swarmkeep::peer_connection
