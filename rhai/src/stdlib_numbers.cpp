// Standard library: integer and float functions, parsing and number formats.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

#include "stdlib.hpp"
#include "utf8.hpp"

namespace rhai::detail {

using namespace lib;

namespace {

// Registers `name` both as a method and as a property getter.
void def_prop(NativeTable& t, const std::string& name, std::vector<ParamKind> params, BuiltinFn fn) {
    def(t, name, params, fn);
    def(t, "get$" + name, std::move(params), fn);
}

Value int_abs(Interp& in, Value** a) {
    const std::int64_t x = int_arg(a, 0);
    if (x == INT64_MIN) {
        in.raise(ErrorKind::Arithmetic, "Negation overflow: abs(" + std::to_string(x) + ")");
    }
    return Value(x < 0 ? -x : x);
}
Value int_sign(Interp&, Value** a) {
    const std::int64_t x = int_arg(a, 0);
    return Value(std::int64_t{x > 0 ? 1 : x < 0 ? -1 : 0});
}
Value int_is_zero(Interp&, Value** a) { return Value(int_arg(a, 0) == 0); }
Value int_is_odd(Interp&, Value** a) { return Value((int_arg(a, 0) & 1) != 0); }
Value int_is_even(Interp&, Value** a) { return Value((int_arg(a, 0) & 1) == 0); }
Value int_to_float(Interp&, Value** a) { return Value(static_cast<double>(int_arg(a, 0))); }
Value int_to_int(Interp&, Value** a) { return *a[0]; }

Value format_radix(std::int64_t x, int radix) {
    char buf[72];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint64_t>(x), radix);
    return make_string(std::string(buf, end));
}
Value int_to_binary(Interp&, Value** a) { return format_radix(int_arg(a, 0), 2); }
Value int_to_octal(Interp&, Value** a) { return format_radix(int_arg(a, 0), 8); }
Value int_to_hex(Interp&, Value** a) { return format_radix(int_arg(a, 0), 16); }

Value float_abs(Interp&, Value** a) { return Value(std::fabs(float_arg(a, 0))); }
Value float_sign(Interp&, Value** a) {
    const double x = float_arg(a, 0);
    return Value(std::int64_t{x > 0 ? 1 : x < 0 ? -1 : 0});
}
Value float_is_zero(Interp&, Value** a) { return Value(float_arg(a, 0) == 0); }
Value float_to_float(Interp&, Value** a) { return *a[0]; }

Value float_to_int(Interp& in, Value** a) {
    const double x = std::trunc(float_arg(a, 0));
    // Out of range or not a number: an error rather than a silent wrap.
    if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) {
        in.raise(ErrorKind::Arithmetic, "Integer overflow: to_int(" + format_float(float_arg(a, 0)) + ")");
    }
    return Value(static_cast<std::int64_t>(x));
}

template <double (*F)(double)>
Value unary_math(Interp&, Value** a) {
    return Value(F(float_arg(a, 0)));
}

double floor_of(double x) { return std::floor(x); }
double ceil_of(double x) { return std::ceil(x); }
double round_of(double x) { return std::round(x); }
double trunc_of(double x) { return std::trunc(x); }
double fraction_of(double x) { return x - std::trunc(x); }
double to_degrees(double x) { return x * 180.0 / std::numbers::pi; }
double to_radians(double x) { return x * std::numbers::pi / 180.0; }
double sin_of(double x) { return std::sin(x); }
double cos_of(double x) { return std::cos(x); }
double tan_of(double x) { return std::tan(x); }
double sinh_of(double x) { return std::sinh(x); }
double cosh_of(double x) { return std::cosh(x); }
double tanh_of(double x) { return std::tanh(x); }
double asin_of(double x) { return std::asin(x); }
double acos_of(double x) { return std::acos(x); }
double atan_of(double x) { return std::atan(x); }
double asinh_of(double x) { return std::asinh(x); }
double acosh_of(double x) { return std::acosh(x); }
double atanh_of(double x) { return std::atanh(x); }
double sqrt_of(double x) { return std::sqrt(x); }
double exp_of(double x) { return std::exp(x); }
double ln_of(double x) { return std::log(x); }
double log10_of(double x) { return std::log10(x); }

Value float_atan2(Interp&, Value** a) { return Value(std::atan2(float_arg(a, 0), float_arg(a, 1))); }
Value float_hypot(Interp&, Value** a) { return Value(std::hypot(float_arg(a, 0), float_arg(a, 1))); }
Value float_log_base(Interp&, Value** a) { return Value(std::log(float_arg(a, 0)) / std::log(float_arg(a, 1))); }
Value float_is_nan(Interp&, Value** a) { return Value(std::isnan(float_arg(a, 0))); }
Value float_is_finite(Interp&, Value** a) { return Value(std::isfinite(float_arg(a, 0))); }
Value float_is_infinite(Interp&, Value** a) { return Value(std::isinf(float_arg(a, 0))); }

double as_double(const Value& v) {
    return v.raw_type() == Type::Int ? static_cast<double>(v.raw_int()) : v.raw_float();
}
Value int_min(Interp&, Value** a) { return Value(std::min(int_arg(a, 0), int_arg(a, 1))); }
Value int_max(Interp&, Value** a) { return Value(std::max(int_arg(a, 0), int_arg(a, 1))); }
// Floats, and floats with integers: the result is a float.
Value float_min(Interp&, Value** a) { return Value(std::fmin(as_double(*a[0]), as_double(*a[1]))); }
Value float_max(Interp&, Value** a) { return Value(std::fmax(as_double(*a[0]), as_double(*a[1]))); }

Value pi(Interp&, Value**) { return Value(std::numbers::pi); }
Value e(Interp&, Value**) { return Value(std::numbers::e); }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

Value parse_int_radix(Interp& in, std::string_view text, std::int64_t radix) {
    if (radix < 2 || radix > 36) {
        in.raise(ErrorKind::Arithmetic, "Invalid radix: " + std::to_string(radix));
    }
    const std::string_view s = trimmed(text);
    std::string_view digits = s;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, static_cast<int>(radix));
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(INT64_MAX);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || magnitude > limit) {
        in.raise(ErrorKind::Arithmetic, "Error parsing integer number '" + std::string(text) + "'");
    }
    return Value(negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude));
}

Value parse_int(Interp& in, Value** a) { return parse_int_radix(in, str_arg(a, 0), 10); }
Value parse_int_r(Interp& in, Value** a) { return parse_int_radix(in, str_arg(a, 0), int_arg(a, 1)); }

Value parse_float(Interp& in, Value** a) {
    const std::string_view text = str_arg(a, 0);
    std::string_view s = trimmed(text);
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
    }
    double value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
        // Rust's parser also knows these words.
        if (s == "inf" || s == "infinity" || s == "Infinity") {
            return Value(HUGE_VAL);
        }
        if (s == "-inf" || s == "-infinity" || s == "-Infinity") {
            return Value(-HUGE_VAL);
        }
        if (s == "NaN") {
            return Value(std::nan(""));
        }
        in.raise(ErrorKind::Arithmetic, "Error parsing floating-point number '" + std::string(text) + "'");
    }
    return Value(value);
}

}  // namespace

void register_numbers(NativeTable& t) {
    def(t, "abs", {INT}, int_abs);
    def(t, "sign", {INT}, int_sign);
    def_prop(t, "is_zero", {INT}, int_is_zero);
    def_prop(t, "is_odd", {INT}, int_is_odd);
    def_prop(t, "is_even", {INT}, int_is_even);
    def(t, "to_float", {INT}, int_to_float);
    def(t, "to_int", {INT}, int_to_int);
    def(t, "to_binary", {INT}, int_to_binary);
    def(t, "to_octal", {INT}, int_to_octal);
    def(t, "to_hex", {INT}, int_to_hex);

    def(t, "abs", {FLT}, float_abs);
    def(t, "sign", {FLT}, float_sign);
    def_prop(t, "is_zero", {FLT}, float_is_zero);
    def(t, "to_float", {FLT}, float_to_float);
    def(t, "to_int", {FLT}, float_to_int);
    def_prop(t, "floor", {FLT}, unary_math<floor_of>);
    def_prop(t, "ceiling", {FLT}, unary_math<ceil_of>);
    def_prop(t, "round", {FLT}, unary_math<round_of>);
    def_prop(t, "int", {FLT}, unary_math<trunc_of>);
    def_prop(t, "fraction", {FLT}, unary_math<fraction_of>);
    def_prop(t, "is_nan", {FLT}, float_is_nan);
    def_prop(t, "is_finite", {FLT}, float_is_finite);
    def_prop(t, "is_infinite", {FLT}, float_is_infinite);
    def(t, "to_degrees", {FLT}, unary_math<to_degrees>);
    def(t, "to_radians", {FLT}, unary_math<to_radians>);
    def(t, "sin", {FLT}, unary_math<sin_of>);
    def(t, "cos", {FLT}, unary_math<cos_of>);
    def(t, "tan", {FLT}, unary_math<tan_of>);
    def(t, "sinh", {FLT}, unary_math<sinh_of>);
    def(t, "cosh", {FLT}, unary_math<cosh_of>);
    def(t, "tanh", {FLT}, unary_math<tanh_of>);
    def(t, "asin", {FLT}, unary_math<asin_of>);
    def(t, "acos", {FLT}, unary_math<acos_of>);
    def(t, "atan", {FLT}, unary_math<atan_of>);
    def(t, "atan", {FLT, FLT}, float_atan2);
    def(t, "asinh", {FLT}, unary_math<asinh_of>);
    def(t, "acosh", {FLT}, unary_math<acosh_of>);
    def(t, "atanh", {FLT}, unary_math<atanh_of>);
    def(t, "hypot", {FLT, FLT}, float_hypot);
    def(t, "sqrt", {FLT}, unary_math<sqrt_of>);
    def(t, "exp", {FLT}, unary_math<exp_of>);
    def(t, "ln", {FLT}, unary_math<ln_of>);
    def(t, "log", {FLT}, unary_math<log10_of>);
    def(t, "log", {FLT, FLT}, float_log_base);
    def(t, "min", {INT, INT}, int_min);
    def(t, "max", {INT, INT}, int_max);
    for (const auto& [x, y] : {std::pair{FLT, FLT}, std::pair{INT, FLT}, std::pair{FLT, INT}}) {
        def(t, "min", {x, y}, float_min);
        def(t, "max", {x, y}, float_max);
    }
    def(t, "PI", {}, pi);
    def(t, "E", {}, e);

    def(t, "parse_int", {STR}, parse_int);
    def(t, "parse_int", {STR, INT}, parse_int_r);
    def(t, "parse_float", {STR}, parse_float);
}

}  // namespace rhai::detail
