// The plugin UI registry: one process-wide table from plugin name to what the
// plugin wants its window, its menu-bar menu, its file context-menu entries and
// its icon to show, and the three hooks that connect the plugin host's thread
// with the window UI and the web remote.
//
// Scripts write the table on the plugin host's thread; the window controller
// and the web remote read copies of it on their own threads. One lock guards the
// table and the hooks; hooks are copied under it and called after it is released,
// so a hook may read the registry itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "plugins/ui_event.hpp"

namespace plugins {

// A button or menu entry: `id` comes back when it is chosen, `label` is shown.
struct PluginUiItem {
    std::string id;
    std::string label;
    friend bool operator==(const PluginUiItem&, const PluginUiItem&) = default;
};

// An entry of the group or row list, drawn highlighted when selected.
struct PluginUiRow {
    std::string id;
    std::string title;
    std::string subtitle;
    bool selected = false;
    friend bool operator==(const PluginUiRow&, const PluginUiRow&) = default;
};

// A form field as the plugin described it; kind selects the editor ("check",
// "choice", "file", "number"; anything else is a text box).
struct PluginUiField {
    std::string id;
    std::string label;
    std::string kind = "text";
    std::string value;
    std::vector<std::string> options;
    std::string hint;
    friend bool operator==(const PluginUiField&, const PluginUiField&) = default;
};

// Everything one plugin asked its UI to show; a new record is all empty.
struct PluginUiState {
    std::string title;  // the plugin has a window exactly when this is not empty
    std::string status;
    std::string placeholder;
    std::vector<PluginUiItem> buttons;
    std::vector<PluginUiRow> groups;
    std::vector<PluginUiRow> rows;
    std::string form_id;  // empty: no form
    std::string form_title;
    std::vector<PluginUiField> fields;
    std::string menu_title;  // empty: the menu bar shows the plugin name
    std::vector<PluginUiItem> menu;
    std::vector<PluginUiItem> file_menu;
    std::string icon;  // vector path data; empty: none
    bool configurable = false;
    friend bool operator==(const PluginUiState&, const PluginUiState&) = default;
};

// The most entries of a plugin's menu and of its file context-menu entries.
inline constexpr std::size_t max_menu_items = 20;
// The longest icon path data accepted, in bytes.
inline constexpr std::size_t max_icon_bytes = 2048;

// --- Updates: each replaces the field(s) it names in the plugin's record
// (created when missing), then calls the notify hook.
void ui_set_window(std::string_view plugin, std::string title);
void ui_set_status(std::string_view plugin, std::string text);
void ui_set_input(std::string_view plugin, std::string placeholder);
void ui_set_buttons(std::string_view plugin, std::vector<PluginUiItem> buttons);
void ui_set_rows(std::string_view plugin, std::vector<PluginUiRow> rows);
void ui_set_groups(std::string_view plugin, std::vector<PluginUiRow> groups);
void ui_set_file_menu(std::string_view plugin, std::vector<PluginUiItem> items);
void ui_set_menu(std::string_view plugin, std::string title, std::vector<PluginUiItem> items);
// An empty field list closes the form, as ui_close_form does.
void ui_set_form(std::string_view plugin, std::string form_id, std::string title, std::vector<PluginUiField> fields);
void ui_close_form(std::string_view plugin);
void ui_set_configurable(std::string_view plugin, bool on);
// Stores the path trimmed when it is at most max_icon_bytes of ASCII letters,
// digits, blanks, "+", ",", "-" and "."; anything else clears the icon.
void ui_set_icon(std::string_view plugin, std::string_view path);

// A handler of the plugin failed: the status line "{what} failed: {error}" when
// the plugin has a window; the notify hook is called either way.
void record_failure(std::string_view plugin, std::string_view what, std::string_view error);

// Empties the table, then calls the notify hook (the host, on reload).
void ui_clear();
// ui_clear, then removes the event hook (the host, when it stops).
void ui_shutdown();
// How many times the table was emptied: a window that saw another count knows
// that every plugin it shows was reloaded or stopped since.
[[nodiscard]] std::uint64_t ui_generation();

// --- Reads: copies, in plugin-name order (byte order).
[[nodiscard]] std::optional<PluginUiState> ui_state(std::string_view plugin);

struct PluginWindowEntry {
    std::string plugin;
    std::string title;
    std::string icon;
    bool configurable = false;
    friend bool operator==(const PluginWindowEntry&, const PluginWindowEntry&) = default;
};
// Every plugin whose title is not empty.
[[nodiscard]] std::vector<PluginWindowEntry> ui_windows();

// (plugin, menu title) for every plugin with a menu; the title is the plugin
// name when the plugin gave none.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> ui_menus();
// The plugin's menu; empty when it has no record.
[[nodiscard]] std::vector<PluginUiItem> ui_menu_items(std::string_view plugin);
[[nodiscard]] bool ui_is_configurable(std::string_view plugin);

struct FileMenuEntry {
    std::string plugin;
    std::string id;
    std::string label;
    friend bool operator==(const FileMenuEntry&, const FileMenuEntry&) = default;
};
// One entry per file context-menu item, plugins in table order, items in theirs.
[[nodiscard]] std::vector<FileMenuEntry> ui_file_menu_entries();

// The text with its first character upper-cased by the full Unicode mapping.
[[nodiscard]] std::string capitalize(std::string_view text);

// --- Hooks.
using NotifyHook = std::function<void()>;
using TextHook = std::function<void(const std::string& plugin)>;
using EventHook = std::function<bool(bool from_web, UiEvent event)>;

// The window UI installs these once per window run: the notify hook is called
// after every change of the table, the text hook when a script asks for its
// window to be shown. Both are called on the plugin host's thread.
void set_ui_hooks(NotifyHook notify, TextHook text);
// The event hook, installed while a plugin host runs (true: the event was queued).
void install_ui_event_hook(EventHook hook);
void remove_ui_event_hook();

void ui_hook_notify();
// Does nothing while the calling thread delivers an event from the web remote.
void ui_hook_text(const std::string& plugin);

enum class EventOutcome : unsigned char {
    queued,   // the plugin host has it
    dropped,  // no plugin host runs
    refused,  // from the web remote and not something the plugin offered, or malformed
};

// Hands an event to the plugin host. An event from the web remote must name
// something the plugin's UI offers right now (check_web_event); anything else is
// refused, so a web user cannot reach a handler with ids the plugin never showed.
// A form from the web that names a field twice is refused as malformed: the
// checks look at one value per field while the plugin keeps the last. The
// desktop's own form sends each field it shows, as the plugin declared them.
EventOutcome ui_hook_event(bool from_web, UiEvent event);

// Why an event from the web remote is not one the plugin offers; none when it is:
// a row, group, button, menu or file-menu entry with that id, the open form with
// only its own fields (a choice among its options, a file field unchanged, and
// the player's custom_args, whose arguments go to the program chosen on the
// desktop, unchanged), the
// configure request of a configurable plugin, the opening of a plugin that has a
// window.
[[nodiscard]] std::optional<std::string> check_web_event(const UiEvent& event);

// Why a form event is malformed: it names a field twice, so a check of one of its
// values and the plugin's use of the other could disagree. Such an event is
// refused from every origin.
[[nodiscard]] std::optional<std::string> form_field_named_twice(const ui_event::Form& form);

// True on the plugin host's thread while it delivers an event from the web remote.
[[nodiscard]] bool delivering_web_event() noexcept;

// Sets the flag for the calling thread and restores the previous value when it goes.
class WebEventScope {
public:
    explicit WebEventScope(bool from_web) noexcept;
    ~WebEventScope();
    WebEventScope(const WebEventScope&) = delete;
    WebEventScope& operator=(const WebEventScope&) = delete;

private:
    bool m_previous;
};

}  // namespace plugins
