// Script engines and event calls: turning the enabled plugin files into loaded
// plugins (read, approval, engine with its limits and API, compile, one run of
// the top level), calling a script function of every plugin for an event, and
// delivering a UI event to the one plugin it names. Everything here runs on the
// plugin host's thread; no engine, script or scope ever leaves it.
// Log target ferrowisp_gui::plugins.
#pragma once

#include <filesystem>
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
};

// The plugins of the files that read, are approved, compile and whose top level
// runs, in file order; every other one is logged and left out.
[[nodiscard]] std::vector<LoadedPlugin> load_plugins(const std::shared_ptr<bittorrent::session::Session>& service,
                                                     const core::Configuration& config,
                                                     const std::vector<std::filesystem::path>& files);

// Calls the function on every plugin that defines it, in load order; a failure
// is logged and shown in the plugin's status line, and the plugin stays loaded.
void call_event(std::vector<LoadedPlugin>& plugins, std::string_view function, const std::vector<rhai::Value>& args);

// Calls the handler of the event on the plugin it names; an event for a plugin
// that is not loaded is dropped.
void dispatch_ui_event(std::vector<LoadedPlugin>& plugins, const UiEvent& event);

}  // namespace plugins
