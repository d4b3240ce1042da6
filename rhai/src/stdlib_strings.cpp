// Standard library: strings (counted in characters) and characters. Methods that
// change a string (trim, pad, replace, ...) change the receiver in place.
#include <algorithm>

#include "stdlib.hpp"
#include "utf8.hpp"

namespace rhai::detail {

using namespace lib;

namespace {

void def_prop(NativeTable& t, const std::string& name, std::vector<ParamKind> params, BuiltinFn fn) {
    def(t, name, params, fn);
    def(t, "get$" + name, std::move(params), fn);
}

// The text of a string or character argument.
std::string text_of(const Value& v) {
    return v.raw_type() == Type::Char ? utf8_of(v.raw_char()) : std::string(str_view(v));
}

std::int64_t count_of(const Value& v) { return char_count(v); }

// Byte offsets of character positions [b, e).
std::string_view slice(std::string_view s, std::int64_t b, std::int64_t e) {
    const std::size_t from = byte_offset(s, static_cast<std::size_t>(b));
    const std::size_t to = from + byte_offset(s.substr(from), static_cast<std::size_t>(e - b));
    return s.substr(from, to - from);
}

Value str_len(Interp&, Value** a) { return Value(count_of(*a[0])); }
Value str_bytes(Interp&, Value** a) { return Value(static_cast<std::int64_t>(str_arg(a, 0).size())); }
Value str_is_empty(Interp&, Value** a) { return Value(str_arg(a, 0).empty()); }

Value str_to_chars(Interp&, Value** a) {
    Array out;
    const std::string_view s = str_arg(a, 0);
    std::size_t i = 0;
    while (i < s.size()) {
        out.push_back(Value::from_char(decode_utf8(s, i)));
    }
    return make_array(std::move(out));
}

Value str_get(Interp&, Value** a) {
    const std::int64_t count = count_of(*a[0]);
    std::int64_t pos = int_arg(a, 1);
    if (pos < 0) {
        pos += count;
    }
    if (pos < 0 || pos >= count) {
        return {};
    }
    const std::string_view s = str_arg(a, 0);
    std::size_t off = byte_offset(s, static_cast<std::size_t>(pos));
    return Value::from_char(decode_utf8(s, off));
}

Value str_set(Interp&, Value** a) {
    const std::int64_t count = count_of(*a[0]);
    std::int64_t pos = int_arg(a, 1);
    if (pos < 0) {
        pos += count;
    }
    if (pos < 0 || pos >= count) {
        return {};
    }
    const std::string_view s = str_arg(a, 0);
    const std::size_t off = byte_offset(s, static_cast<std::size_t>(pos));
    std::size_t end = off;
    (void)decode_utf8(s, end);
    std::string next(s.substr(0, off));
    append_utf8(next, char_arg(a, 2));
    next += s.substr(end);
    *a[0] = make_string(std::move(next));
    return {};
}

Value str_pad(Interp& in, Value** a) {
    const std::int64_t target = int_arg(a, 1);
    const std::string pad = text_of(*a[2]);
    const std::int64_t count = count_of(*a[0]);
    if (target <= count || pad.empty()) {
        return {};
    }
    const std::int64_t pad_chars = static_cast<std::int64_t>(count_chars(pad));
    const std::int64_t times = (target - count + pad_chars - 1) / pad_chars;
    const auto grow = static_cast<std::size_t>(times) * pad.size();
    if (in.checks_data()) {
        in.check_string_size(str_arg(a, 0).size() + grow);
    }
    // What it writes counts, as a join's would.
    in.charge_bytes(grow);
    std::string& s = string_mut(*a[0]);
    reserve_more(str_obj(*a[0]), grow);
    for (std::int64_t k = 0; k < times; ++k) {
        s += pad;
    }
    return {};
}

Value str_append(Interp& in, Value** a) {
    const std::string add = a[1]->raw_type() == Type::String ? std::string(str_arg(a, 1)) : a[1]->to_string();
    if (in.checks_data()) {
        in.check_string_size(str_arg(a, 0).size() + add.size());
    }
    std::string& s = string_mut(*a[0]);
    reserve_more(str_obj(*a[0]), add.size());
    s += add;
    return {};
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    if (from.empty()) {
        // Rust inserts the replacement between every character and at both ends.
        std::string out(to);
        std::size_t i = 0;
        while (i < s.size()) {
            const std::size_t start = i;
            (void)decode_utf8(s, i);
            out += s.substr(start, i - start);
            out += to;
        }
        return out;
    }
    std::string out;
    std::size_t i = 0;
    while (true) {
        const std::size_t k = s.find(from, i);
        if (k == std::string_view::npos) {
            out += s.substr(i);
            return out;
        }
        out += s.substr(i, k - i);
        out += to;
        i = k + from.size();
    }
}

Value str_remove(Interp&, Value** a) {
    const std::string what = text_of(*a[1]);
    if (!what.empty()) {
        *a[0] = make_string(replace_all(str_arg(a, 0), what, ""));
    }
    return {};
}

// The size replace_all gives (SIZE_MAX past it), found before building it.
std::size_t replaced_size(std::string_view s, std::string_view from, std::string_view to) {
    std::size_t matches = 0;
    if (from.empty()) {
        matches = static_cast<std::size_t>(count_chars(s)) + 1;
    } else {
        for (std::size_t k = s.find(from); k != std::string_view::npos; k = s.find(from, k + from.size())) {
            ++matches;
        }
    }
    const std::size_t kept = s.size() - matches * from.size();
    if (to.size() != 0 && matches > (SIZE_MAX - kept) / to.size()) {
        return SIZE_MAX;
    }
    return kept + matches * to.size();
}

Value str_replace(Interp& in, Value** a) {
    const std::string from = text_of(*a[1]);
    const std::string to = text_of(*a[2]);
    // A replacement may multiply the text: its size is held to the limits before
    // it is built.
    const std::size_t size = replaced_size(str_arg(a, 0), from, to);
    if (in.checks_data()) {
        in.check_string_size(size);
    }
    ensure_room(size);
    std::string next = replace_all(str_arg(a, 0), from, to);
    if (in.checks_data()) {
        in.check_string_size(next.size());
    }
    *a[0] = make_string(std::move(next));
    return {};
}

Value str_pop(Interp&, Value** a) {
    const std::string_view s = str_arg(a, 0);
    if (s.empty()) {
        return {};
    }
    std::size_t k = s.size() - 1;
    while (k > 0 && is_continuation(static_cast<unsigned char>(s[k]))) {
        --k;
    }
    std::size_t i = k;
    const char32_t c = decode_utf8(s, i);
    string_mut(*a[0]).resize(k);
    return Value::from_char(c);
}

Value str_pop_n(Interp&, Value** a) {
    const std::int64_t n = int_arg(a, 1);
    if (n <= 0) {
        return make_string("");
    }
    const std::int64_t count = count_of(*a[0]);
    const std::int64_t keep = n >= count ? 0 : count - n;
    const std::string_view s = str_arg(a, 0);
    const std::size_t off = byte_offset(s, static_cast<std::size_t>(keep));
    std::string tail(s.substr(off));
    string_mut(*a[0]).resize(off);
    return make_string(std::move(tail));
}

Value str_clear(Interp&, Value** a) {
    *a[0] = make_string("");
    return {};
}

Value str_truncate(Interp&, Value** a) {
    const std::int64_t n = std::max<std::int64_t>(int_arg(a, 1), 0);
    const std::string_view s = str_arg(a, 0);
    const std::size_t off = byte_offset(s, static_cast<std::size_t>(n));
    if (off < s.size()) {
        string_mut(*a[0]).resize(off);
    }
    return {};
}

Value str_to_upper(Interp&, Value** a) { return make_string(to_upper(str_arg(a, 0))); }
Value str_to_lower(Interp&, Value** a) { return make_string(to_lower(str_arg(a, 0))); }
Value str_make_upper(Interp&, Value** a) {
    *a[0] = make_string(to_upper(str_arg(a, 0)));
    return {};
}
Value str_make_lower(Interp&, Value** a) {
    *a[0] = make_string(to_lower(str_arg(a, 0)));
    return {};
}
Value chr_to_upper(Interp&, Value** a) { return Value::from_char(char_upper(char_arg(a, 0))); }
Value chr_to_lower(Interp&, Value** a) { return Value::from_char(char_lower(char_arg(a, 0))); }
Value chr_make_upper(Interp&, Value** a) {
    *a[0] = Value::from_char(char_upper(char_arg(a, 0)));
    return {};
}
Value chr_make_lower(Interp&, Value** a) {
    *a[0] = Value::from_char(char_lower(char_arg(a, 0)));
    return {};
}
Value chr_to_int(Interp&, Value** a) { return Value(static_cast<std::int64_t>(char_arg(a, 0))); }

std::string_view trim_view(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        std::size_t i = b;
        if (!is_space(decode_utf8(s, i))) {
            break;
        }
        b = i;
    }
    std::size_t e = s.size();
    while (e > b) {
        std::size_t k = e - 1;
        while (k > b && is_continuation(static_cast<unsigned char>(s[k]))) {
            --k;
        }
        std::size_t i = k;
        if (!is_space(decode_utf8(s, i))) {
            break;
        }
        e = k;
    }
    return s.substr(b, e - b);
}

Value str_trim(Interp&, Value** a) {
    const std::string_view s = str_arg(a, 0);
    const std::string_view t = trim_view(s);
    if (t.size() != s.size()) {
        *a[0] = make_string(std::string(t));
    }
    return {};
}

Value str_contains(Interp&, Value** a) { return Value(str_arg(a, 0).find(text_of(*a[1])) != std::string_view::npos); }
Value str_starts_with(Interp&, Value** a) { return Value(str_arg(a, 0).starts_with(text_of(*a[1]))); }
Value str_ends_with(Interp&, Value** a) { return Value(str_arg(a, 0).ends_with(text_of(*a[1]))); }

Value index_of_from(const Value& s_val, const std::string& what, std::int64_t start) {
    const std::string_view s = str_view(s_val);
    const std::int64_t count = count_of(s_val);
    if (start < 0) {
        start = start < -count ? 0 : start + count;
    }
    if (start >= count && !(what.empty() && start == count)) {
        return Value(std::int64_t{-1});
    }
    const std::size_t from = byte_offset(s, static_cast<std::size_t>(start));
    const std::size_t k = s.find(what, from);
    if (k == std::string_view::npos) {
        return Value(std::int64_t{-1});
    }
    return Value(static_cast<std::int64_t>(count_chars(s.substr(0, k))));
}
Value str_index_of(Interp&, Value** a) { return index_of_from(*a[0], text_of(*a[1]), 0); }
Value str_index_of_from(Interp&, Value** a) { return index_of_from(*a[0], text_of(*a[1]), int_arg(a, 2)); }

Value sub_string_span(const Value& s, Span sp) {
    return make_string(std::string(slice(str_view(s), sp.begin, sp.end)));
}
Value str_sub_string(Interp&, Value** a) {
    const std::int64_t count = count_of(*a[0]);
    return sub_string_span(*a[0], span_of(int_arg(a, 1), count, count));
}
Value str_sub_string_len(Interp&, Value** a) {
    return sub_string_span(*a[0], span_of(int_arg(a, 1), int_arg(a, 2), count_of(*a[0])));
}
Value str_sub_string_range(Interp&, Value** a) {
    return sub_string_span(*a[0], span_of_range(*range_obj(*a[1]), count_of(*a[0])));
}
Value str_crop(Interp&, Value** a) {
    const std::int64_t count = count_of(*a[0]);
    *a[0] = sub_string_span(*a[0], span_of(int_arg(a, 1), count, count));
    return {};
}
Value str_crop_len(Interp&, Value** a) {
    *a[0] = sub_string_span(*a[0], span_of(int_arg(a, 1), int_arg(a, 2), count_of(*a[0])));
    return {};
}
Value str_crop_range(Interp&, Value** a) {
    *a[0] = sub_string_span(*a[0], span_of_range(*range_obj(*a[1]), count_of(*a[0])));
    return {};
}

Value str_split_ws(Interp&, Value** a) {
    Array out;
    const std::string_view s = str_arg(a, 0);
    std::size_t i = 0;
    std::size_t word = std::string_view::npos;
    while (i < s.size()) {
        const std::size_t at = i;
        const bool space = is_space(decode_utf8(s, i));
        if (space && word != std::string_view::npos) {
            out.push_back(make_string(std::string(s.substr(word, at - word))));
            word = std::string_view::npos;
        } else if (!space && word == std::string_view::npos) {
            word = at;
        }
    }
    if (word != std::string_view::npos) {
        out.push_back(make_string(std::string(s.substr(word))));
    }
    return make_array(std::move(out));
}

Value str_split_at(Interp&, Value** a) {
    const std::int64_t count = count_of(*a[0]);
    const std::int64_t pos = start_of(int_arg(a, 1), count);
    const std::string_view s = str_arg(a, 0);
    const std::size_t off = byte_offset(s, static_cast<std::size_t>(pos));
    Array out;
    out.push_back(make_string(std::string(s.substr(0, off))));
    out.push_back(make_string(std::string(s.substr(off))));
    return make_array(std::move(out));
}

// Rust's split / splitn (max segments), or rsplit / rsplitn when reversed.
Array split_by(std::string_view s, const std::string& delim, std::int64_t max, bool reverse) {
    Array out;
    if (max < 1) {
        max = 1;
    }
    if (delim.empty()) {
        // Rust splits an empty delimiter around every character.
        std::vector<std::string> parts{""};
        std::size_t i = 0;
        while (i < s.size()) {
            const std::size_t start = i;
            (void)decode_utf8(s, i);
            parts.emplace_back(s.substr(start, i - start));
        }
        parts.emplace_back("");
        if (reverse) {
            std::reverse(parts.begin(), parts.end());
        }
        for (auto& p : parts) {
            out.push_back(make_string(std::move(p)));
        }
        return out;
    }
    if (!reverse) {
        std::size_t i = 0;
        while (static_cast<std::int64_t>(out.size()) + 1 < max) {
            const std::size_t k = s.find(delim, i);
            if (k == std::string_view::npos) {
                break;
            }
            out.push_back(make_string(std::string(s.substr(i, k - i))));
            i = k + delim.size();
        }
        out.push_back(make_string(std::string(s.substr(i))));
        return out;
    }
    std::size_t end = s.size();
    while (static_cast<std::int64_t>(out.size()) + 1 < max) {
        if (end < delim.size()) {
            break;
        }
        const std::size_t k = s.rfind(delim, end - delim.size());
        if (k == std::string_view::npos) {
            break;
        }
        out.push_back(make_string(std::string(s.substr(k + delim.size(), end - k - delim.size()))));
        end = k;
    }
    out.push_back(make_string(std::string(s.substr(0, end))));
    return out;
}

// Refuses a split into more pieces than an array may hold before making any:
// counting them costs a search, building them costs memory.
void check_pieces(Interp& in, std::string_view s, const std::string& delim, std::int64_t max) {
    if (!in.checks_data()) {
        return;
    }
    const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(max, 1));
    std::size_t pieces = 1;
    if (delim.empty()) {
        pieces = count_chars(s) + 2;
    } else {
        for (std::size_t k = s.find(delim); k != std::string_view::npos && pieces < limit;
             k = s.find(delim, k + delim.size())) {
            ++pieces;
        }
    }
    in.check_array_size(std::min(pieces, limit));
}

Value split_checked(Interp& in, Value** a, std::int64_t max, bool reverse) {
    const std::string delim = text_of(*a[1]);
    check_pieces(in, str_arg(a, 0), delim, max);
    return make_array(split_by(str_arg(a, 0), delim, max, reverse));
}

Value str_split(Interp& in, Value** a) { return split_checked(in, a, INT64_MAX, false); }
Value str_split_n(Interp& in, Value** a) { return split_checked(in, a, int_arg(a, 2), false); }
Value str_split_rev(Interp& in, Value** a) { return split_checked(in, a, INT64_MAX, true); }
Value str_split_rev_n(Interp& in, Value** a) { return split_checked(in, a, int_arg(a, 2), true); }

Value chars_iter(const Value& s, Span sp) {
    auto* it = new IterObj;
    it->kind = IterObj::Kind::Chars;
    it->text = s;
    it->from = sp.begin;
    it->count = sp.end - sp.begin;
    return Value::adopt(Type::Iterator, it);
}
Value str_chars(Interp&, Value** a) {
    const std::int64_t count = count_of(*a[0]);
    return chars_iter(*a[0], {0, count});
}
Value str_chars_from(Interp&, Value** a) {
    const std::int64_t count = count_of(*a[0]);
    return chars_iter(*a[0], span_of(int_arg(a, 1), count, count));
}
Value str_chars_len(Interp&, Value** a) {
    return chars_iter(*a[0], span_of(int_arg(a, 1), int_arg(a, 2), count_of(*a[0])));
}
Value str_chars_range(Interp&, Value** a) {
    return chars_iter(*a[0], span_of_range(*range_obj(*a[1]), count_of(*a[0])));
}

}  // namespace

void register_strings(NativeTable& t) {
    def_prop(t, "len", {STR}, str_len);
    def_prop(t, "bytes", {STR}, str_bytes);
    def_prop(t, "is_empty", {STR}, str_is_empty);
    def(t, "to_chars", {STR}, str_to_chars);
    def(t, "get", {STR, INT}, str_get);
    def(t, "set", {STR, INT, CHR}, str_set);
    for (const ParamKind p : {CHR, STR}) {
        def(t, "pad", {STR, INT, p}, str_pad);
        def(t, "remove", {STR, p}, str_remove);
        def(t, "contains", {STR, p}, str_contains);
        def(t, "starts_with", {STR, p}, str_starts_with);
        def(t, "ends_with", {STR, p}, str_ends_with);
        def(t, "index_of", {STR, p}, str_index_of);
        def(t, "index_of", {STR, p, INT}, str_index_of_from);
        def(t, "split", {STR, p}, str_split);
        def(t, "split", {STR, p, INT}, str_split_n);
        def(t, "split_rev", {STR, p}, str_split_rev);
        def(t, "split_rev", {STR, p, INT}, str_split_rev_n);
        for (const ParamKind q : {CHR, STR}) {
            def(t, "replace", {STR, p, q}, str_replace);
        }
    }
    def(t, "append", {STR, ANY}, str_append);
    def(t, "pop", {STR}, str_pop);
    def(t, "pop", {STR, INT}, str_pop_n);
    def(t, "clear", {STR}, str_clear);
    def(t, "truncate", {STR, INT}, str_truncate);
    def(t, "to_upper", {STR}, str_to_upper);
    def(t, "to_lower", {STR}, str_to_lower);
    def(t, "make_upper", {STR}, str_make_upper);
    def(t, "make_lower", {STR}, str_make_lower);
    def(t, "to_upper", {CHR}, chr_to_upper);
    def(t, "to_lower", {CHR}, chr_to_lower);
    def(t, "make_upper", {CHR}, chr_make_upper);
    def(t, "make_lower", {CHR}, chr_make_lower);
    def(t, "to_int", {CHR}, chr_to_int);
    def(t, "trim", {STR}, str_trim);
    def(t, "sub_string", {STR, INT}, str_sub_string);
    def(t, "sub_string", {STR, INT, INT}, str_sub_string_len);
    def(t, "sub_string", {STR, RNG}, str_sub_string_range);
    def(t, "crop", {STR, INT}, str_crop);
    def(t, "crop", {STR, INT, INT}, str_crop_len);
    def(t, "crop", {STR, RNG}, str_crop_range);
    def(t, "split", {STR}, str_split_ws);
    def(t, "split", {STR, INT}, str_split_at);
    def_prop(t, "chars", {STR}, str_chars);
    def(t, "chars", {STR, INT}, str_chars_from);
    def(t, "chars", {STR, INT, INT}, str_chars_len);
    def(t, "chars", {STR, RNG}, str_chars_range);
}

}  // namespace rhai::detail
