// The plugin UI registry and its hooks.
#include "plugins/ui_registry.hpp"

#include <fmt/core.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "core/detail/database_text.hpp"

namespace plugins {

namespace {

struct Registry {
    std::mutex lock;
    std::map<std::string, PluginUiState, std::less<>> table;
    NotifyHook notify;
    TextHook text;
    EventHook event;
    std::uint64_t generation = 0;
};

Registry& registry() {
    static Registry r;
    return r;
}

thread_local bool t_web_event = false;

// Runs the change on the plugin's record (created when missing), then notifies.
template <class F>
void update(std::string_view plugin, F change) {
    auto& r = registry();
    {
        const std::lock_guard lock(r.lock);
        auto it = r.table.find(plugin);
        if (it == r.table.end()) {
            it = r.table.emplace(std::string(plugin), PluginUiState{}).first;
        }
        change(it->second);
    }
    ui_hook_notify();
}

bool icon_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '+' ||
           c == ',' || c == '-' || c == '.';
}

template <class Items>
bool has_id(const Items& items, std::string_view id) {
    return std::any_of(items.begin(), items.end(), [&](const auto& item) { return item.id == id; });
}

}  // namespace

const std::string& event_plugin(const UiEvent& event) noexcept {
    return std::visit([](const auto& e) -> const std::string& { return e.plugin; }, event);
}

void ui_set_window(std::string_view plugin, std::string title) {
    update(plugin, [&](PluginUiState& s) { s.title = std::move(title); });
}

void ui_set_status(std::string_view plugin, std::string text) {
    update(plugin, [&](PluginUiState& s) { s.status = std::move(text); });
}

void ui_set_input(std::string_view plugin, std::string placeholder) {
    update(plugin, [&](PluginUiState& s) { s.placeholder = std::move(placeholder); });
}

void ui_set_buttons(std::string_view plugin, std::vector<PluginUiItem> buttons) {
    update(plugin, [&](PluginUiState& s) { s.buttons = std::move(buttons); });
}

void ui_set_rows(std::string_view plugin, std::vector<PluginUiRow> rows) {
    update(plugin, [&](PluginUiState& s) { s.rows = std::move(rows); });
}

void ui_set_groups(std::string_view plugin, std::vector<PluginUiRow> groups) {
    update(plugin, [&](PluginUiState& s) { s.groups = std::move(groups); });
}

void ui_set_file_menu(std::string_view plugin, std::vector<PluginUiItem> items) {
    update(plugin, [&](PluginUiState& s) { s.file_menu = std::move(items); });
}

void ui_set_menu(std::string_view plugin, std::string title, std::vector<PluginUiItem> items) {
    update(plugin, [&](PluginUiState& s) {
        s.menu_title = std::move(title);
        s.menu = std::move(items);
    });
}

void ui_set_form(std::string_view plugin, std::string form_id, std::string title, std::vector<PluginUiField> fields) {
    if (fields.empty()) {
        ui_close_form(plugin);
        return;
    }
    update(plugin, [&](PluginUiState& s) {
        s.form_id = std::move(form_id);
        s.form_title = std::move(title);
        s.fields = std::move(fields);
    });
}

void ui_close_form(std::string_view plugin) {
    update(plugin, [](PluginUiState& s) {
        s.form_id.clear();
        s.form_title.clear();
        s.fields.clear();
    });
}

void ui_set_configurable(std::string_view plugin, bool on) {
    update(plugin, [&](PluginUiState& s) { s.configurable = on; });
}

void ui_set_icon(std::string_view plugin, std::string_view path) {
    const bool accepted = path.size() <= max_icon_bytes && std::all_of(path.begin(), path.end(), icon_character);
    std::string icon = accepted ? std::string(core::detail::trim_whitespace(path)) : std::string();
    update(plugin, [&](PluginUiState& s) { s.icon = std::move(icon); });
}

void record_failure(std::string_view plugin, std::string_view what, std::string_view error) {
    std::string message = fmt::format("{} failed: {}", what, error);
    update(plugin, [&](PluginUiState& s) {
        if (!s.title.empty()) {
            s.status = std::move(message);
        }
    });
}

void ui_clear() {
    {
        auto& r = registry();
        const std::lock_guard lock(r.lock);
        r.table.clear();
        ++r.generation;
    }
    ui_hook_notify();
}

std::uint64_t ui_generation() {
    auto& r = registry();
    const std::lock_guard lock(r.lock);
    return r.generation;
}

void ui_shutdown() {
    ui_clear();
    remove_ui_event_hook();
}

std::optional<PluginUiState> ui_state(std::string_view plugin) {
    auto& r = registry();
    const std::lock_guard lock(r.lock);
    const auto it = r.table.find(plugin);
    return it == r.table.end() ? std::nullopt : std::optional(it->second);
}

std::vector<PluginWindowEntry> ui_windows() {
    auto& r = registry();
    const std::lock_guard lock(r.lock);
    std::vector<PluginWindowEntry> out;
    for (const auto& [name, s] : r.table) {
        if (!s.title.empty()) {
            out.push_back({name, s.title, s.icon, s.configurable});
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> ui_menus() {
    auto& r = registry();
    const std::lock_guard lock(r.lock);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, s] : r.table) {
        if (!s.menu.empty()) {
            out.emplace_back(name, s.menu_title.empty() ? name : s.menu_title);
        }
    }
    return out;
}

std::vector<PluginUiItem> ui_menu_items(std::string_view plugin) {
    auto& r = registry();
    const std::lock_guard lock(r.lock);
    const auto it = r.table.find(plugin);
    return it == r.table.end() ? std::vector<PluginUiItem>{} : it->second.menu;
}

bool ui_is_configurable(std::string_view plugin) {
    auto& r = registry();
    const std::lock_guard lock(r.lock);
    const auto it = r.table.find(plugin);
    return it != r.table.end() && it->second.configurable;
}

std::vector<FileMenuEntry> ui_file_menu_entries() {
    auto& r = registry();
    const std::lock_guard lock(r.lock);
    std::vector<FileMenuEntry> out;
    for (const auto& [name, s] : r.table) {
        for (const auto& item : s.file_menu) {
            out.push_back({name, item.id, item.label});
        }
    }
    return out;
}

std::string capitalize(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    std::int32_t at = 0;
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), at, static_cast<std::int32_t>(text.size()), c);
    if (c < 0) {
        return std::string(text);
    }
    UChar one[2];
    std::int32_t one_length = 0;
    U16_APPEND_UNSAFE(one, one_length, c);
    UChar upper[8];
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t upper_length = u_strToUpper(upper, 8, one, one_length, "", &status);
    if (U_FAILURE(status)) {
        return std::string(text);
    }
    char utf8[32];
    std::int32_t utf8_length = 0;
    u_strToUTF8(utf8, sizeof utf8, &utf8_length, upper, upper_length, &status);
    if (U_FAILURE(status)) {
        return std::string(text);
    }
    return std::string(utf8, static_cast<std::size_t>(utf8_length)) +
           std::string(text.substr(static_cast<std::size_t>(at)));
}

void set_ui_hooks(NotifyHook notify, TextHook text) {
    auto& r = registry();
    const std::lock_guard lock(r.lock);
    r.notify = std::move(notify);
    r.text = std::move(text);
}

void install_ui_event_hook(EventHook hook) {
    auto& r = registry();
    const std::lock_guard lock(r.lock);
    r.event = std::move(hook);
}

void remove_ui_event_hook() {
    EventHook old;
    {
        auto& r = registry();
        const std::lock_guard lock(r.lock);
        old = std::move(r.event);
        r.event = nullptr;
    }
    // What the hook held (the host's queue) is released outside the lock.
}

void ui_hook_notify() {
    NotifyHook hook;
    {
        auto& r = registry();
        const std::lock_guard lock(r.lock);
        hook = r.notify;
    }
    if (hook) {
        hook();
    }
}

void ui_hook_text(const std::string& plugin) {
    if (t_web_event) {
        return;
    }
    TextHook hook;
    {
        auto& r = registry();
        const std::lock_guard lock(r.lock);
        hook = r.text;
    }
    if (hook) {
        hook(plugin);
    }
}

namespace {

// Form fields whose value goes to a program the user chose on the desktop (the
// player's custom player gets its arguments from custom_args): a web user who
// could change them could make that program do something else, so only the
// desktop changes them.
struct DesktopField {
    std::string_view plugin;
    std::string_view form;
    std::string_view field;
};
constexpr DesktopField k_desktop_fields[] = {{"player", "settings", "custom_args"}};

// Why the web may not send this form as it is: it changes a desktop field, or
// leaves it out while it holds a value (the plugin would store it empty).
std::optional<std::string> desktop_field_refusal(const ui_event::Form& e, const PluginUiState& s) {
    for (const auto& d : k_desktop_fields) {
        if (e.plugin != d.plugin || e.id != d.form) {
            continue;
        }
        const auto shown =
            std::find_if(s.fields.begin(), s.fields.end(), [&](const PluginUiField& f) { return f.id == d.field; });
        const auto sent =
            std::find_if(e.values.begin(), e.values.end(), [&](const auto& value) { return value.first == d.field; });
        const std::string_view before = shown == s.fields.end() ? std::string_view() : shown->value;
        const std::string_view after = sent == e.values.end() ? std::string_view() : sent->second;
        if (before != after) {
            return "the arguments of field " + std::string(d.field) + " are chosen on the desktop";
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> form_field_named_twice(const ui_event::Form& form) {
    for (auto it = form.values.begin(); it != form.values.end(); ++it) {
        if (std::any_of(std::next(it), form.values.end(), [&](const auto& v) { return v.first == it->first; })) {
            return "the form names field " + it->first + " twice";
        }
    }
    return std::nullopt;
}

std::optional<std::string> check_web_event(const UiEvent& event) {
    const auto state = ui_state(event_plugin(event));
    if (!state) {
        return "no such plugin, or it has no window";
    }
    const PluginUiState& s = *state;
    struct Check {
        const PluginUiState& s;
        std::optional<std::string> operator()(const ui_event::Row& e) const {
            return has_id(s.rows, e.id) ? std::nullopt : std::optional<std::string>("the plugin shows no such row");
        }
        std::optional<std::string> operator()(const ui_event::Group& e) const {
            return has_id(s.groups, e.id) ? std::nullopt : std::optional<std::string>("the plugin shows no such group");
        }
        std::optional<std::string> operator()(const ui_event::Button& e) const {
            return has_id(s.buttons, e.id) ? std::nullopt
                                           : std::optional<std::string>("the plugin shows no such button");
        }
        std::optional<std::string> operator()(const ui_event::Menu& e) const {
            return has_id(s.menu, e.id) ? std::nullopt
                                        : std::optional<std::string>("the plugin's menu has no such entry");
        }
        std::optional<std::string> operator()(const ui_event::FileMenu& e) const {
            return has_id(s.file_menu, e.id) ? std::nullopt
                                             : std::optional<std::string>("the plugin offers no such file entry");
        }
        std::optional<std::string> operator()(const ui_event::Form& e) const {
            if (s.form_id.empty() || e.id != s.form_id) {
                return "the plugin shows no such form";
            }
            // The checks below look at one value per field and the plugin keeps the
            // last: with a field named twice they would pass what it never stores.
            if (auto twice = form_field_named_twice(e)) {
                return twice;
            }
            for (const auto& [id, value] : e.values) {
                const auto field =
                    std::find_if(s.fields.begin(), s.fields.end(), [&](const PluginUiField& f) { return f.id == id; });
                if (field == s.fields.end()) {
                    return "the form has no field " + id;
                }
                // A web page cannot browse the desktop's files, and a program path
                // typed there is what would let a web user start any program.
                if (field->kind == "file" && value != field->value) {
                    return "the file of field " + id + " is chosen on the desktop";
                }
                if (field->kind == "choice" &&
                    std::find(field->options.begin(), field->options.end(), value) == field->options.end()) {
                    return "field " + id + " offers no such choice";
                }
            }
            return desktop_field_refusal(e, s);
        }
        std::optional<std::string> operator()(const ui_event::FormCancelled& e) const {
            return !s.form_id.empty() && e.id == s.form_id
                       ? std::nullopt
                       : std::optional<std::string>("the plugin shows no such form");
        }
        std::optional<std::string> operator()(const ui_event::Configure&) const {
            return s.configurable ? std::nullopt : std::optional<std::string>("the plugin cannot be configured");
        }
        std::optional<std::string> operator()(const ui_event::Opened&) const {
            return !s.title.empty() ? std::nullopt : std::optional<std::string>("no such plugin, or it has no window");
        }
    };
    return std::visit(Check{s}, event);
}

EventOutcome ui_hook_event(bool from_web, UiEvent event) {
    if (from_web && check_web_event(event)) {
        return EventOutcome::refused;
    }
    EventHook hook;
    {
        auto& r = registry();
        const std::lock_guard lock(r.lock);
        hook = r.event;
    }
    if (!hook) {
        return EventOutcome::dropped;
    }
    return hook(from_web, std::move(event)) ? EventOutcome::queued : EventOutcome::dropped;
}

bool delivering_web_event() noexcept { return t_web_event; }

WebEventScope::WebEventScope(bool from_web) noexcept : m_previous(t_web_event) { t_web_event = from_web; }

WebEventScope::~WebEventScope() { t_web_event = m_previous; }

}  // namespace plugins
