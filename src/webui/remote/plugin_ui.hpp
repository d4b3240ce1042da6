// The records of a plugin's surface as the web remote meets it: what the user
// did there (UiEvent, read from the body of POST /api/plugins/{name}/event) and
// the surface itself (UiSurface, written for GET /api/plugins/{name}).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "webui/server/json_read.hpp"

namespace webui {

namespace ui_event {
struct Row {
    std::string plugin, id;
};
struct Group {
    std::string plugin, id;
};
struct Button {
    std::string plugin, id, input;
};
struct Menu {
    std::string plugin, id;
};
struct FileMenu {
    std::string plugin, id, hash;
    std::int64_t index = 0;
    std::string name;
};
struct Form {
    std::string plugin, id;
    std::vector<std::pair<std::string, std::string>> values;
};
struct FormCancelled {
    std::string plugin, id;
};
struct Configure {
    std::string plugin;
};
struct Opened {
    std::string plugin;
};
}  // namespace ui_event

using UiEvent = std::variant<ui_event::Row, ui_event::Group, ui_event::Button, ui_event::Menu, ui_event::FileMenu,
                             ui_event::Form, ui_event::FormCancelled, ui_event::Configure, ui_event::Opened>;

// Reads an event from a JSON object: the member "kind" ("row", "group",
// "button", "menu", "filemenu", "form", "formcancel", "configure", "opened")
// picks the variant, the other members are its fields. `input`, `name` and
// `values` default to empty when absent; null is refused for every field. The
// route answers a failure with the error's message alone: the object it reads
// is no longer the text that was sent, so a place would mislead.
[[nodiscard]] json::ReadResult<UiEvent> read_ui_event(const json::Value& object);

struct UiRow {
    std::string id, title, subtitle;
    bool selected = false;
};

struct UiField {
    std::string id, label, kind, value;
    std::vector<std::string> options;
    std::string hint;
};

struct UiSurface {
    std::string title, status, placeholder;
    std::vector<std::pair<std::string, std::string>> buttons;  // (id, label)
    std::vector<UiRow> groups;
    std::vector<UiRow> rows;
    std::string form_id, form_title;
    std::vector<UiField> fields;
    bool configurable = false;
};

[[nodiscard]] std::string to_json(const UiRow& row);
[[nodiscard]] std::string to_json(const UiField& field);
// Appends the surface's ten members (each preceded by ",") to an object the
// caller has opened and will close, so that its own members may come first.
void append_members(std::string& object, const UiSurface& surface);

}  // namespace webui
