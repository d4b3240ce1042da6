// The forwarded-argument channel: an unbounded multi-producer queue of argument
// lists from the single-instance listener to the thread that runs the window or
// the headless loop.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ipc {

using ArgumentList = std::vector<std::string>;

namespace detail {
struct ChannelState;
}

class ArgsReceiver;

// The sending end; copies share the channel.
class ArgsSender {
public:
    // Queues the list. False (and the list dropped) when the receiving end is gone.
    bool send(ArgumentList list) const;

private:
    friend std::pair<ArgsSender, ArgsReceiver> args_channel();
    explicit ArgsSender(std::shared_ptr<detail::ChannelState> state);
    std::shared_ptr<detail::ChannelState> m_state;
};

// The receiving end; only one exists per channel. A default-made receiver
// belongs to a channel without any sender: it never delivers anything.
class ArgsReceiver {
public:
    ArgsReceiver();
    ~ArgsReceiver();
    ArgsReceiver(ArgsReceiver&&) noexcept;
    ArgsReceiver& operator=(ArgsReceiver&&) noexcept;
    ArgsReceiver(const ArgsReceiver&) = delete;
    ArgsReceiver& operator=(const ArgsReceiver&) = delete;

    // The oldest waiting list, if any; never blocks.
    std::optional<ArgumentList> try_receive();
    // The oldest list, waiting at most `limit` for one to arrive.
    std::optional<ArgumentList> receive_for(std::chrono::milliseconds limit);

private:
    friend std::pair<ArgsSender, ArgsReceiver> args_channel();
    explicit ArgsReceiver(std::shared_ptr<detail::ChannelState> state);
    void release();
    std::shared_ptr<detail::ChannelState> m_state;
};

std::pair<ArgsSender, ArgsReceiver> args_channel();

}  // namespace ipc
