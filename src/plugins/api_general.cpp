// The functions every plugin has (os, t, log, now, parse_json, ui_icon and the
// text tools) and the private data store of the data permission.
#include <boost/json/basic_parser_impl.hpp>

#include <chrono>
#include <cmath>
#include <optional>

#include "core/database.hpp"
#include "core/detail/database_text.hpp"
#include "core/records.hpp"
#include "plugins/detail/api_families.hpp"
#include "plugins/log_text.hpp"
#include "plugins/ui_registry.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/base/quote.hpp"

namespace plugins::api {

namespace {

using detail::Args;
using rhai::Kind;
using rhai::Value;

// Builds script values from the parser's events.
class ValueBuilder {
public:
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    using ec_t = boost::system::error_code;
    using sv = boost::json::string_view;

    // Arrays and objects of more entries than these stop the parse (0: no bound).
    ValueBuilder(std::size_t max_array, std::size_t max_map)
        : m_max_array(max_array == 0 ? SIZE_MAX : max_array), m_max_map(max_map == 0 ? SIZE_MAX : max_map) {}

    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_array_begin(ec_t&) {
        m_stack.push_back({Value(rhai::Array{}), {}});
        return true;
    }
    bool on_array_end(std::size_t, ec_t& ec) { return finish(ec); }
    bool on_object_begin(ec_t&) {
        m_stack.push_back({Value(rhai::Map{}), {}});
        return true;
    }
    bool on_object_end(std::size_t, ec_t& ec) { return finish(ec); }
    bool on_string_part(sv s, std::size_t, ec_t&) {
        m_text.append(s.data(), s.size());
        return true;
    }
    bool on_string(sv s, std::size_t, ec_t& ec) {
        m_text.append(s.data(), s.size());
        Value v(m_text);
        m_text.clear();
        return put(std::move(v), ec);
    }
    bool on_key_part(sv s, std::size_t, ec_t&) {
        m_key.append(s.data(), s.size());
        return true;
    }
    bool on_key(sv s, std::size_t, ec_t&) {
        m_key.append(s.data(), s.size());
        m_stack.back().key = std::move(m_key);
        m_key.clear();
        return true;
    }
    bool on_number_part(sv, ec_t&) { return true; }
    bool on_int64(std::int64_t i, sv text, ec_t& ec) {
        // A written -0 is the float -0.0.
        if (i == 0 && text.size() > 0 && text.front() == '-') {
            return put(Value(-0.0), ec);
        }
        return put(Value(i), ec);
    }
    bool on_uint64(std::uint64_t u, sv, ec_t& ec) { return put(Value(static_cast<double>(u)), ec); }
    bool on_double(double d, sv, ec_t& ec) {
        if (!std::isfinite(d)) {
            ec = boost::json::error::exponent_overflow;
            return false;
        }
        return put(Value(d), ec);
    }
    bool on_bool(bool b, ec_t& ec) { return put(Value(b), ec); }
    bool on_null(ec_t& ec) { return put(Value(), ec); }
    bool on_comment_part(sv, ec_t&) { return true; }
    bool on_comment(sv, ec_t&) { return true; }

    std::optional<Value> result;
    // A container that passed its bound, as far as it was built: the answer,
    // which the engine's size check refuses, rather than the whole document.
    std::optional<Value> too_large;

private:
    struct Open {
        Value container;
        std::string key;
    };
    bool put(Value v, ec_t& ec) {
        if (m_stack.empty()) {
            result = std::move(v);
            return true;
        }
        Open& top = m_stack.back();
        std::size_t size = 0;
        std::size_t bound = 0;
        if (top.container.is_array()) {
            auto& items = top.container.array_mut();
            items.push_back(std::move(v));
            size = items.size();
            bound = m_max_array;
        } else {
            auto& items = top.container.map_mut();
            items.insert_or_assign(top.key, std::move(v));
            size = items.size();
            bound = m_max_map;
        }
        if (size > bound) {
            too_large = std::move(top.container);
            ec = boost::json::error::exception;
            return false;
        }
        return true;
    }
    bool finish(ec_t& ec) {
        Value done = std::move(m_stack.back().container);
        m_stack.pop_back();
        return put(std::move(done), ec);
    }

    std::size_t m_max_array;
    std::size_t m_max_map;

    std::vector<Open> m_stack;
    std::string m_text;
    std::string m_key;
};

// The text with every `from` replaced by `to`, left to right, what was put in
// not looked at again. The result's size is worked out first: one past the
// run's string or memory limit is refused before it is built, and the text is
// built in one pass (replacing in place moves the rest of it for every match).
std::string fill(std::string text, std::string_view from, std::string_view to) {
    rhai::native::charge_work(text.size());
    std::size_t count = 0;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + from.size())) {
        ++count;
    }
    if (count == 0) {
        return text;
    }
    const std::size_t size = text.size() - count * from.size() + count * to.size();
    rhai::native::reserve_string(size);
    rhai::native::charge_work(size);
    std::string out;
    out.reserve(size);
    std::size_t done = 0;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, done)) {
        out.append(text, done, at - done);
        out.append(to);
        done = at + from.size();
    }
    out.append(text, done);
    return out;
}

std::int64_t unix_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : seconds;
}

// --- The data store: one persistent object per plugin holding a JSON object of texts.

constexpr std::size_t k_store_limit = 65536;

rhai::Map load_store(const core::Configuration& config, const std::string& row) {
    auto stored = core::database::get_persistent_object(config.database(), row);
    if (!stored || !*stored) {
        return {};
    }
    Value parsed = parse_json(**stored);
    if (!parsed.is_map()) {
        return {};
    }
    bool all_strings = true;
    parsed.as_map().each([&](const std::string&, const Value& v) { all_strings = all_strings && v.is_string(); });
    return all_strings ? parsed.as_map() : rhai::Map{};
}

std::string store_text(const rhai::Map& store) {
    std::string out = "{";
    for (const auto& [key, value] : store) {
        if (out.size() > 1) {
            out += ',';
        }
        out += swarmkeep::base::json_quoted(key);
        out += ':';
        out += swarmkeep::base::json_quoted(value.as_string());
    }
    out += '}';
    return out;
}

// True when the row was written; a failure is logged.
bool write_store(const core::Configuration& config, const std::string& row, const std::string& text) {
    const auto written = core::database::put_persistent_object(config.database(), row, text);
    core::log_write_failure("persistent_object", row, written);
    return written.has_value();
}

}  // namespace

namespace detail {

void install_general(rhai::Engine& engine, const core::Configuration& config, strings::Table table,
                     const std::string& plugin) {
    add(engine, "os", {}, [](Args) { return Value("linux"); });
    add(engine, "t", {Kind::String},
        [config, table](Args a) { return Value(strings::lookup(*table, config, a[0].as_string())); });
    add(engine, "t", {Kind::String, Kind::String}, [config, table](Args a) {
        return Value(fill(strings::lookup(*table, config, a[0].as_string()), "{0}", a[1].as_string()));
    });
    // Every "{0}" first, then every "{1}" of that (also one that the first brought in).
    add(engine, "t", {Kind::String, Kind::String, Kind::String}, [config, table](Args a) {
        return Value(fill(fill(strings::lookup(*table, config, a[0].as_string()), "{0}", a[1].as_string()), "{1}",
                          a[2].as_string()));
    });
    // Escaped and named, so that no plugin writes a line that looks like another's
    // or the host's.
    add(engine, "log", {Kind::String}, [plugin](Args a) {
        swarmkeep::log::info(script_log_target, "{}", script_log_line(plugin, a[0].as_string()));
        return Value();
    });
}

void install_data(rhai::Engine& engine, const core::Configuration& config, const std::string& plugin) {
    const std::string row = "plugins.data." + plugin;
    add(engine, "data_get", {Kind::String}, [config, row](Args a) {
        const auto store = load_store(config, row);
        const Value* v = store.get(a[0].as_string());
        return v != nullptr ? *v : Value();
    });
    add(engine, "data_set", {Kind::String, Kind::String}, [config, row](Args a) {
        auto store = load_store(config, row);
        store.insert_or_assign(a[0].as_string(), Value(a[1].as_string()));
        const std::string text = store_text(store);
        if (text.size() > k_store_limit) {
            return Value(false);
        }
        return Value(write_store(config, row, text));
    });
    add(engine, "data_remove", {Kind::String}, [config, row](Args a) {
        auto store = load_store(config, row);
        store.erase(a[0].as_string());
        (void)write_store(config, row, store_text(store));
        return Value();
    });
    add(engine, "data_keys", {}, [config, row](Args) {
        rhai::Array keys;
        for (const auto& [key, value] : load_store(config, row)) {
            keys.emplace_back(key);
        }
        return Value(std::move(keys));
    });
}

void install_always(rhai::Engine& engine, const std::string& plugin) {
    add(engine, "ui_icon", {Kind::String}, [plugin](Args a) {
        ui_set_icon(plugin, a[0].as_string());
        return Value();
    });
    add(engine, "now", {}, [](Args) { return Value(unix_seconds()); });
    const rhai::Limits& limits = engine.limits();
    add(engine, "parse_json", {Kind::String},
        [max_array = limits.max_array_size, max_map = limits.max_map_size](Args a) {
            return parse_json(a[0].as_string(), max_array, max_map);
        });
    install_text_tools(engine);
}

}  // namespace detail

Value parse_json(std::string_view text, std::size_t max_array, std::size_t max_map) {
    boost::json::parse_options options;
    // 127 arrays and objects nested in one another parse; 128 do not.
    options.max_depth = 127;
    boost::json::basic_parser<ValueBuilder> parser(options, max_array, max_map);
    boost::system::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (parser.handler().too_large) {
        return std::move(*parser.handler().too_large);
    }
    if (ec || used != text.size() || !parser.handler().result) {
        return Value();
    }
    return std::move(*parser.handler().result);
}

}  // namespace plugins::api
