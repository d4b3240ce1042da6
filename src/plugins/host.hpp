// The plugin host: at most one per process, with two threads of its own.
// "plugin-events" relays the torrent service's events into the host's queue;
// "plugins" runs every script: it loads the enabled and approved plugins, calls
// their event functions for service events, UI events and a one-minute tick, in
// arrival order, and reloads or stops when told. Nothing else ever runs a script.
// Log target ferrowisp_gui::plugins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "bittorrent/session_events.hpp"
#include "core/configuration.hpp"
#include "core/i18n.hpp"
#include "core/profile.hpp"
#include "plugins/ui_event.hpp"

namespace bittorrent::session {
class Session;
}

namespace plugins {

namespace host_message {
struct ServiceEvent {
    bittorrent::session::SessionEvent event;
};
struct Ui {
    UiEvent event;
    bool from_web = false;
};
struct Reload {};
struct Stop {};
}  // namespace host_message

// What the host's queue carries.
using HostMessage =
    std::variant<host_message::ServiceEvent, host_message::Ui, host_message::Reload, host_message::Stop>;

// The host's time: the steady clock, or one a test moves by hand.
class HostClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~HostClock() = default;
    [[nodiscard]] virtual time_point now() const = 0;
    // Waits on cv (lock held) until notified or until now() reaches deadline;
    // may return early.
    virtual void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point deadline) const = 0;
};

struct HostOptions {
    // Null: the steady clock.
    std::shared_ptr<const HostClock> clock;
    // The translations that error events are rendered with, loaded at start and
    // at every reload; null: the user's language over the built-in documents.
    std::function<i18n::Translations(const core::Configuration&)> load_language;
};

// The only entry point: with plugins.enabled on it starts the host, or tells a
// running one to reload every plugin from disk; with it off it tells a running
// host to stop. Failures are logged. Safe from any thread, any number of times.
void start(std::shared_ptr<bittorrent::session::Session> service, core::Configuration config,
           const core::Profile& profile, HostOptions options = {});

// The program is ending: a running host stops as it does when the service's
// event stream ends (on_session_stop on every plugin). Waits up to the bound for
// its threads, so that a plugin blocked in a request cannot hold the exit.
void stop_at_exit(std::chrono::milliseconds bound);

// Whether a host runs (or is about to handle its last message).
[[nodiscard]] bool host_running();

// Waits until no thread of any host runs any more (true), or the bound passes.
bool wait_until_stopped(std::chrono::milliseconds bound);

}  // namespace plugins
