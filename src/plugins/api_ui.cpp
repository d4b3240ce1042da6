// The window functions of the ui permission: each reads its script arguments into
// records and replaces one field of the plugin's own UI record.
#include "plugins/detail/api_families.hpp"
#include "plugins/log_text.hpp"
#include "plugins/ui_registry.hpp"
#include "swarmkeep/base/log.hpp"

namespace plugins::api {

namespace {

using detail::Args;
using rhai::Kind;
using rhai::Value;

// Applies read() to every map element of the array; other elements are skipped.
template <class T, class F>
std::vector<T> read_maps(const rhai::Array& items, F read) {
    std::vector<T> out;
    for (const auto& item : items) {
        if (item.is_map()) {
            out.push_back(read(item.as_map()));
        }
    }
    return out;
}

PluginUiItem item_of(const rhai::Map& m) { return {map_string(m, "id"), map_string(m, "label")}; }

PluginUiRow row_of(const rhai::Map& m) {
    const Value* selected = m.get("selected");
    return {map_string(m, "id"), map_string(m, "title"), map_string(m, "subtitle"),
            selected != nullptr && selected->is_bool() && selected->as_bool()};
}

// The choices of a "choice" field: one a line, a CR before the LF dropped, empty lines dropped.
std::vector<std::string> options_of(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (!line.empty()) {
            out.emplace_back(line);
        }
        if (lf == std::string_view::npos) {
            break;
        }
        text.remove_prefix(lf + 1);
    }
    return out;
}

PluginUiField field_of(const rhai::Map& m) {
    PluginUiField f;
    f.id = map_string(m, "id");
    f.label = map_string(m, "label");
    f.kind = map_string(m, "kind");
    if (f.kind.empty()) {
        f.kind = "text";
    }
    f.value = map_string(m, "value");
    f.options = options_of(map_string(m, "options"));
    f.hint = map_string(m, "hint");
    return f;
}

// A menu keeps its first max_menu_items entries; more are logged and dropped.
std::vector<PluginUiItem> menu_of(const std::string& plugin, const rhai::Array& items) {
    auto out = read_maps<PluginUiItem>(items, item_of);
    if (out.size() > max_menu_items) {
        swarmkeep::log::warn(script_log_target, "{}: a menu may have {} items, {} were given - the rest are ignored",
                             log_text(plugin), max_menu_items, out.size());
        out.resize(max_menu_items);
    }
    return out;
}

}  // namespace

namespace detail {

void install_ui(rhai::Engine& engine, const std::string& plugin) {
    const auto text_setter = [&](std::string_view name, void (*set)(std::string_view, std::string)) {
        add(engine, name, {Kind::String}, [plugin, set](Args a) {
            set(plugin, std::string(a[0].as_string()));
            return Value();
        });
    };
    text_setter("ui_window", &ui_set_window);
    text_setter("ui_status", &ui_set_status);
    text_setter("ui_input", &ui_set_input);
    add(engine, "ui_buttons", {Kind::Array}, [plugin](Args a) {
        ui_set_buttons(plugin, read_maps<PluginUiItem>(a[0].as_array(), item_of));
        return Value();
    });
    add(engine, "ui_rows", {Kind::Array}, [plugin](Args a) {
        ui_set_rows(plugin, read_maps<PluginUiRow>(a[0].as_array(), row_of));
        return Value();
    });
    add(engine, "ui_groups", {Kind::Array}, [plugin](Args a) {
        ui_set_groups(plugin, read_maps<PluginUiRow>(a[0].as_array(), row_of));
        return Value();
    });
    add(engine, "ui_show", {}, [plugin](Args) {
        ui_hook_text(plugin);
        return Value();
    });
    add(engine, "ui_file_menu", {Kind::Array}, [plugin](Args a) {
        ui_set_file_menu(plugin, menu_of(plugin, a[0].as_array()));
        return Value();
    });
    add(engine, "ui_menu", {Kind::String, Kind::Array}, [plugin](Args a) {
        ui_set_menu(plugin, std::string(a[0].as_string()), menu_of(plugin, a[1].as_array()));
        return Value();
    });
    add(engine, "ui_form", {Kind::String, Kind::String, Kind::Array}, [plugin](Args a) {
        ui_set_form(plugin, std::string(a[0].as_string()), std::string(a[1].as_string()),
                    read_maps<PluginUiField>(a[2].as_array(), field_of));
        return Value();
    });
    add(engine, "ui_form_close", {}, [plugin](Args) {
        ui_close_form(plugin);
        return Value();
    });
    add(engine, "ui_configurable", {Kind::Bool}, [plugin](Args a) {
        ui_set_configurable(plugin, a[0].as_bool());
        return Value();
    });
}

}  // namespace detail

}  // namespace plugins::api
