// What a user did in a plugin's UI: one record type for the desktop windows and
// menus and for the web remote. Every variant names the plugin it is for.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace plugins {

namespace ui_event {
// A row of the row list was activated.
struct Row {
    std::string plugin;
    std::string id;
    friend bool operator==(const Row&, const Row&) = default;
};
// A group of the group list was chosen.
struct Group {
    std::string plugin;
    std::string id;
    friend bool operator==(const Group&, const Group&) = default;
};
// A button was pressed; input is the text of the window's input box.
struct Button {
    std::string plugin;
    std::string id;
    std::string input;
    friend bool operator==(const Button&, const Button&) = default;
};
// An entry of the plugin's menu-bar menu was chosen.
struct Menu {
    std::string plugin;
    std::string id;
    friend bool operator==(const Menu&, const Menu&) = default;
};
// A file context-menu entry was used on file `index` (named `name`) of torrent `hash`.
struct FileMenu {
    std::string plugin;
    std::string id;
    std::string hash;
    std::uint64_t index = 0;
    std::string name;
    friend bool operator==(const FileMenu&, const FileMenu&) = default;
};
// The form `id` was saved with these field values, in field order.
struct Form {
    std::string plugin;
    std::string id;
    std::vector<std::pair<std::string, std::string>> values;
    friend bool operator==(const Form&, const Form&) = default;
};
// The form `id` was cancelled.
struct FormCancelled {
    std::string plugin;
    std::string id;
    friend bool operator==(const FormCancelled&, const FormCancelled&) = default;
};
// The user asked the plugin to configure itself.
struct Configure {
    std::string plugin;
    friend bool operator==(const Configure&, const Configure&) = default;
};
// The plugin's window was opened.
struct Opened {
    std::string plugin;
    friend bool operator==(const Opened&, const Opened&) = default;
};
}  // namespace ui_event

using UiEvent = std::variant<ui_event::Row, ui_event::Group, ui_event::Button, ui_event::Menu, ui_event::FileMenu,
                             ui_event::Form, ui_event::FormCancelled, ui_event::Configure, ui_event::Opened>;

// The plugin the event is for.
[[nodiscard]] const std::string& event_plugin(const UiEvent& event) noexcept;

}  // namespace plugins
