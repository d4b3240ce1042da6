// The plugin host's threads, its queue and its one lock.
#include "plugins/host.hpp"

#include <pthread.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "bittorrent/session.hpp"
#include "core/settings.hpp"
#include "plugins/loader.hpp"
#include "plugins/plugin_files.hpp"
#include "plugins/ui_registry.hpp"
#include "rhai/engine.hpp"
#include "swarmkeep/base/log.hpp"

namespace plugins {

namespace log = swarmkeep::log;
namespace bs = bittorrent::session;
using namespace std::chrono_literals;

namespace {

constexpr auto k_tick = 60s;

// --- The queue: any number of senders, one receiver, first in first out.

struct Queue {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<HostMessage> items;
    std::size_t senders = 0;
    bool receiver_gone = false;
};

class Sender {
public:
    explicit Sender(std::shared_ptr<Queue> q) : m_q(std::move(q)) { join(); }
    Sender(const Sender& other) : m_q(other.m_q) { join(); }
    Sender& operator=(const Sender&) = delete;
    ~Sender() {
        const std::lock_guard lock(m_q->lock);
        if (--m_q->senders == 0) {
            m_q->ready.notify_all();
        }
    }

    // False when the host has gone.
    bool send(HostMessage message) const {
        const std::lock_guard lock(m_q->lock);
        if (m_q->receiver_gone) {
            return false;
        }
        m_q->items.push_back(std::move(message));
        m_q->ready.notify_one();
        return true;
    }
    [[nodiscard]] bool closed() const {
        const std::lock_guard lock(m_q->lock);
        return m_q->receiver_gone;
    }

private:
    void join() {
        const std::lock_guard lock(m_q->lock);
        ++m_q->senders;
    }
    std::shared_ptr<Queue> m_q;
};

class Receiver {
public:
    explicit Receiver(std::shared_ptr<Queue> q) : m_q(std::move(q)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
        if (m_q) {
            const std::lock_guard lock(m_q->lock);
            m_q->receiver_gone = true;
            m_q->items.clear();
        }
    }

    enum class Got : unsigned char { message, timeout, closed };

    Got receive(const HostClock& clock, HostClock::time_point deadline, std::optional<HostMessage>& out) {
        std::unique_lock lock(m_q->lock);
        while (m_q->items.empty()) {
            if (m_q->senders == 0) {
                return Got::closed;
            }
            if (clock.now() >= deadline) {
                return Got::timeout;
            }
            clock.wait(m_q->ready, lock, deadline);
        }
        out.emplace(std::move(m_q->items.front()));
        m_q->items.pop_front();
        return Got::message;
    }

    // Whether a reload was asked for after the stop being handled.
    [[nodiscard]] bool reload_waiting() const {
        const std::lock_guard lock(m_q->lock);
        return std::any_of(m_q->items.begin(), m_q->items.end(),
                           [](const HostMessage& m) { return std::holds_alternative<host_message::Reload>(m); });
    }

private:
    std::shared_ptr<Queue> m_q;
};

// --- HOST: the sending end of the running host's queue.

struct Slot {
    std::mutex lock;
    std::optional<Sender> sender;
    // Set when a holder failed with the lock held: from then on nothing changes.
    bool poisoned = false;
};

Slot& slot() {
    static Slot s;
    return s;
}

// --- The threads of every host, so that a caller can wait for them to end.

struct LiveThreads {
    std::mutex lock;
    std::condition_variable done;
    int count = 0;
};

LiveThreads& live() {
    static LiveThreads l;
    return l;
}

// Counts one thread from before it starts until its body has ended.
class LiveToken {
public:
    LiveToken() {
        const std::lock_guard lock(live().lock);
        ++live().count;
    }
    LiveToken(LiveToken&& other) noexcept : m_owns(other.m_owns) { other.m_owns = false; }
    LiveToken(const LiveToken&) = delete;
    LiveToken& operator=(const LiveToken&) = delete;
    ~LiveToken() {
        if (m_owns) {
            const std::lock_guard lock(live().lock);
            if (--live().count == 0) {
                live().done.notify_all();
            }
        }
    }

private:
    bool m_owns = true;
};

class SteadyClock final : public HostClock {
public:
    [[nodiscard]] time_point now() const override { return std::chrono::steady_clock::now(); }
    void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point deadline) const override {
        cv.wait_until(lock, deadline);
    }
};

struct HostContext {
    std::shared_ptr<bs::Session> service;
    core::Configuration config;
    core::Profile profile;
    HostOptions options;
    std::filesystem::path folder;
};

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Starts a detached thread with that much native stack. Scripts run on a stack of
// our own size (not the system's default), since the interpreter's nesting
// budget comes from it. Throws std::system_error when the thread cannot start.
void start_detached(std::size_t stack, std::function<void()> body) {
    pthread_attr_t attr;
    if (const int err = pthread_attr_init(&attr); err != 0) {
        throw std::system_error(err, std::generic_category(), "pthread_attr_init");
    }
    struct AttrGuard {
        pthread_attr_t& attr;
        ~AttrGuard() { pthread_attr_destroy(&attr); }
    } guard{attr};
    if (const int err = pthread_attr_setstacksize(&attr, stack); err != 0) {
        throw std::system_error(err, std::generic_category(), "pthread_attr_setstacksize");
    }
    if (const int err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED); err != 0) {
        throw std::system_error(err, std::generic_category(), "pthread_attr_setdetachstate");
    }
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    auto entry = [](void* p) -> void* {
        const std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(p));
        (*run)();
        return nullptr;
    };
    pthread_t thread;
    if (const int err = pthread_create(&thread, &attr, entry, owned.get()); err != 0) {
        throw std::system_error(err, std::generic_category(), "pthread_create");
    }
    (void)owned.release();
}

i18n::Translations language_of(const HostContext& ctx) {
    if (ctx.options.load_language) {
        return ctx.options.load_language(ctx.config);
    }
    return i18n::load_translations(i18n::default_lang_dir(), core::settings::locale_name.get(ctx.config));
}

void relay(bs::EventReceiver events, Sender tx) {
    name_thread("plugin-events");
    while (true) {
        if (auto event = events.receive_for(250ms)) {
            if (!tx.send(host_message::ServiceEvent{std::move(*event)})) {
                return;
            }
            continue;
        }
        if (events.ended()) {
            (void)tx.send(host_message::Stop{});
            return;
        }
        // Gone hosts leave no relay behind for longer than one wait.
        if (tx.closed()) {
            return;
        }
    }
}

class Host {
public:
    Host(HostContext ctx, Receiver rx) : m_ctx(std::move(ctx)), m_rx(std::move(rx)) {}

    void run() {
        load();
        log::info(log_target, "plugin host running with {} plugin(s)", m_plugins.size());
        // The first tick counts from the start, not from the end of the start
        // handlers, however long they take.
        m_deadline = clock().now() + k_tick;
        call_event(m_plugins, "on_session_start", {});
        while (true) {
            if (const auto now = clock().now(); now >= m_deadline) {
                m_deadline = now + k_tick;
                call_event(m_plugins, "on_tick", {});
            }
            std::optional<HostMessage> message;
            const auto got = m_rx.receive(clock(), m_deadline, message);
            if (got == Receiver::Got::timeout) {
                continue;
            }
            if (got == Receiver::Got::closed || std::holds_alternative<host_message::Stop>(*message)) {
                break;
            }
            handle(std::move(*message));
        }
        stop();
    }

private:
    const HostClock& clock() const { return *m_ctx.options.clock; }

    void load() {
        m_plugins = load_plugins(m_ctx.service, m_ctx.config, enabled_plugin_files(m_ctx.folder, m_ctx.config));
        m_translations = language_of(m_ctx);
    }

    void handle(HostMessage message) {
        if (auto* e = std::get_if<host_message::ServiceEvent>(&message)) {
            service_event(e->event);
        } else if (auto* ui = std::get_if<host_message::Ui>(&message)) {
            const WebEventScope scope(ui->from_web);
            dispatch_ui_event(m_plugins, ui->event);
        } else if (std::holds_alternative<host_message::Reload>(message)) {
            reload();
        }
    }

    void service_event(const bs::SessionEvent& event) {
        using rhai::Value;
        if (const auto* e = std::get_if<bs::event::TorrentAdded>(&event)) {
            call_event(m_plugins, "on_torrent_added", {Value(e->info_hash), Value(e->name)});
        } else if (const auto* c = std::get_if<bs::event::DownloadComplete>(&event)) {
            call_event(m_plugins, "on_torrent_completed", {Value(c->info_hash), Value(c->name)});
        } else if (const auto* r = std::get_if<bs::event::TorrentRemoved>(&event)) {
            call_event(m_plugins, "on_torrent_removed", {Value(r->info_hash), Value(r->name)});
        } else if (const auto* err = std::get_if<bs::event::Error>(&event)) {
            call_event(m_plugins, "on_error", {Value(err->message.render(m_translations))});
        }
    }

    void reload() {
        call_event(m_plugins, "on_session_stop", {});
        ui_clear();
        auto fresh = load_plugins(m_ctx.service, m_ctx.config, enabled_plugin_files(m_ctx.folder, m_ctx.config));
        m_plugins = std::move(fresh);
        m_translations = language_of(m_ctx);
        log::info(log_target, "plugins reloaded: {} running", m_plugins.size());
        m_deadline = clock().now() + k_tick;
        call_event(m_plugins, "on_session_start", {});
    }

    void stop() {
        call_event(m_plugins, "on_session_stop", {});
        ui_shutdown();
        bool restart = false;
        {
            auto& s = slot();
            const std::lock_guard lock(s.lock);
            if (!s.poisoned) {
                s.sender.reset();
                // Plugins switched off and on again before this stop was handled:
                // that start found this host still running and sent a reload that
                // would be lost with the queue.
                restart = m_rx.reload_waiting();
            }
        }
        log::info(log_target, "plugin host stopped");
        m_plugins.clear();
        if (restart) {
            start(m_ctx.service, m_ctx.config, m_ctx.profile, m_ctx.options);
        }
    }

    HostContext m_ctx;
    Receiver m_rx;
    std::vector<LoadedPlugin> m_plugins;
    i18n::Translations m_translations;
    HostClock::time_point m_deadline;
};

}  // namespace

void start(std::shared_ptr<bs::Session> service, core::Configuration config, const core::Profile& profile,
           HostOptions options) {
    const bool enabled = core::settings::plugins::enabled.get(config);
    auto& s = slot();
    const std::lock_guard lock(s.lock);
    if (s.poisoned) {
        return;
    }
    if (s.sender) {
        // Sent with the lock held, so that a stopping host sees it when it lets go.
        if (enabled) {
            (void)s.sender->send(host_message::Reload{});
        } else {
            (void)s.sender->send(host_message::Stop{});
        }
        return;
    }
    if (!enabled) {
        return;
    }
    try {
        auto events = service->subscribe();
        auto queue = std::make_shared<Queue>();
        Sender tx(queue);
        Receiver rx(queue);
        install_ui_event_hook([hook = tx](bool from_web, UiEvent event) {
            return hook.send(host_message::Ui{std::move(event), from_web});
        });
        try {
            std::thread([events = std::move(events), relay_tx = tx, token = LiveToken()]() mutable {
                relay(std::move(events), std::move(relay_tx));
            }).detach();
        } catch (const std::system_error& e) {
            log::error(log_target, "could not start the plugin event relay: {}", e.what());
            remove_ui_event_hook();
            return;
        }
        if (!options.clock) {
            options.clock = std::make_shared<const SteadyClock>();
        }
        HostContext ctx{service, config, profile, std::move(options), plugin_dir(profile)};
        try {
            start_detached(rhai::script_thread_stack_size(),
                           [ctx = std::make_shared<HostContext>(std::move(ctx)),
                            rx = std::make_shared<Receiver>(std::move(rx)), token = std::make_shared<LiveToken>()] {
                               name_thread("plugins");
                               Host(std::move(*ctx), std::move(*rx)).run();
                           });
        } catch (const std::system_error& e) {
            log::error(log_target, "could not start the plugin host: {}", e.what());
            remove_ui_event_hook();
            return;
        }
        s.sender.emplace(tx);
    } catch (const std::exception& e) {
        s.poisoned = true;
        log::error(log_target, "could not start the plugin host: {}", e.what());
    }
}

void stop_at_exit(std::chrono::milliseconds bound) {
    {
        auto& s = slot();
        const std::lock_guard lock(s.lock);
        if (s.poisoned || !s.sender) {
            return;
        }
        (void)s.sender->send(host_message::Stop{});
    }
    (void)wait_until_stopped(bound);
}

bool host_running() {
    auto& s = slot();
    const std::lock_guard lock(s.lock);
    return s.sender.has_value();
}

bool wait_until_stopped(std::chrono::milliseconds bound) {
    auto& l = live();
    std::unique_lock lock(l.lock);
    return l.done.wait_for(lock, bound, [&] { return l.count == 0; });
}

}  // namespace plugins
