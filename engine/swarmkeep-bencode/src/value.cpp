// Typed access to decoded values and their trace rendering.
#include "swarmkeep/bencode/value.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "detail/escape.hpp"
#include "swarmkeep/base/quote.hpp"
#include "swarmkeep/bencode/errc.hpp"

namespace swarmkeep_bencode {

namespace {

swarmkeep::base::Error wrong_type(Type expected, Type found) {
    return make_error(Errc::wrong_type, fmt::format("expected {}, found {}", type_name(expected), type_name(found)));
}

swarmkeep::base::Error for_key(std::string_view key, swarmkeep::base::Error error) {
    // Same code as the inner error, with the key in front, in one message.
    return make_error(errc_of(error), fmt::format("\"{}\": {}", detail::escape_bytes(as_bytes(key)), error.message()));
}

}  // namespace

std::string_view type_name(Type type) noexcept {
    switch (type) {
    case Type::integer:
        return "an integer";
    case Type::bytes:
        return "a byte string";
    case Type::list:
        return "a list";
    case Type::dict:
        return "a dictionary";
    }
    return "a value";
}

std::optional<std::int64_t> Value::if_integer() const noexcept {
    if (const auto* v = std::get_if<std::int64_t>(&m_data)) {
        return *v;
    }
    return std::nullopt;
}

std::optional<ByteView> Value::if_bytes() const noexcept {
    if (const auto* v = std::get_if<ByteView>(&m_data)) {
        return *v;
    }
    return std::nullopt;
}

std::optional<std::string_view> Value::if_string() const noexcept {
    if (const auto* v = std::get_if<ByteView>(&m_data)) {
        return as_text(*v);
    }
    return std::nullopt;
}

Result<std::int64_t> Value::to_integer() const {
    if (const auto v = if_integer()) {
        return *v;
    }
    return std::unexpected(wrong_type(Type::integer, type()));
}

Result<ByteView> Value::to_bytes() const {
    if (const auto v = if_bytes()) {
        return *v;
    }
    return std::unexpected(wrong_type(Type::bytes, type()));
}

Result<std::string_view> Value::to_string() const {
    if (const auto v = if_string()) {
        return *v;
    }
    return std::unexpected(wrong_type(Type::bytes, type()));
}

Result<const List*> Value::to_list() const {
    if (const List* v = if_list()) {
        return v;
    }
    return std::unexpected(wrong_type(Type::list, type()));
}

Result<const Dict*> Value::to_dict() const {
    if (const Dict* v = if_dict()) {
        return v;
    }
    return std::unexpected(wrong_type(Type::dict, type()));
}

const Value* Dict::find(ByteView key) const noexcept {
    const auto it = std::lower_bound(m_entries.begin(), m_entries.end(), key,
                                     [](const DictEntry& e, ByteView k) { return compare_bytes(e.key, k) < 0; });
    if (it == m_entries.end() || !equal_bytes(it->key, key)) {
        return nullptr;
    }
    return &it->value;
}

Result<const Value*> Dict::get(std::string_view key) const {
    if (const Value* v = find(key)) {
        return v;
    }
    return std::unexpected(
        make_error(Errc::missing_key, fmt::format("missing key \"{}\"", detail::escape_bytes(as_bytes(key)))));
}

namespace {

// Required lookup through one of Value's typed accessors.
template <class T, class F>
Result<T> required(const Dict& dict, std::string_view key, F&& convert) {
    auto v = dict.get(key);
    if (!v) {
        return std::unexpected(std::move(v.error()));
    }
    auto r = convert(**v);
    if (!r) {
        return std::unexpected(for_key(key, std::move(r.error())));
    }
    return *r;
}

template <class T, class F>
Result<std::optional<T>> optional(const Dict& dict, std::string_view key, F&& convert) {
    const Value* v = dict.find(key);
    if (v == nullptr) {
        return std::optional<T>{};
    }
    auto r = convert(*v);
    if (!r) {
        return std::unexpected(for_key(key, std::move(r.error())));
    }
    return std::optional<T>{*r};
}

}  // namespace

Result<std::int64_t> Dict::get_integer(std::string_view key) const {
    return required<std::int64_t>(*this, key, [](const Value& v) { return v.to_integer(); });
}

Result<ByteView> Dict::get_bytes(std::string_view key) const {
    return required<ByteView>(*this, key, [](const Value& v) { return v.to_bytes(); });
}

Result<std::string_view> Dict::get_string(std::string_view key) const {
    return required<std::string_view>(*this, key, [](const Value& v) { return v.to_string(); });
}

Result<const List*> Dict::get_list(std::string_view key) const {
    return required<const List*>(*this, key, [](const Value& v) { return v.to_list(); });
}

Result<const Dict*> Dict::get_dict(std::string_view key) const {
    return required<const Dict*>(*this, key, [](const Value& v) { return v.to_dict(); });
}

Result<std::optional<std::int64_t>> Dict::find_integer(std::string_view key) const {
    return optional<std::int64_t>(*this, key, [](const Value& v) { return v.to_integer(); });
}

Result<std::optional<ByteView>> Dict::find_bytes(std::string_view key) const {
    return optional<ByteView>(*this, key, [](const Value& v) { return v.to_bytes(); });
}

Result<std::optional<std::string_view>> Dict::find_string(std::string_view key) const {
    return optional<std::string_view>(*this, key, [](const Value& v) { return v.to_string(); });
}

Result<const List*> Dict::find_list(std::string_view key) const {
    auto r = optional<const List*>(*this, key, [](const Value& v) { return v.to_list(); });
    if (!r) {
        return std::unexpected(std::move(r.error()));
    }
    return r->value_or(nullptr);
}

Result<const Dict*> Dict::find_dict(std::string_view key) const {
    auto r = optional<const Dict*>(*this, key, [](const Value& v) { return v.to_dict(); });
    if (!r) {
        return std::unexpected(std::move(r.error()));
    }
    return r->value_or(nullptr);
}

namespace {

bool printable_utf8(ByteView bytes) {
    for (const std::byte b : bytes) {
        const auto c = static_cast<unsigned char>(b);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
            return false;
        }
    }
    return detail::is_valid_utf8(bytes);
}

void render_bytes(std::string& out, ByteView bytes) {
    constexpr std::size_t shown = 120;
    if (!printable_utf8(bytes)) {
        out += fmt::format("<{} bytes>", bytes.size());
        return;
    }
    out += swarmkeep::base::debug_quoted(as_text(bytes.first(std::min(bytes.size(), shown))));
    if (bytes.size() > shown) {
        out += fmt::format("... ({} bytes)", bytes.size());
    }
}

void render(std::string& out, const Value& value, std::size_t indent) {
    const std::string pad(indent * 2 + 2, ' ');
    const std::string close_pad(indent * 2, ' ');
    switch (value.type()) {
    case Type::integer:
        out += fmt::format("{}", *value.if_integer());
        return;
    case Type::bytes:
        render_bytes(out, *value.if_bytes());
        return;
    case Type::list: {
        const List& list = *value.if_list();
        if (list.empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        for (const Value& item : list) {
            out += pad;
            render(out, item, indent + 1);
            out += ",\n";
        }
        out += close_pad + "]";
        return;
    }
    case Type::dict: {
        const Dict& dict = *value.if_dict();
        if (dict.empty()) {
            out += "{}";
            return;
        }
        out += "{\n";
        for (const DictEntry& entry : dict) {
            out += pad;
            render_bytes(out, entry.key);
            out += ": ";
            render(out, entry.value, indent + 1);
            out += ",\n";
        }
        out += close_pad + "}";
        return;
    }
    }
}

}  // namespace

std::string debug_string(const Value& value) {
    std::string out;
    render(out, value, 0);
    return out;
}

}  // namespace swarmkeep_bencode
