// The fake plugin host: 68 installations of 60 names, gated by permission as the
// plugin API installs them; each records its call and answers from test data.
#include "fake_host.hpp"

#include <algorithm>
#include <regex>

namespace rhai_test {

namespace {

using rhai::Kind;
using rhai::NativeResult;
using rhai::Value;
using Args = std::span<const Value>;

constexpr Kind S = Kind::String;
constexpr Kind I = Kind::Int;
constexpr Kind B = Kind::Bool;
constexpr Kind A = Kind::Array;
constexpr Kind M = Kind::Map;
constexpr Kind Y = Kind::Any;

// "(?i)" in front switches case-insensitive matching on.
std::regex compile(std::string_view pattern) {
    auto flags = std::regex::ECMAScript;
    if (pattern.starts_with("(?i)")) {
        pattern.remove_prefix(4);
        flags |= std::regex::icase;
    }
    return std::regex(std::string(pattern), flags);
}

}  // namespace

Value element(const std::string& tag, rhai::Map attrs, const std::string& text, rhai::Array children) {
    rhai::Map m;
    m.insert_or_assign("tag", Value(tag));
    m.insert_or_assign("attrs", Value(std::move(attrs)));
    m.insert_or_assign("text", Value(text));
    m.insert_or_assign("children", Value(std::move(children)));
    return Value(std::move(m));
}

bool FakeHost::called(const std::string& call) const {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

std::vector<std::string> FakeHost::named(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
        if (c.starts_with(name + "(")) {
            out.push_back(c);
        }
    }
    return out;
}

void FakeHost::install(rhai::Engine& engine, const std::set<std::string>& granted) {
    auto has = [&](const char* p) { return granted.contains(p); };
    auto add = [&](const char* name, std::vector<Kind> kinds, std::function<Value(Args)> answer) {
        engine.register_fn(name, std::move(kinds), [this, name, answer](Args a) -> NativeResult {
            std::string call = std::string(name) + "(";
            for (std::size_t i = 0; i < a.size(); ++i) {
                call += (i == 0 ? "" : ", ") + a[i].to_debug();
            }
            calls.push_back(call + ")");
            return answer(a);
        });
    };
    auto none = [](Args) { return Value(); };
    auto yes = [](Args) { return Value(true); };
    auto empty_string = [](Args) { return Value(""); };
    auto empty_array = [](Args) { return Value(rhai::Array{}); };
    auto translate = [](Args a) {
        // The key, then its arguments: enough to see which text was asked for.
        std::string text(a[0].as_string());
        for (std::size_t i = 1; i < a.size(); ++i) {
            text += ":" + std::string(a[i].as_string());
        }
        return Value(text);
    };

    add("os", {}, [this](Args) { return Value(os_name); });
    add("t", {S}, translate);
    add("t", {S, S}, translate);
    add("t", {S, S, S}, translate);
    add("log", {S}, none);
    if (has("read")) {
        add("torrents", {}, [this](Args) { return Value(torrent_list); });
        add("torrent", {S}, [this](Args a) {
            const auto it = torrent_by_hash.find(std::string(a[0].as_string()));
            return it == torrent_by_hash.end() ? Value() : it->second;
        });
        add("exists", {S}, [this](Args a) { return Value(torrent_by_hash.contains(std::string(a[0].as_string()))); });
        add("files", {S}, empty_array);
        add("peers", {S}, empty_array);
        add("trackers", {S}, empty_array);
        add("share_limits", {S}, [](Args) { return Value(rhai::Map{{"ratio", Value()}, {"seed_minutes", Value()}}); });
        add("magnet_uri", {S}, empty_string);
        add("stream_url", {S, I}, [this](Args) { return Value(stream); });
        add("dht_nodes", {}, [](Args) { return Value(0); });
        add("listen_port", {}, [](Args) { return Value(0); });
        add("session_rates", {}, [this](Args) { return Value(rates); });
    }
    if (has("control")) {
        for (const char* name : {"pause", "resume", "recheck", "reannounce"}) {
            add(name, {S}, none);
        }
        add("queue_move", {S, S}, yes);
        add("set_file_priority", {S, I, I}, none);
        add("set_share_limits", {S, Y, Y}, none);
    }
    if (has("remove")) {
        add("remove", {S}, none);
        add("remove", {S, B}, none);
    }
    if (has("control") && has("network")) {
        add("add_tracker", {S, S, I}, yes);
        add("edit_tracker", {S, S, S}, yes);
        add("remove_tracker", {S, S}, none);
    }
    if (has("storage")) {
        add("move_storage", {S, S}, none);
        add("set_location", {S, S}, none);
    }
    if (has("labels")) {
        add("set_label", {S, I}, none);
        add("clear_label", {S}, none);
    }
    if (has("add")) {
        add("add_magnet", {S}, yes);
        add("add_magnet", {S, S}, yes);
        add("add_torrent_file", {S}, yes);
        add("add_torrent_file", {S, S}, yes);
    }
    if (has("execute")) {
        add("run", {S, A}, [this](Args a) { return Value(startable.contains(std::string(a[0].as_string()))); });
        add("run", {S}, [this](Args a) { return Value(startable.contains(std::string(a[0].as_string()))); });
        add("open", {S}, [this](Args) { return Value(open_result); });
    }
    if (has("notify")) {
        add("notify", {S, S}, none);
    }
    if (has("network")) {
        add("http_get", {S}, [this](Args a) {
            const auto it = http_replies.find(std::string(a[0].as_string()));
            if (it != http_replies.end()) {
                return it->second;
            }
            return Value(rhai::Map{
                {"ok", Value(false)}, {"status", Value(0)}, {"body", Value("")}, {"error", Value("unreachable")}});
        });
    }
    if (has("network") && has("add")) {
        add("add_torrent_url", {S}, [this](Args) { return Value(add_result); });
        add("add_torrent_url", {S, S}, [this](Args) { return Value(add_result); });
        add("add_torrent_url", {S, M}, [this](Args) { return Value(add_result); });
    }
    if (has("data")) {
        add("data_get", {S}, [this](Args a) {
            const auto it = data.find(std::string(a[0].as_string()));
            return it == data.end() ? Value() : Value(it->second);
        });
        add("data_set", {S, S}, [this](Args a) {
            if (data_full) {
                return Value(false);
            }
            data[std::string(a[0].as_string())] = std::string(a[1].as_string());
            return Value(true);
        });
        add("data_remove", {S}, [this](Args a) {
            data.erase(std::string(a[0].as_string()));
            return Value();
        });
        add("data_keys", {}, [this](Args) {
            rhai::Array keys;
            for (const auto& [k, v] : data) {
                keys.emplace_back(k);
            }
            return Value(std::move(keys));
        });
    }
    if (has("ui")) {
        for (const char* name : {"ui_window", "ui_status", "ui_input"}) {
            add(name, {S}, none);
        }
        for (const char* name : {"ui_buttons", "ui_rows", "ui_groups"}) {
            add(name, {A}, none);
        }
        add("ui_show", {}, none);
        add("ui_file_menu", {A}, none);
        add("ui_menu", {S, A}, none);
        add("ui_form", {S, S, A}, none);
        add("ui_form_close", {}, none);
        add("ui_configurable", {B}, none);
    }
    add("ui_icon", {S}, none);
    add("now", {}, [this](Args) { return Value(clock); });
    add("parse_json", {S}, none);
    add("regex_match", {S, S},
        [](Args a) { return Value(std::regex_search(std::string(a[1].as_string()), compile(a[0].as_string()))); });
    add("regex_find", {S, S}, [](Args a) {
        std::smatch m;
        const std::string text(a[1].as_string());
        return std::regex_search(text, m, compile(a[0].as_string())) ? Value(m.str(0)) : Value("");
    });
    add("regex_captures", {S, S}, [](Args a) {
        std::smatch m;
        const std::string text(a[1].as_string());
        rhai::Array groups;
        if (std::regex_search(text, m, compile(a[0].as_string()))) {
            for (const auto& g : m) {
                groups.emplace_back(g.matched ? g.str() : std::string());
            }
        }
        return Value(std::move(groups));
    });
    add("parse_xml", {S}, [this](Args a) {
        const auto it = xml_documents.find(std::string(a[0].as_string()));
        return it == xml_documents.end() ? Value() : it->second;
    });
}

}  // namespace rhai_test
