// Script engines and event calls: turning the enabled plugin files into loaded
// plugins (read, approval, engine with its limits and API, compile, one run of
// the top level), calling a script function of every plugin for an event, and
// delivering a UI event to the one plugin it names. Everything here runs on the
// plugin host's thread; no engine, script or scope ever leaves it.
// Log target ferrowisp_gui::plugins.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/configuration.hpp"
#include "plugins/permissions.hpp"
#include "plugins/ui_event.hpp"
#include "rhai/engine.hpp"

namespace bittorrent::session {
class Session;
}

namespace plugins {

// The limits of every plugin engine.
[[nodiscard]] rhai::Limits plugin_limits();

// What the values of all plugins of one load may hold together: each plugin
// has its own budget (plugin_limits().max_memory), and together they have this.
inline constexpr std::size_t max_memory_of_all_plugins = std::size_t{512} * 1024 * 1024;

// How often one plugin's failing handlers reach the log: the log's own rule for
// repeated errors (swarmkeep::log::repeat_burst at once, then one each
// repeat_interval), kept per plugin, so that one plugin's failures never use up
// another's.
class FailureLog {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Null: the steady clock.
    explicit FailureLog(Clock now = {});

    // Whether this failure is logged; `held_back` gets the number of failures
    // not logged since the last one that was.
    bool admit(std::uint64_t& held_back);

private:
    Clock m_now;
    double m_tokens;
    std::chrono::steady_clock::time_point m_last{};
    std::uint64_t m_held_back = 0;
    bool m_started = false;
};

// How `import` finds modules in a plugin's engine: by the name of another plugin
// file of the folder, found as plugin loading finds plugins, switched on and
// approved as loading approves plugins, asking for no permission that the
// importing plugin was not granted. Anything else is not found.
[[nodiscard]] rhai::ModuleResolver plugin_module_resolver(std::filesystem::path folder,
                                                          const core::Configuration& config, std::string importer,
                                                          PermissionSet granted);

// A run without a window ("--headless"): set once by start-up.
void set_headless_run(bool headless) noexcept;
[[nodiscard]] bool headless_run() noexcept;

struct LoadedPlugin {
    std::string name;
    // Owned apart so that the natives' captured state stays where it is.
    std::unique_ptr<rhai::Engine> engine;
    rhai::Script script;
    rhai::Scope scope;
    FailureLog failures;
};

struct LoadOptions {
    // Where the values of every plugin of the load count together; null: nowhere.
    std::shared_ptr<rhai::MemoryPool> memory;
    // The clock of the plugins' failure limits; null: the steady clock.
    FailureLog::Clock clock;
};

// The plugins of the files that read, are approved, compile and whose top level
// runs, in file order; every other one is logged and left out.
[[nodiscard]] std::vector<LoadedPlugin> load_plugins(const std::shared_ptr<bittorrent::session::Session>& service,
                                                     const core::Configuration& config,
                                                     const std::vector<std::filesystem::path>& files,
                                                     const LoadOptions& options = {});

// One call of a script function: its name and its arguments.
struct EventCall {
    std::string function;
    std::vector<rhai::Value> args;
};

// The handler call that a UI event makes on the plugin it names.
[[nodiscard]] EventCall ui_event_call(const UiEvent& event);

// Calls the function on the plugin when its script defines it; a failure is
// logged (within the plugin's failure limit) and shown in the plugin's status
// line, and the plugin stays loaded.
void call_plugin(LoadedPlugin& plugin, std::string_view function, std::vector<rhai::Value> args);

// Calls the function on every plugin that defines it, in load order, as
// call_plugin does.
void call_event(std::vector<LoadedPlugin>& plugins, std::string_view function, const std::vector<rhai::Value>& args);

// Calls the handler of the event on the plugin it names; an event for a plugin
// that is not loaded is dropped.
void dispatch_ui_event(std::vector<LoadedPlugin>& plugins, const UiEvent& event);

}  // namespace plugins
