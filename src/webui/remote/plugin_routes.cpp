// The plugin routes.
#include "webui/remote/plugin_routes.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/plugin_dir.hpp"
#include "core/profile.hpp"
#include "plugins/host.hpp"
#include "plugins/plugin_files.hpp"
#include "plugins/ui_registry.hpp"
#include "swarmkeep/base/overloaded.hpp"
#include "webui/remote/detail_documents.hpp"
#include "webui/remote/plugin_ui.hpp"
#include "webui/remote/records.hpp"
#include "webui/remote/remote.hpp"
#include "webui/server/json_write.hpp"

namespace webui {

namespace asio = boost::asio;

namespace {

constexpr std::string_view k_no_window = "no such plugin, or it has no window";

std::vector<plugins::PluginListing> listed_plugins(const AppState& state) {
    if (!state.profile || !state.config) {
        return {};
    }
    return plugins::list(plugins::plugin_dir(*state.profile), *state.config);
}

std::string plugin_rows_json(const std::vector<plugins::PluginListing>& listing,
                             const std::vector<plugins::PluginWindowEntry>& windows) {
    std::vector<std::string> rows;
    rows.reserve(listing.size());
    for (const auto& plugin : listing) {
        const auto window = std::ranges::find(windows, plugin.name, &plugins::PluginWindowEntry::plugin);
        const bool has_window = window != windows.end();
        PluginRow row;
        row.name = plugin.name;
        if (has_window) {
            row.title = window->title;
            row.configurable = window->configurable;
            row.icon = window->icon;
        }
        row.enabled = plugin.enabled;
        row.has_window = has_window;
        row.error = plugin.error;
        row.needs_approval = !plugin.permissions.empty() && !plugin.approved;
        row.permissions = plugin.permissions.names();
        rows.push_back(to_json(row));
    }
    return json::array(rows);
}

UiSurface surface_of(const plugins::PluginUiState& state) {
    UiSurface s;
    s.title = state.title;
    s.status = state.status;
    s.placeholder = state.placeholder;
    for (const auto& b : state.buttons) {
        s.buttons.emplace_back(b.id, b.label);
    }
    const auto rows = [](const std::vector<plugins::PluginUiRow>& from) {
        std::vector<UiRow> out;
        for (const auto& r : from) {
            out.push_back(UiRow{r.id, r.title, r.subtitle, r.selected});
        }
        return out;
    };
    s.groups = rows(state.groups);
    s.rows = rows(state.rows);
    s.form_id = state.form_id;
    s.form_title = state.form_title;
    for (const auto& f : state.fields) {
        s.fields.push_back(UiField{f.id, f.label, f.kind, f.value, f.options, f.hint});
    }
    s.configurable = state.configurable;
    return s;
}

plugins::UiEvent host_event(UiEvent event) {
    namespace in = ui_event;
    namespace out = plugins::ui_event;
    return std::visit(swarmkeep::Overloaded{
                          [](in::Row& e) -> plugins::UiEvent {
                              return out::Row{std::move(e.plugin), std::move(e.id)};
                          },
                          [](in::Group& e) -> plugins::UiEvent {
                              return out::Group{std::move(e.plugin), std::move(e.id)};
                          },
                          [](in::Button& e) -> plugins::UiEvent {
                              return out::Button{std::move(e.plugin), std::move(e.id), std::move(e.input)};
                          },
                          [](in::Menu& e) -> plugins::UiEvent {
                              return out::Menu{std::move(e.plugin), std::move(e.id)};
                          },
                          [](in::FileMenu& e) -> plugins::UiEvent {
                              return out::FileMenu{std::move(e.plugin), std::move(e.id), std::move(e.hash),
                                                   static_cast<std::uint64_t>(std::max<std::int64_t>(e.index, 0)),
                                                   std::move(e.name)};
                          },
                          [](in::Form& e) -> plugins::UiEvent {
                              return out::Form{std::move(e.plugin), std::move(e.id), std::move(e.values)};
                          },
                          [](in::FormCancelled& e) -> plugins::UiEvent {
                              return out::FormCancelled{std::move(e.plugin), std::move(e.id)};
                          },
                          [](in::Configure& e) -> plugins::UiEvent { return out::Configure{std::move(e.plugin)}; },
                          [](in::Opened& e) -> plugins::UiEvent { return out::Opened{std::move(e.plugin)}; },
                      },
                      event);
}

bool has_ui(std::string_view name) {
    if (auto state = plugins::ui_state(name)) {
        return !state->title.empty() || !state->file_menu.empty();
    }
    return false;
}

}  // namespace

// The plugin routes read the plugins folder (and compile its scripts) and the
// settings database: work for the blocking pool, never for a server worker.
asio::awaitable<Response> get_plugins(RequestContext& ctx) {
    auto state = ctx.env().state;
    auto job = [state] {
        // The windows first: a plugin that starts meanwhile shows in the next listing.
        const auto windows = plugins::ui_windows();
        return plugin_rows_json(listed_plugins(*state), windows);
    };
    auto result = co_await ctx.blocking(std::move(job));
    if (!result) {
        co_return std::move(result.error());
    }
    co_return json_response(200, std::move(*result));
}

asio::awaitable<Response> get_plugin_file_menu(RequestContext&) {
    std::vector<std::string> items;
    for (const auto& item : plugins::ui_file_menu_entries()) {
        items.push_back(json::Object()
                            .string("id", item.id)
                            .string("label", item.label)
                            .string("plugin", item.plugin)
                            .string("title", plugins::capitalize(item.plugin))
                            .text());
    }
    co_return json_response(200, json::array(items));
}

asio::awaitable<Response> set_plugin_enabled(RequestContext& ctx) {
    std::string name(ctx.param("name"));
    auto body = json_input(ctx, &read_enabled_body);
    if (!body) {
        co_return std::move(body.error());
    }
    auto state = ctx.env().state;
    auto job = [state, name = std::move(name), enabled = body->enabled] {
        const auto listing = listed_plugins(*state);
        if (std::ranges::find(listing, name, &plugins::PluginListing::name) == listing.end()) {
            return false;
        }
        plugins::set_disabled(*state->config, name, enabled);
        plugins::start(state->session, *state->config, *state->profile);
        return true;
    };
    auto result = co_await ctx.blocking(std::move(job));
    if (!result) {
        co_return std::move(result.error());
    }
    if (!*result) {
        co_return text_response(404, "no such plugin");
    }
    co_return empty_response(204);
}

asio::awaitable<Response> get_plugin_window(RequestContext& ctx) {
    const std::string name(ctx.param("name"));
    const auto state = plugins::ui_state(name);
    if (!state || state->title.empty()) {
        co_return text_response(404, std::string(k_no_window));
    }
    co_return json_response(200, plugin_window_json(name, surface_of(*state)));
}

asio::awaitable<Response> post_plugin_event(RequestContext& ctx) {
    const std::string name(ctx.param("name"));
    auto text = json_body(ctx);
    if (!text) {
        co_return std::move(text.error());
    }
    auto value = json::parse(*text);
    if (!value) {
        co_return text_response(400, "Json deserialize error: " + value.error().text());
    }
    if (value->kind != json::Value::Kind::object) {
        co_return text_response(400, "Json deserialize error: " + json::invalid_type(*value, "a map").text());
    }
    // The path names the plugin; a "plugin" in the body cannot redirect the event.
    std::erase_if(value->members, [](const json::Member& m) { return m.name == "plugin"; });
    value->members.push_back(json::Member{"plugin", {}, json::Value::make_string(name)});
    auto event = read_ui_event(*value);
    if (!event) {
        co_return text_response(400, event.error().message);
    }
    if (!has_ui(name)) {
        co_return text_response(404, std::string(k_no_window));
    }
    plugins::UiEvent forwarded = host_event(std::move(*event));
    // Only what the plugin shows right now may reach its handlers from the web.
    if (auto refused = plugins::check_web_event(forwarded)) {
        co_return text_response(400, std::move(*refused));
    }
    plugins::ui_hook_event(true, std::move(forwarded));
    co_return empty_response(202);
}

}  // namespace webui
