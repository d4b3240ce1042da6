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

    // The next message when one waits; none when none does (closed: every
    // sender is gone and nothing waits).
    Got try_receive(std::optional<HostMessage>& out) {
        const std::lock_guard lock(m_q->lock);
        if (m_q->items.empty()) {
            return m_q->senders == 0 ? Got::closed : Got::timeout;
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

// One plugin's events, waiting in the order they came, and the time its
// handlers took while others waited.
struct Lane {
    struct Call {
        EventCall call;
        std::uint64_t order = 0;       // when it came, among all plugins' events
        std::optional<bool> from_web;  // a UI event's
        bool tick = false;
    };
    std::deque<Call> waiting;
    std::chrono::steady_clock::duration busy{};
    bool tick_waiting = false;
};

// Plugins whose handlers took no more than this longer than the least busy
// waiting plugin's are served in the order their events came; one that took
// more waits until the others have caught up, so that it holds up none of
// their events for longer than its own handler takes.
constexpr auto k_fair_share = std::chrono::milliseconds(100);

class Host {
public:
    Host(HostContext ctx, Receiver rx) : m_ctx(std::move(ctx)), m_rx(std::move(rx)) {}

    void run() {
        load();
        // The first tick counts from the start, not from the end of the start
        // handlers, however long they take. Set before the host says it runs:
        // a clock read after that line must find the tick already planned.
        m_deadline = clock().now() + k_tick;
        log::info(log_target, "plugin host running with {} plugin(s)", m_plugins.size());
        for_all("on_session_start");
        while (true) {
            if (const auto now = clock().now(); now >= m_deadline) {
                m_deadline = now + k_tick;
                tick();
            }
            // Everything that came meanwhile joins its plugins' queues, up to a
            // reload or a stop, which waits until they are done.
            while (!m_barrier) {
                std::optional<HostMessage> message;
                const auto got = m_rx.try_receive(message);
                if (got == Receiver::Got::timeout) {
                    break;
                }
                if (got == Receiver::Got::closed) {
                    m_barrier = host_message::Stop{};
                    break;
                }
                route(std::move(*message));
            }
            if (serve_one()) {
                continue;
            }
            if (m_barrier) {
                const bool stopping = std::holds_alternative<host_message::Stop>(*m_barrier);
                m_barrier.reset();
                if (stopping) {
                    break;
                }
                reload();
                continue;
            }
            std::optional<HostMessage> message;
            const auto got = m_rx.receive(clock(), m_deadline, message);
            if (got == Receiver::Got::closed) {
                break;
            }
            if (got == Receiver::Got::message) {
                route(std::move(*message));
            }
        }
        stop();
    }

private:
    const HostClock& clock() const { return *m_ctx.options.clock; }

    // The enabled plugins of the folder, with one memory pool for them all.
    std::vector<LoadedPlugin> load_all() const {
        LoadOptions options;
        options.memory = std::make_shared<rhai::MemoryPool>(max_memory_of_all_plugins);
        options.clock = [clock = m_ctx.options.clock] { return clock->now(); };
        return load_plugins(m_ctx.service, m_ctx.config, enabled_plugin_files(m_ctx.folder, m_ctx.config), options);
    }

    void load() {
        m_plugins = load_all();
        m_lanes.assign(m_plugins.size(), Lane{});
        m_translations = language_of(m_ctx);
    }

    // Start and stop reach every plugin at once, in load order.
    void for_all(std::string_view function) { call_event(m_plugins, function, {}); }

    void route(HostMessage message) {
        if (auto* e = std::get_if<host_message::ServiceEvent>(&message)) {
            if (auto call = service_call(e->event)) {
                const std::uint64_t order = ++m_order;
                for (auto& lane : m_lanes) {
                    enqueue(lane, Lane::Call{*call, order, std::nullopt, false});
                }
            }
        } else if (auto* ui = std::get_if<host_message::Ui>(&message)) {
            for (std::size_t i = 0; i < m_plugins.size(); ++i) {
                if (m_plugins[i].name == event_plugin(ui->event)) {
                    enqueue(m_lanes[i], Lane::Call{ui_event_call(ui->event), ++m_order, ui->from_web, false});
                    break;
                }
            }
        } else if (std::holds_alternative<host_message::Reload>(message)) {
            m_barrier = host_message::Reload{};
        } else {
            m_barrier = host_message::Stop{};
        }
    }

    // One tick per plugin at most waits: ticks that fall due while a plugin is
    // busy are not made up.
    void tick() {
        const std::uint64_t order = ++m_order;
        for (auto& lane : m_lanes) {
            if (!lane.tick_waiting) {
                lane.tick_waiting = true;
                enqueue(lane, Lane::Call{EventCall{"on_tick", {}}, order, std::nullopt, true});
            }
        }
    }

    void enqueue(Lane& lane, Lane::Call call) {
        if (lane.waiting.empty()) {
            // A plugin that had nothing to do joins those that wait no further
            // ahead than the least busy of them: its idle time earns it nothing.
            if (const auto least = least_busy()) {
                lane.busy = std::max(lane.busy, *least);
            }
        }
        lane.waiting.push_back(std::move(call));
    }

    // The least time taken by a plugin whose events wait; none when none wait.
    [[nodiscard]] std::optional<std::chrono::steady_clock::duration> least_busy() const {
        std::optional<std::chrono::steady_clock::duration> least;
        for (const auto& lane : m_lanes) {
            if (!lane.waiting.empty() && (!least || lane.busy < *least)) {
                least = lane.busy;
            }
        }
        return least;
    }

    // Calls the next event of the plugin whose turn it is; false when none waits.
    bool serve_one() {
        const auto least = least_busy();
        if (!least) {
            // Nothing waits: what each took counts no more.
            for (auto& lane : m_lanes) {
                lane.busy = {};
            }
            return false;
        }
        Lane* next = nullptr;
        std::size_t index = 0;
        for (std::size_t i = 0; i < m_lanes.size(); ++i) {
            Lane& lane = m_lanes[i];
            if (lane.waiting.empty() || lane.busy > *least + k_fair_share) {
                continue;
            }
            if (next == nullptr || lane.waiting.front().order < next->waiting.front().order) {
                next = &lane;
                index = i;
            }
        }
        Lane::Call call = std::move(next->waiting.front());
        next->waiting.pop_front();
        if (call.tick) {
            next->tick_waiting = false;
        }
        const auto began = std::chrono::steady_clock::now();
        {
            const WebEventScope scope(call.from_web.value_or(false));
            call_plugin(m_plugins[index], call.call.function, std::move(call.call.args));
        }
        next->busy += std::chrono::steady_clock::now() - began;
        return true;
    }

    std::optional<EventCall> service_call(const bs::SessionEvent& event) const {
        using rhai::Value;
        if (const auto* e = std::get_if<bs::event::TorrentAdded>(&event)) {
            return EventCall{"on_torrent_added", {Value(e->info_hash), Value(e->name)}};
        }
        if (const auto* c = std::get_if<bs::event::DownloadComplete>(&event)) {
            return EventCall{"on_torrent_completed", {Value(c->info_hash), Value(c->name)}};
        }
        if (const auto* r = std::get_if<bs::event::TorrentRemoved>(&event)) {
            return EventCall{"on_torrent_removed", {Value(r->info_hash), Value(r->name)}};
        }
        if (const auto* err = std::get_if<bs::event::Error>(&event)) {
            return EventCall{"on_error", {Value(err->message.render(m_translations))}};
        }
        return std::nullopt;
    }

    void reload() {
        for_all("on_session_stop");
        ui_clear();
        // The new load counts in a pool of its own while the old plugins still hold theirs.
        auto fresh = load_all();
        m_plugins = std::move(fresh);
        m_lanes.assign(m_plugins.size(), Lane{});
        m_translations = language_of(m_ctx);
        log::info(log_target, "plugins reloaded: {} running", m_plugins.size());
        m_deadline = clock().now() + k_tick;
        for_all("on_session_start");
    }

    void stop() {
        for_all("on_session_stop");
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
    // One per plugin, in load order.
    std::vector<Lane> m_lanes;
    std::uint64_t m_order = 0;
    // A reload or stop that waits for the events before it.
    std::optional<HostMessage> m_barrier;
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
