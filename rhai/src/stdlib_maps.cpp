// Standard library: object maps, whose keys stay in byte order.
#include <cmath>

#include "stdlib.hpp"
#include "utf8.hpp"

namespace rhai::detail {

using namespace lib;

namespace {

Value map_len(Interp&, Value** a) { return Value(static_cast<std::int64_t>(map_arg(a, 0).size())); }
Value map_is_empty(Interp&, Value** a) { return Value(map_arg(a, 0).empty()); }

Value map_get(Interp&, Value** a) {
    const Value* v = map_arg(a, 0).get(str_arg(a, 1));
    return v == nullptr ? Value() : flat(*v);
}

Value map_set(Interp& in, Value** a) {
    if (in.checks_data() && !map_arg(a, 0).contains(str_arg(a, 1))) {
        in.check_map_size(map_arg(a, 0).size() + 1);
    }
    const std::string key(str_arg(a, 1));
    Value v = *a[2];
    map_mut(*a[0]).insert_or_assign(key, std::move(v));
    return {};
}

Value map_clear(Interp&, Value** a) {
    *a[0] = make_map({});
    return {};
}

Value map_remove(Interp&, Value** a) {
    if (!map_arg(a, 0).contains(str_arg(a, 1))) {
        return {};
    }
    const std::string key(str_arg(a, 1));
    Map& m = map_mut(*a[0]);
    Value v = std::move(*m.get(key));
    m.erase(key);
    return flat(v);
}

Value map_mixin(Interp& in, Value** a) {
    const Map more = map_arg(a, 1);
    Map& m = map_mut(*a[0]);
    more.each([&](const std::string& k, const Value& v) { m.insert_or_assign(k, v); });
    if (in.checks_data()) {
        in.check_map_size(m.size());
    }
    return {};
}

Value map_fill_with(Interp& in, Value** a) {
    const Map more = map_arg(a, 1);
    Map& m = map_mut(*a[0]);
    more.each([&](const std::string& k, const Value& v) { m.emplace(k, v); });
    if (in.checks_data()) {
        in.check_map_size(m.size());
    }
    return {};
}

Value map_contains(Interp&, Value** a) { return Value(map_arg(a, 0).contains(str_arg(a, 1))); }

Value map_keys(Interp&, Value** a) {
    Array out;
    for (const auto& [k, v] : map_arg(a, 0)) {
        out.push_back(make_string(k));
    }
    return make_array(std::move(out));
}

Value map_values(Interp&, Value** a) {
    Array out;
    for (const auto& [k, v] : map_arg(a, 0)) {
        out.push_back(flat(v));
    }
    return make_array(std::move(out));
}

void json_string(std::string& out, std::string_view s) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const char32_t c = decode_utf8(s, i);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20) {
                static constexpr char hex[] = "0123456789abcdef";
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                append_utf8(out, c);
            }
        }
    }
    out += '"';
}

// The text written so far, or about to be, may pass neither the string limit
// nor the memory the run has left: a value holding many copies of one large
// part is refused as its text grows, never built whole.
void check_json_size(Interp& in, std::size_t bytes) {
    in.check_string_size(bytes);
    ensure_room(bytes);
}

void json_value(Interp& in, std::string& out, const Value& raw, int depth) {
    const Value& v = flat(raw);
    check_json_size(in, out.size());
    if (depth > 512) {
        in.raise(ErrorKind::Runtime, "Object map is nested too deeply for JSON");
    }
    switch (v.raw_type()) {
    case Type::Unit:
        out += "null";
        break;
    case Type::Bool:
        out += v.raw_bool() ? "true" : "false";
        break;
    case Type::Int:
        out += std::to_string(v.raw_int());
        break;
    case Type::Float:
        if (!std::isfinite(v.raw_float())) {
            out += "null";
        } else {
            out += format_float(v.raw_float());
        }
        break;
    case Type::Char:
        json_string(out, utf8_of(v.raw_char()));
        break;
    case Type::String:
        check_json_size(in, out.size() + str_view(v).size() + 2);
        json_string(out, str_view(v));
        break;
    case Type::Blob: {
        // A BLOB is its bytes.
        check_json_size(in, out.size() + blob_obj(v)->bytes.size() * 2);
        out += '[';
        bool first = true;
        for (const std::uint8_t b : blob_obj(v)->bytes) {
            out += first ? "" : ",";
            first = false;
            out += std::to_string(b);
        }
        out += ']';
        break;
    }
    case Type::FnPtr: {
        // A function pointer is the name of its function; one with curried
        // arguments is an array of the name and those arguments, as Rhai writes it.
        const FnObj* fn = fn_obj(v);
        if (fn->curried.empty()) {
            json_string(out, fn->name);
            break;
        }
        out += '[';
        json_string(out, fn->name);
        for (const Value& arg : fn->curried) {
            out += ',';
            json_value(in, out, flat(arg), depth + 1);
        }
        out += ']';
        break;
    }
    case Type::Array: {
        out += '[';
        bool first = true;
        for (const Value& item : arr_obj(v)->items) {
            out += first ? "" : ",";
            first = false;
            json_value(in, out, item, depth + 1);
        }
        out += ']';
        break;
    }
    case Type::Map: {
        out += '{';
        bool first = true;
        for (const auto& [k, item] : map_obj(v)->items) {
            out += first ? "" : ",";
            first = false;
            json_string(out, k);
            out += ':';
            json_value(in, out, item, depth + 1);
        }
        out += '}';
        break;
    }
    default:
        in.raise(ErrorKind::TypeMismatch,
                 "A value of type " + std::string(type_name_of(v.raw_type())) + " has no JSON form");
    }
}

// Calls a predicate for a property: with its name, and its value too when the
// function takes two parameters; `this` is bound to a copy of the value.
bool accepts(Interp& in, const Value& fn, int arity, const std::string& key, const Value& value) {
    Value args[2] = {make_string(key), flat(value)};
    Value self = flat(value);
    return truth(in, in.call_value(fn, args, arity == 2 ? 2 : 1, &self));
}

// The properties the predicate accepts, as a new map.
Value map_filter(Interp& in, Value** a) {
    const Value source = *a[0];
    const Value fn = *a[1];
    const int arity = in.callable_arity(fn);
    Map out;
    for (const auto& [k, v] : map_obj(source)->items) {
        if (accepts(in, fn, arity, k, v)) {
            out.insert_or_assign(k, v);
        }
    }
    return make_map(std::move(out));
}

// drain(fn) removes the properties the predicate accepts, retain(fn) those it
// refuses; both give what they removed. The map changes only when every call
// succeeded.
Value map_partition(Interp& in, Value** a, bool keep_accepted) {
    const Value source = *a[0];
    const Value fn = *a[1];
    const int arity = in.callable_arity(fn);
    Map kept;
    Map removed;
    for (const auto& [k, v] : map_obj(source)->items) {
        const bool accepted = accepts(in, fn, arity, k, v);
        (accepted == keep_accepted ? kept : removed).insert_or_assign(k, v);
    }
    *a[0] = make_map(std::move(kept));
    return make_map(std::move(removed));
}
Value map_drain(Interp& in, Value** a) { return map_partition(in, a, false); }
Value map_retain(Interp& in, Value** a) { return map_partition(in, a, true); }

Value map_to_json(Interp& in, Value** a) {
    std::string out;
    json_value(in, out, *a[0], 0);
    check_json_size(in, out.size());
    in.charge_bytes(out.size());
    return make_string(std::move(out));
}

}  // namespace

void register_maps(NativeTable& t) {
    def(t, "len", {MAP}, map_len);
    def(t, "is_empty", {MAP}, map_is_empty);
    def(t, "get", {MAP, STR}, map_get);
    def(t, "set", {MAP, STR, ANY}, map_set);
    def(t, "clear", {MAP}, map_clear);
    def(t, "remove", {MAP, STR}, map_remove);
    def(t, "mixin", {MAP, MAP}, map_mixin);
    def(t, "fill_with", {MAP, MAP}, map_fill_with);
    def(t, "contains", {MAP, STR}, map_contains);
    def(t, "keys", {MAP}, map_keys);
    def(t, "values", {MAP}, map_values);
    def(t, "to_json", {MAP}, map_to_json);
    def(t, "filter", {MAP, FNP}, map_filter, true);
    def(t, "drain", {MAP, FNP}, map_drain, true);
    def(t, "retain", {MAP, FNP}, map_retain, true);
}

}  // namespace rhai::detail
