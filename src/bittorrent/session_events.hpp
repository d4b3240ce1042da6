// The torrent service's event stream: what happened to torrents, and failures a
// user must see as messages each front end renders in its own language. Every
// subscriber gets its own unbounded queue; emitting never blocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/i18n.hpp"

namespace bittorrent::session {

// A translation key with its arguments, or (without a key) a ready text: the
// first argument.
struct UserMessage {
    std::optional<std::string> key;
    std::vector<std::string> args;

    [[nodiscard]] static UserMessage keyed(std::string key, std::string arg);
    [[nodiscard]] static UserMessage literal(std::string text);

    // The message in the language of `translations`.
    [[nodiscard]] std::string render(const i18n::Translations& translations) const;
    // The log line: the key and its arguments as a quoted list, or the literal text.
    [[nodiscard]] std::string log_text() const;

    friend bool operator==(const UserMessage&, const UserMessage&) = default;
};

namespace event {
// info_hash: 40 lower-case hex digits; name: the torrent's name, else the hash.
struct TorrentAdded {
    std::string info_hash;
    std::string name;
    friend bool operator==(const TorrentAdded&, const TorrentAdded&) = default;
};
struct TorrentsDuplicate {
    std::string info_hash;
    std::string name;
    friend bool operator==(const TorrentsDuplicate&, const TorrentsDuplicate&) = default;
};
struct DownloadComplete {
    std::string info_hash;
    std::string name;
    friend bool operator==(const DownloadComplete&, const DownloadComplete&) = default;
};
struct TorrentRemoved {
    std::string info_hash;
    std::string name;
    friend bool operator==(const TorrentRemoved&, const TorrentRemoved&) = default;
};
struct Error {
    UserMessage message;
    friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace event

using SessionEvent = std::variant<event::TorrentAdded, event::TorrentsDuplicate, event::DownloadComplete,
                                  event::TorrentRemoved, event::Error>;

namespace detail {
struct EventQueue {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<SessionEvent> events;
    bool receiver_gone = false;
    bool senders_gone = false;
    // At most this many events wait (0: no bound); beyond it the oldest goes.
    std::size_t bound = 0;
    std::uint64_t dropped_errors = 0;
    // Rung under the lock after each event is queued (see set_doorbell).
    std::function<void()> doorbell;
};
}  // namespace detail

// The receiving end of one subscription; dropping it ends the subscription.
class EventReceiver {
public:
    explicit EventReceiver(std::shared_ptr<detail::EventQueue> queue) : m_queue(std::move(queue)) {}
    ~EventReceiver();
    EventReceiver(EventReceiver&&) noexcept = default;
    EventReceiver& operator=(EventReceiver&&) noexcept = default;
    EventReceiver(const EventReceiver&) = delete;
    EventReceiver& operator=(const EventReceiver&) = delete;

    // The oldest waiting event; never blocks.
    std::optional<SessionEvent> try_receive();
    // Waits at most `limit`; none on time-out or when no sender remains and the queue is empty.
    std::optional<SessionEvent> receive_for(std::chrono::milliseconds limit);
    // Waits for the next event; none once no sender remains and the queue is empty.
    std::optional<SessionEvent> receive();
    // Whether the stream has ended: no sender remains and every event was taken.
    [[nodiscard]] bool ended() const;
    // How many event::Error a bounded subscription dropped unread since the last call.
    [[nodiscard]] std::uint64_t take_dropped_errors();
    // For a receiver that is read on a pass of its own: called on the emitting
    // thread, under the queue's lock, each time an event is queued, so it must
    // only hand the news on (post a wake-up) and never block or call back. Null
    // removes it; once that returns, the old doorbell is not running and never rings.
    void set_doorbell(std::function<void()> doorbell);

private:
    std::shared_ptr<detail::EventQueue> m_queue;
};

// The service's list of subscribers. Background tasks hold a shared copy of it
// instead of the service. When the last copy goes, every receiver learns that no
// sender remains.
class Subscribers {
public:
    Subscribers() = default;
    ~Subscribers();
    Subscribers(const Subscribers&) = delete;
    Subscribers& operator=(const Subscribers&) = delete;

    // With a bound, at most that many events wait for a reader that does not
    // read; each new one beyond it pushes out the oldest.
    [[nodiscard]] EventReceiver subscribe(std::size_t bound = 0);
    // Sends a copy to every live receiver, dropping the ones whose receiver is gone.
    void emit(const SessionEvent& event);
    // Logs the message at error level and emits it as event::Error.
    void report_error(UserMessage message);

private:
    std::mutex m_lock;
    std::vector<std::shared_ptr<detail::EventQueue>> m_queues;
};

}  // namespace bittorrent::session
