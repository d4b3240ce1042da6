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

}  // namespace rhai::detail::lib
