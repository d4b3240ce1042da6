// Loading plugins into engines of their own and calling their event functions.
#include "plugins/loader.hpp"
#include "plugins/log_text.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <expected>
#include <utility>

#include "core/plugin_strings.hpp"
#include "plugins/api.hpp"
#include "plugins/plugin_files.hpp"
#include "plugins/ui_registry.hpp"
#include "swarmkeep/base/error.hpp"
#include "swarmkeep/base/log.hpp"

namespace plugins {

namespace log = swarmkeep::log;
namespace fs = std::filesystem;
using rhai::Value;

namespace {

std::atomic<bool> g_headless{false};

// One failing call in the log, within the plugin's failure limit.
void log_failure(LoadedPlugin& p, std::string_view function, std::string_view message) {
    std::uint64_t held_back = 0;
    if (!p.failures.admit(held_back)) {
        return;
    }
    // Written past the log's own limit of repeats from one place: every plugin
    // fails from here, and the plugin's own limit has spoken already.
    if (held_back != 0) {
        log::write(log::Level::error, log_target,
                   fmt::format("plugin {}: {} more failures were not logged", log_text(p.name), held_back));
    }
    log::write(log::Level::error, log_target,
               fmt::format("plugin {}: {} failed: {}", log_text(p.name), function, log_text(message)));
}

// Subset of the permissions: what a module asks for must be granted to the
// plugin it runs in.
bool within(PermissionSet asked, PermissionSet granted) {
    for (const Permission p : asked.members()) {
        if (!granted.contains(p)) {
            return false;
        }
    }
    return true;
}

std::int64_t script_int(std::uint64_t n) {
    return n > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(n);
}

}  // namespace

FailureLog::FailureLog(Clock now) : m_now(std::move(now)), m_tokens(static_cast<double>(log::repeat_burst)) {}

bool FailureLog::admit(std::uint64_t& held_back) {
    const auto now = m_now ? m_now() : std::chrono::steady_clock::now();
    if (m_started) {
        const double earned = std::chrono::duration<double>(now - m_last).count() /
                              std::chrono::duration<double>(log::repeat_interval).count();
        m_tokens = std::min(static_cast<double>(log::repeat_burst), m_tokens + std::max(0.0, earned));
    }
    m_started = true;
    m_last = now;
    if (m_tokens < 1.0) {
        ++m_held_back;
        return false;
    }
    m_tokens -= 1.0;
    held_back = std::exchange(m_held_back, 0);
    return true;
}

rhai::Limits plugin_limits() {
    rhai::Limits l;
    l.max_call_levels = 64;
    l.max_expr_depth = 64;
    l.max_function_expr_depth = 32;
    l.max_operations = 500000;
    l.max_string_size = 8388608;
    l.max_array_size = 50000;
    l.max_map_size = 50000;
    // Each array and map counts on its own, so that what the host hands over (a
    // list of 10,000 torrent maps) fits; one value holds no more entries than a
    // run may perform operations.
    l.sizes_per_container = true;
    l.max_total_entries = l.max_operations;
    // sleep() holds up every plugin and event behind it: a run may sleep one
    // second in all.
    l.max_sleep_seconds = 1.0;
    // All plugins share one thread: one event call (its fetches, sleeps and
    // natives included) holds the others up no longer than this.
    l.max_run_seconds = 5.0;
    // Everything a plugin's values hold at once, whatever holds them: the
    // built-in RSS plugin's values peak at 66 MB reading a 10,000-item feed of
    // 2.5 MB, so near 110 MB for the largest body a fetch returns (4 MiB); this
    // leaves room for two such feeds at once, and bounds what a runaway plugin
    // can take from the client.
    l.max_memory = std::size_t{256} * 1024 * 1024;
    // Compiling the script file, a module or an eval text takes memory and time
    // that grow with its tokens.
    l.max_tokens = max_script_tokens;
    return l;
}

rhai::ModuleResolver plugin_module_resolver(std::filesystem::path folder, const core::Configuration& config,
                                            std::string importer, PermissionSet granted) {
    // Read once, as loading reads them: a change takes effect at the next reload.
    auto grants = std::make_shared<const Grants>(read_grants(config));
    auto disabled = std::make_shared<const std::set<std::string>>(disabled_plugins(config));
    return [folder = std::move(folder), importer = std::move(importer), granted, grants, disabled](
               std::string_view path, std::string_view) -> std::expected<rhai::ModuleSource, std::string> {
        const std::string name(path);
        // A plugin's name and nothing else: no folders, no way out of this one.
        if (name.empty() || name == "." || name == ".." ||
            name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
            return std::unexpected("Module not found: " + name + " (a module is another plugin's name)");
        }
        // Found as loading finds plugins: a plugin file of the folder by that name.
        auto files = plugin_files(folder);
        const fs::path* file = nullptr;
        if (files) {
            for (const auto& f : *files) {
                if (plugin_name(f) == name) {
                    file = &f;
                    break;
                }
            }
        }
        if (file == nullptr) {
            return std::unexpected("Module not found: " + name);
        }
        // Neither file of a shared name runs under the name's approval.
        if (shared_names(*files).contains(name)) {
            return std::unexpected("Module " + name + ": " + shared_name_error(name));
        }
        if (disabled->contains(name)) {
            return std::unexpected("Module " + name + " is switched off");
        }
        auto text = read_plugin_file(folder, *file, max_script_bytes);
        if (!text) {
            return std::unexpected("Module " + name + " cannot be read: " + text.error());
        }
        // Code the user has not approved does not run, nor code that asks for more
        // than the importing plugin was granted (it would run with that plugin's).
        const auto header = parse_header(*text);
        if (!approved(*grants, name, header.permissions)) {
            return std::unexpected("Module " + name +
                                   " is waiting for approval of: " + describe_permissions(header.permissions));
        }
        if (!within(header.permissions, granted)) {
            return std::unexpected("Module " + name + " asks for " + describe_permissions(header.permissions) +
                                   ", more than plugin " + importer + " was granted");
        }
        return rhai::ModuleSource{file->string(), std::move(*text)};
    };
}

void set_headless_run(bool headless) noexcept { g_headless = headless; }

bool headless_run() noexcept { return g_headless; }

std::vector<LoadedPlugin> load_plugins(const std::shared_ptr<bittorrent::session::Session>& service,
                                       const core::Configuration& config,
                                       const std::vector<std::filesystem::path>& files, const LoadOptions& options) {
    const auto grants = read_grants(config);
    const auto shared = shared_names(files);
    std::vector<LoadedPlugin> out;
    for (const auto& file : files) {
        const std::string name = plugin_name(file);
        if (shared.contains(name)) {
            // A grant is the user's word on one file; a second file of the name
            // must not inherit it, whichever sorts first.
            log::warn(log_target, "plugin {}: {}; {} is not loaded", log_text(name), log_text(shared_name_error(name)),
                      log_text(file.filename().string()));
            continue;
        }
        auto text = read_plugin_file(file.parent_path(), file, max_script_bytes);
        if (!text) {
            log::error(log_target, "plugin {}: cannot read: {}", log_text(name), log_text(text.error()));
            continue;
        }
        const auto header = parse_header(*text);
        for (const auto& word : header.unknown) {
            log::warn(log_target, "plugin {}: unknown permission {}, ignored", log_text(name), log_text(word));
        }
        if (!approved(grants, name, header.permissions)) {
            log::warn(log_target, "plugin {} is waiting for approval of: {}", log_text(name),
                      describe_permissions(header.permissions));
            continue;
        }
        if (header.permissions.contains(Permission::ui) && headless_run()) {
            log::info(log_target, "plugin {} asks for a window, but this run has none", log_text(name));
        }
        // A missing or unreadable translations file is an empty one.
        const auto strings_file = strings::strings_path(file);
        const auto strings_text = read_plugin_file(file.parent_path(), strings_file, max_translations_bytes);
        auto strings = strings::parse(strings_file, strings_text.value_or("{}"));
        auto engine = std::make_unique<rhai::Engine>();
        engine->set_limits(plugin_limits());
        engine->share_memory(options.memory);
        engine->set_module_resolver(plugin_module_resolver(file.parent_path(), config, name, header.permissions));
        api::register_api(*engine, api::ApiInputs{service, config, name, header.permissions, std::move(strings)});
        auto script = engine->compile(*text);
        if (!script) {
            log::error(log_target, "plugin {}: {}", log_text(name), log_text(script.error().to_string()));
            continue;
        }
        rhai::Scope scope;
        if (auto ran = engine->run(*script, scope); !ran) {
            log::error(log_target, "plugin {} failed on load: {}", log_text(name), log_text(ran.error().to_string()));
            continue;
        }
        log::info(log_target, "loaded plugin {} with: {}", log_text(name), describe_permissions(header.permissions));
        out.push_back(
            LoadedPlugin{name, std::move(engine), std::move(*script), std::move(scope), FailureLog(options.clock)});
    }
    return out;
}

void call_plugin(LoadedPlugin& p, std::string_view function, std::vector<Value> args) {
    if (!p.script.defines_function(function)) {
        return;
    }
    auto result = p.engine->call_fn(p.script, p.scope, function, std::move(args));
    if (!result) {
        const std::string message = result.error().to_string();
        log_failure(p, function, message);
        record_failure(p.name, function, message);
    }
}

void call_event(std::vector<LoadedPlugin>& plugins, std::string_view function, const std::vector<Value>& args) {
    for (auto& p : plugins) {
        call_plugin(p, function, args);
    }
}

EventCall ui_event_call(const UiEvent& event) {
    struct Build {
        EventCall operator()(const ui_event::Row& e) const { return {"on_ui_row", {Value(e.id)}}; }
        EventCall operator()(const ui_event::Group& e) const { return {"on_ui_group", {Value(e.id)}}; }
        EventCall operator()(const ui_event::Button& e) const {
            return {"on_ui_button", {Value(e.id), Value(e.input)}};
        }
        EventCall operator()(const ui_event::Menu& e) const { return {"on_ui_menu", {Value(e.id)}}; }
        EventCall operator()(const ui_event::FileMenu& e) const {
            return {"on_file_menu", {Value(e.id), Value(e.hash), Value(script_int(e.index)), Value(e.name)}};
        }
        EventCall operator()(const ui_event::Form& e) const {
            rhai::Map values;
            for (const auto& [field, value] : e.values) {
                values.insert_or_assign(field, Value(value));
            }
            return {"on_ui_form", {Value(e.id), Value(std::move(values))}};
        }
        EventCall operator()(const ui_event::FormCancelled& e) const { return {"on_ui_form_cancel", {Value(e.id)}}; }
        EventCall operator()(const ui_event::Configure&) const { return {"on_ui_configure", {}}; }
        EventCall operator()(const ui_event::Opened&) const { return {"on_ui_open", {}}; }
    };
    return std::visit(Build{}, event);
}

void dispatch_ui_event(std::vector<LoadedPlugin>& plugins, const UiEvent& event) {
    const auto it = std::find_if(plugins.begin(), plugins.end(),
                                 [&](const LoadedPlugin& p) { return p.name == event_plugin(event); });
    if (it == plugins.end()) {
        return;
    }
    auto call = ui_event_call(event);
    call_plugin(*it, call.function, std::move(call.args));
}

}  // namespace plugins
