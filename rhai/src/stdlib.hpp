// Shorthands for writing the standard library: parameter kinds, argument access
// (arguments arrive as pointers, the first one being the receiver of a method
// call) and the position rules that Rhai's functions share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "interp.hpp"
#include "objects.hpp"

namespace rhai::detail::lib {

inline constexpr ParamKind UNIT = kind_of(Type::Unit);
inline constexpr ParamKind BOOL = kind_of(Type::Bool);
inline constexpr ParamKind INT = kind_of(Type::Int);
inline constexpr ParamKind FLT = kind_of(Type::Float);
inline constexpr ParamKind CHR = kind_of(Type::Char);
inline constexpr ParamKind TS = kind_of(Type::Timestamp);
inline constexpr ParamKind STR = kind_of(Type::String);
inline constexpr ParamKind ARR = kind_of(Type::Array);
inline constexpr ParamKind MAP = kind_of(Type::Map);
inline constexpr ParamKind FNP = kind_of(Type::FnPtr);
inline constexpr ParamKind RNG = kind_of(Type::Range);
inline constexpr ParamKind ANY = k_any;

inline std::int64_t int_arg(Value** a, int i) { return a[i]->raw_int(); }
inline double float_arg(Value** a, int i) { return a[i]->raw_float(); }
inline bool bool_arg(Value** a, int i) { return a[i]->raw_bool(); }
inline char32_t char_arg(Value** a, int i) { return a[i]->raw_char(); }
inline std::string_view str_arg(Value** a, int i) { return str_view(*a[i]); }
inline const Array& arr_arg(Value** a, int i) { return arr_obj(*a[i])->items; }
inline const Map& map_arg(Value** a, int i) { return map_obj(*a[i])->items; }

// A predicate's answer, which must be a bool.
inline bool truth(Interp& in, const Value& v) {
    if (flat(v).raw_type() != Type::Bool) {
        in.raise(ErrorKind::TypeMismatch,
                 "A predicate must return a bool, not " + std::string(type_name_of(flat(v).raw_type())));
    }
    return flat(v).raw_bool();
}

// The array's push, which method calls on a variable's array make in place.
Value array_push(Interp& in, Value** a);

// A start position: counted from the end when negative; clamped to [0, count].
inline std::int64_t start_of(std::int64_t pos, std::int64_t count) {
    if (pos < 0) {
        pos = pos < -count ? 0 : pos + count;
    }
    return pos > count ? count : pos;
}

// [start, start+len) as positions within count, for the (start, len) forms.
struct Span {
    std::int64_t begin = 0;
    std::int64_t end = 0;
};
inline Span span_of(std::int64_t start, std::int64_t len, std::int64_t count) {
    const std::int64_t b = start_of(start, count);
    if (len <= 0) {
        return {b, b};
    }
    const std::int64_t e = len >= count - b ? count : b + len;
    return {b, e};
}
// The range forms: from the beginning if <= 0, to the end if >= count.
inline Span span_of_range(const RangeObj& r, std::int64_t count) {
    std::int64_t b = r.start < 0 ? 0 : r.start;
    std::int64_t e = r.end;
    if (r.inclusive && e < INT64_MAX) {
        ++e;
    }
    b = b > count ? count : b;
    e = e > count ? count : e < b ? b : e;
    return {b, e};
}

// A range indexing a string: a bound below 0 counts from the end, as an index
// does (`s[1..-1]` leaves out the first and last characters); open ends reach the
// ends; the span is clamped to the string. An inclusive end counted from the end
// takes the characters up to it only when it lies past the start, as Rhai does:
// `"hello"[1..=-4]` is empty, unless the range starts at 0 and reaches the last
// character (an end before the first character counts as 0 there).
inline Span index_span_of_range(const RangeObj& r, std::int64_t count) {
    auto from_end = [count](std::int64_t pos) { return pos < 0 ? pos + count : pos; };
    std::int64_t b = r.open_start ? 0 : from_end(r.start);
    b = b < 0 ? 0 : b > count ? count : b;
    std::int64_t e = r.open_end ? count : from_end(r.end);
    if (r.inclusive && !r.open_end) {
        if (r.end < 0) {
            e = e < 0 ? 0 : e;
            if (e <= b && !(b == 0 && e >= count - 1)) {
                e = b;
            } else {
                ++e;
            }
        } else if (e < INT64_MAX) {
            ++e;
        }
    }
    e = e > count ? count : e < b ? b : e;
    return {b, e};
}

// --- bit-fields ---------------------------------------------------------------------

inline constexpr std::int64_t k_bits = 64;

// A bit number counted from the least significant bit, or from the most
// significant one when negative; false when outside the 64 bits.
inline bool bit_number(std::int64_t pos, std::int64_t& out) {
    if (pos < 0) {
        pos += k_bits;
    }
    if (pos < 0 || pos >= k_bits) {
        return false;
    }
    out = pos;
    return true;
}

// The bits of a range, from the least significant bit; an open start is bit 0 and
// an open end the last bit. False, with the bound at fault in `bad`, when the
// range starts below 0 or past the last bit or ends past it: an index out of
// bounds, as Rhai has it (no clamping).
inline bool bit_span(const RangeObj& r, Span& out, std::int64_t& bad) {
    const std::int64_t b = r.open_start ? 0 : r.start;
    if (b < 0 || b >= k_bits) {
        bad = b;
        return false;
    }
    std::int64_t e = k_bits;
    if (!r.open_end) {
        if (r.end > (r.inclusive ? k_bits - 1 : k_bits)) {
            bad = r.end;
            return false;
        }
        e = r.inclusive ? r.end + 1 : r.end;
    }
    out = {b, e < b ? b : e};
    return true;
}

// `count` bits from bit `start`: start counts from the MSB when negative; count
// none when below 1, to the MSB when past it. False when start is outside.
inline bool bit_span(std::int64_t start, std::int64_t count, Span& out) {
    std::int64_t b = 0;
    if (!bit_number(start, b)) {
        return false;
    }
    const std::int64_t e = count < 1 ? b : count >= k_bits - b ? k_bits : b + count;
    out = {b, e};
    return true;
}

inline std::uint64_t bit_mask(Span sp) {
    const std::int64_t n = sp.end - sp.begin;
    if (n <= 0) {
        return 0;
    }
    return n >= k_bits ? ~std::uint64_t{0} : ((std::uint64_t{1} << n) - 1) << sp.begin;
}

inline std::int64_t get_bit_span(std::int64_t x, Span sp) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(x) & bit_mask(sp)) >> sp.begin);
}

inline std::int64_t set_bit_span(std::int64_t x, Span sp, std::int64_t value) {
    if (sp.end == sp.begin) {
        return x;
    }
    const std::uint64_t mask = bit_mask(sp);
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(x) & ~mask) |
                                     ((static_cast<std::uint64_t>(value) << sp.begin) & mask));
}

}  // namespace rhai::detail::lib
