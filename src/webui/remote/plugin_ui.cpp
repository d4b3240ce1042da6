// Plugin surface records.
#include "webui/remote/plugin_ui.hpp"

#include <array>
#include <functional>

#include "swarmkeep/base/quote.hpp"
#include "webui/server/json_write.hpp"

namespace webui {

using json::FieldResult;
using json::ReadError;
using json::Value;

namespace {

constexpr std::array<std::string_view, 9> k_kinds = {"row",  "group",      "button",    "menu",  "filemenu",
                                                     "form", "formcancel", "configure", "opened"};

// The event's fields by name, each read into its place; `required` in field order.
struct Fields {
    std::vector<std::pair<std::string_view, std::function<FieldResult(const Value&)>>> readers;
    std::vector<std::string_view> required;
};

FieldResult read_values(const Value& v, std::vector<std::pair<std::string, std::string>>& out) {
    if (v.kind != Value::Kind::array) {
        return json::invalid_type(v, "a sequence");
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const Value& item : v.items) {
        if (item.kind != Value::Kind::array) {
            return json::invalid_type(item, "a tuple of size 2");
        }
        if (item.items.size() != 2) {
            return ReadError{"invalid length " + std::to_string(item.items.size()) + ", expected a tuple of size 2",
                             item.end};
        }
        std::pair<std::string, std::string> pair;
        if (auto e = json::read(item.items[0], pair.first)) {
            return e;
        }
        if (auto e = json::read(item.items[1], pair.second)) {
            return e;
        }
        pairs.push_back(std::move(pair));
    }
    out = std::move(pairs);
    return std::nullopt;
}

template <class T>
std::function<FieldResult(const Value&)> into(T& out) {
    return [&out](const Value& v) { return json::read(v, out); };
}

// Reads the object's members into the fields; the first error in document
// order wins, then the first required field that did not appear.
FieldResult read_fields(const Value& object, const Fields& fields) {
    std::vector<bool> seen(fields.readers.size(), false);
    for (const json::Member& member : object.members) {
        for (std::size_t n = 0; n < fields.readers.size(); ++n) {
            if (fields.readers[n].first != member.name) {
                continue;
            }
            if (seen[n]) {
                return ReadError{"duplicate field `" + member.name + "`", member.key_end};
            }
            seen[n] = true;
            if (auto e = fields.readers[n].second(member.value)) {
                return e;
            }
        }
    }
    for (const std::string_view name : fields.required) {
        for (std::size_t n = 0; n < fields.readers.size(); ++n) {
            if (fields.readers[n].first == name && !seen[n]) {
                return ReadError{"missing field `" + std::string(name) + "`", object.end};
            }
        }
    }
    return std::nullopt;
}

template <class Event>
json::ReadResult<UiEvent> read_event(const Value& object, Event& event, const Fields& fields) {
    if (auto e = read_fields(object, fields)) {
        return std::unexpected(std::move(*e));
    }
    return UiEvent(std::move(event));
}

}  // namespace

json::ReadResult<UiEvent> read_ui_event(const Value& object) {
    if (object.kind != Value::Kind::object) {
        return std::unexpected(json::invalid_type(object, "internally tagged enum UiEvent"));
    }
    const Value* kind = object.find("kind");
    if (kind == nullptr) {
        return std::unexpected(ReadError{"missing field `kind`", object.end});
    }
    std::size_t variant = 0;
    if (kind->kind != Value::Kind::string) {
        return std::unexpected(json::invalid_type(*kind, "variant identifier"));
    }
    if (auto e = json::read_variant(*kind, k_kinds, "variant identifier", variant)) {
        return std::unexpected(std::move(*e));
    }
    const auto id_event = [&](auto e) {
        return read_event(object, e, Fields{{{"plugin", into(e.plugin)}, {"id", into(e.id)}}, {"plugin", "id"}});
    };
    switch (variant) {
    case 0:
        return id_event(ui_event::Row{});
    case 1:
        return id_event(ui_event::Group{});
    case 2: {
        ui_event::Button e;
        return read_event(
            object, e,
            Fields{{{"plugin", into(e.plugin)}, {"id", into(e.id)}, {"input", into(e.input)}}, {"plugin", "id"}});
    }
    case 3:
        return id_event(ui_event::Menu{});
    case 4: {
        ui_event::FileMenu e;
        return read_event(object, e,
                          Fields{{{"plugin", into(e.plugin)},
                                  {"id", into(e.id)},
                                  {"hash", into(e.hash)},
                                  {"index", into(e.index)},
                                  {"name", into(e.name)}},
                                 {"plugin", "id", "hash", "index"}});
    }
    case 5: {
        ui_event::Form e;
        return read_event(object, e,
                          Fields{{{"plugin", into(e.plugin)},
                                  {"id", into(e.id)},
                                  {"values", [&e](const Value& v) { return read_values(v, e.values); }}},
                                 {"plugin", "id"}});
    }
    case 6:
        return id_event(ui_event::FormCancelled{});
    case 7: {
        ui_event::Configure e;
        return read_event(object, e, Fields{{{"plugin", into(e.plugin)}}, {"plugin"}});
    }
    default: {
        ui_event::Opened e;
        return read_event(object, e, Fields{{{"plugin", into(e.plugin)}}, {"plugin"}});
    }
    }
}

std::string to_json(const UiRow& row) {
    return json::Object()
        .string("id", row.id)
        .string("title", row.title)
        .string("subtitle", row.subtitle)
        .boolean("selected", row.selected)
        .text();
}

std::string to_json(const UiField& field) {
    return json::Object()
        .string("id", field.id)
        .string("label", field.label)
        .string("kind", field.kind)
        .string("value", field.value)
        .raw("options", json::string_array(field.options))
        .string("hint", field.hint)
        .text();
}

void append_members(std::string& out, const UiSurface& s) {
    const auto member = [&](std::string_view name, const std::string& json) {
        out += ',';
        out += swarmkeep::base::json_quoted(name);
        out += ':';
        out += json;
    };
    std::vector<std::string> buttons;
    for (const auto& [id, label] : s.buttons) {
        buttons.push_back(json::string_array({id, label}));
    }
    std::vector<std::string> groups;
    for (const auto& row : s.groups) {
        groups.push_back(to_json(row));
    }
    std::vector<std::string> rows;
    for (const auto& row : s.rows) {
        rows.push_back(to_json(row));
    }
    std::vector<std::string> fields;
    for (const auto& field : s.fields) {
        fields.push_back(to_json(field));
    }
    member("title", swarmkeep::base::json_quoted(s.title));
    member("status", swarmkeep::base::json_quoted(s.status));
    member("placeholder", swarmkeep::base::json_quoted(s.placeholder));
    member("buttons", json::array(buttons));
    member("groups", json::array(groups));
    member("rows", json::array(rows));
    member("form_id", swarmkeep::base::json_quoted(s.form_id));
    member("form_title", swarmkeep::base::json_quoted(s.form_title));
    member("fields", json::array(fields));
    member("configurable", s.configurable ? "true" : "false");
}

}  // namespace webui
