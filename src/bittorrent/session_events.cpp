// The service's event queues and user messages.
#include "bittorrent/session_events.hpp"

#include <algorithm>
#include <utility>

#include "bittorrent/engine_options.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/base/quote.hpp"

namespace bittorrent::session {

namespace log = swarmkeep::log;

UserMessage UserMessage::keyed(std::string key, std::string arg) {
    return UserMessage{.key = std::move(key), .args = {std::move(arg)}};
}

UserMessage UserMessage::literal(std::string text) {
    return UserMessage{.key = std::nullopt, .args = {std::move(text)}};
}

std::string UserMessage::render(const i18n::Translations& translations) const {
    if (key) {
        return i18n::translate_with(translations, *key, args);
    }
    return args.empty() ? std::string() : args.front();
}

std::string UserMessage::log_text() const {
    if (!key) {
        return args.empty() ? std::string() : args.front();
    }
    std::string out = *key + " [";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i != 0) {
            out += ", ";
        }
        out += swarmkeep::base::debug_quoted(args[i]);
    }
    out += "]";
    return out;
}

EventReceiver::~EventReceiver() {
    if (m_queue) {
        const std::lock_guard lock(m_queue->lock);
        m_queue->receiver_gone = true;
        m_queue->events.clear();
    }
}

std::optional<SessionEvent> EventReceiver::try_receive() {
    const std::lock_guard lock(m_queue->lock);
    if (m_queue->events.empty()) {
        return std::nullopt;
    }
    SessionEvent e = std::move(m_queue->events.front());
    m_queue->events.pop_front();
    return e;
}

std::optional<SessionEvent> EventReceiver::receive_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_queue->lock);
    m_queue->ready.wait_for(lock, limit, [&] { return !m_queue->events.empty() || m_queue->senders_gone; });
    if (m_queue->events.empty()) {
        return std::nullopt;
    }
    SessionEvent e = std::move(m_queue->events.front());
    m_queue->events.pop_front();
    return e;
}

std::optional<SessionEvent> EventReceiver::receive() {
    std::unique_lock lock(m_queue->lock);
    m_queue->ready.wait(lock, [&] { return !m_queue->events.empty() || m_queue->senders_gone; });
    if (m_queue->events.empty()) {
        return std::nullopt;
    }
    SessionEvent e = std::move(m_queue->events.front());
    m_queue->events.pop_front();
    return e;
}

bool EventReceiver::ended() const {
    const std::lock_guard lock(m_queue->lock);
    return m_queue->senders_gone && m_queue->events.empty();
}

Subscribers::~Subscribers() {
    for (const auto& q : m_queues) {
        const std::lock_guard lock(q->lock);
        q->senders_gone = true;
        q->ready.notify_all();
    }
}

void EventReceiver::set_doorbell(std::function<void()> doorbell) {
    const std::lock_guard lock(m_queue->lock);
    m_queue->doorbell = std::move(doorbell);
}

std::uint64_t EventReceiver::take_dropped_errors() {
    const std::lock_guard lock(m_queue->lock);
    return std::exchange(m_queue->dropped_errors, 0);
}

EventReceiver Subscribers::subscribe(std::size_t bound) {
    auto queue = std::make_shared<detail::EventQueue>();
    queue->bound = bound;
    const std::lock_guard lock(m_lock);
    m_queues.push_back(queue);
    return EventReceiver(std::move(queue));
}

void Subscribers::emit(const SessionEvent& event) {
    const std::lock_guard lock(m_lock);
    std::erase_if(m_queues, [&](const std::shared_ptr<detail::EventQueue>& q) {
        const std::lock_guard qlock(q->lock);
        if (q->receiver_gone) {
            return true;
        }
        if (q->bound != 0 && q->events.size() >= q->bound) {
            if (std::holds_alternative<event::Error>(q->events.front())) {
                ++q->dropped_errors;
            }
            q->events.pop_front();
        }
        q->events.push_back(event);
        q->ready.notify_one();
        if (q->doorbell) {
            q->doorbell();
        }
        return false;
    });
}

namespace {

// The program's own English texts, without the override files of any folder.
const i18n::Translations& english() {
    static const i18n::Translations texts = i18n::load_translations({}, "en-US");
    return texts;
}

}  // namespace

void Subscribers::report_error(UserMessage message) {
    // The log says what the user is told: a translation key and its arguments
    // say it only to someone who has the translation tables at hand.
    log::error(log_target, "{}", message.render(english()));
    emit(event::Error{std::move(message)});
}

}  // namespace bittorrent::session
