// The built-in operators: checked integer arithmetic, floats (which mix with
// integers), strings and characters, arrays, maps, ranges and timestamps, the
// comparisons, and containment for `in`.
#include <algorithm>
#include <cmath>
#include <limits>

#include "interp.hpp"
#include "utf8.hpp"

namespace rhai::detail {

// Evaluates the binary operators on script values in two places: fold_constants while a script is
// parsed, and Interp::binary while it runs. Both pick a branch by the types of the two operands
// and then switch on the operator; where folding declines, the operator stays in the tree for
// binary to carry out or to raise an error with its position. binary and equals call each other:
// binary hands arrays, maps and ranges to equals, which hands other pairs back. contains searches
// arrays through equals too. The order of the type branches matters, as later branches rely on
// earlier ones having taken their pairs.
const char* op_text(Op op) noexcept {
    switch (op) {
    case Op::Add:
        return "+";
    case Op::Sub:
        return "-";
    case Op::Mul:
        return "*";
    case Op::Div:
        return "/";
    case Op::Mod:
        return "%";
    case Op::Pow:
        return "**";
    case Op::Shl:
        return "<<";
    case Op::Shr:
        return ">>";
    case Op::BitAnd:
        return "&";
    case Op::BitOr:
        return "|";
    case Op::BitXor:
        return "^";
    case Op::Eq:
        return "==";
    case Op::Ne:
        return "!=";
    case Op::Lt:
        return "<";
    case Op::Le:
        return "<=";
    case Op::Gt:
        return ">";
    case Op::Ge:
        return ">=";
    case Op::RangeEx:
        return "..";
    case Op::RangeIn:
        return "..=";
    case Op::In:
        return "in";
    case Op::NotIn:
        return "!in";
    case Op::And:
        return "&&";
    case Op::Or:
        return "||";
    case Op::Coalesce:
        return "??";
    }
    return "?";
}

namespace {

// Interp::binary uses this to let the six comparisons through where a branch would otherwise end
// in not_found.
bool is_comparison(Op op) {
    return op == Op::Eq || op == Op::Ne || op == Op::Lt || op == Op::Le || op == Op::Gt || op == Op::Ge;
}

std::string num_text(std::int64_t x) { return std::to_string(x); }

// x ** y for integers, or false on overflow.
bool int_pow(std::int64_t base, std::int64_t exp, std::int64_t& out) {
    // Squares the base once per bit of the exponent and multiplies in the squares whose bit is
    // set. For 3 ** 5 (binary 101) result goes 1, 3, 243 while b goes 3, 9, 81. Callers rule out a
    // negative exponent first: the loop would skip it and give 1. out is written only on success.
    std::int64_t result = 1;
    std::int64_t b = base;
    std::int64_t e = exp;
    while (e > 0) {
        if ((e & 1) != 0 && __builtin_mul_overflow(result, b, &result)) {
            return false;
        }
        e >>= 1;
        // The base is squared only while another bit is left. Without that test 2 ** 62 would
        // fail: its last step multiplies by 2^32, and squaring that once more, for nothing,
        // overflows.
        if (e > 0 && __builtin_mul_overflow(b, b, &b)) {
            return false;
        }
    }
    out = result;
    return true;
}

// Turns an operator and an ordered pair into a boolean value. Anything that is not one of the five
// operators named falls into >=, so only the six comparisons may be passed in.
template <class T>
Value compare(Op op, const T& a, const T& b) {
    switch (op) {
    case Op::Eq:
        return Value(a == b);
    case Op::Ne:
        return Value(a != b);
    case Op::Lt:
        return Value(a < b);
    case Op::Le:
        return Value(a <= b);
    case Op::Gt:
        return Value(a > b);
    default:
        return Value(a >= b);
    }
}

// Floats compare with the book's epsilon rule: within the machine epsilon of
// each other next to zero, within epsilon times the larger magnitude otherwise.
bool compare_floats(Op op, double x, double y) {
    constexpr double epsilon = std::numeric_limits<double>::epsilon();
    // The margin grows with the operands: 0.1 + 0.2 differs from 0.3 by about 5.6e-17, the margin
    // there is about 6.7e-17, so the two are equal.
    const double margin = x == 0.0 || y == 0.0 ? epsilon : std::max(std::fabs(x), std::fabs(y)) * epsilon;
    switch (op) {
    case Op::Eq:
        return std::fabs(x - y) < margin;
    case Op::Ne:
        return std::fabs(x - y) >= margin;
    // Values within the margin count as equal, so > and < demand a difference of at least the
    // margin, while >= and <= also accept a value that falls short by up to that much.
    case Op::Gt:
        return x - y >= margin;
    case Op::Ge:
        return x - y >= -margin;
    case Op::Lt:
        return y - x >= margin;
    default:
        return y - x >= -margin;
    }
}

std::string char_string(char32_t c) { return utf8_of(c); }

// Removes every occurrence of `what` from `text`.
std::string remove_all(std::string_view text, std::string_view what) {
    // An empty `what` is found at every position and would not move i on, so the loop below would
    // not end.
    if (what.empty()) {
        return std::string(text);
    }
    std::string out;
    std::size_t i = 0;
    while (true) {
        // The search goes on behind the last match in the original text, so a match formed by
        // joining the remains is kept: "aabb" without "ab" is "ab".
        const std::size_t k = text.find(what, i);
        if (k == std::string_view::npos) {
            out += text.substr(i);
            return out;
        }
        out += text.substr(i, k - i);
        i = k + what.size();
    }
}

}  // namespace

// Computes a op b for the parser when both are known, giving true and the result in out, or false
// with out untouched. Shifts, text and integer operations that would fail are declined, so that
// Interp::binary meets them at run time. A case added here has to give what binary gives, or a
// script's result would depend on whether its operands were constants.
bool fold_constants(Op op, const Value& a, const Value& b, Value& out) {
    const Type ta = a.raw_type();
    const Type tb = b.raw_type();
    if (ta == Type::Int && tb == Type::Int) {
        const std::int64_t x = a.raw_int();
        const std::int64_t y = b.raw_int();
        std::int64_t z = 0;
        switch (op) {
        case Op::Add:
            // The builtin reports overflow as true; the comma expression stores z and gives true
            // only when there was none.
            return !__builtin_add_overflow(x, y, &z) && (out = Value(z), true);
        case Op::Sub:
            return !__builtin_sub_overflow(x, y, &z) && (out = Value(z), true);
        case Op::Mul:
            return !__builtin_mul_overflow(x, y, &z) && (out = Value(z), true);
        case Op::Div:
        case Op::Mod:
            // INT64_MIN / -1 is 2^63, one more than the type holds, and the processor may trap on
            // it just as on a zero divisor; the same goes for the remainder.
            if (y == 0 || (x == INT64_MIN && y == -1)) {
                return false;
            }
            out = Value(op == Op::Div ? x / y : x % y);
            return true;
        case Op::Pow:
            return y >= 0 && int_pow(x, y, z) && (out = Value(z), true);
        case Op::BitAnd:
            out = Value(x & y);
            return true;
        case Op::BitOr:
            out = Value(x | y);
            return true;
        case Op::BitXor:
            out = Value(x ^ y);
            return true;
        case Op::Eq:
        case Op::Ne:
        case Op::Lt:
        case Op::Le:
        case Op::Gt:
        case Op::Ge:
            out = compare(op, x, y);
            return true;
        case Op::RangeEx:
        case Op::RangeIn:
            out = make_range(x, y, op == Op::RangeIn);
            return true;
        default:
            return false;
        }
    }
    const bool a_num = ta == Type::Int || ta == Type::Float;
    const bool b_num = tb == Type::Int || tb == Type::Float;
    if (a_num && b_num) {
        // One float is enough to make the operation a float one. An integer beyond 2^53 may be
        // rounded by the conversion.
        const double x = ta == Type::Int ? static_cast<double>(a.raw_int()) : a.raw_float();
        const double y = tb == Type::Int ? static_cast<double>(b.raw_int()) : b.raw_float();
        switch (op) {
        case Op::Add:
            out = Value(x + y);
            return true;
        case Op::Sub:
            out = Value(x - y);
            return true;
        case Op::Mul:
            out = Value(x * y);
            return true;
        case Op::Div:
            out = Value(x / y);
            return true;
        case Op::Eq:
        case Op::Ne:
        case Op::Lt:
        case Op::Le:
        case Op::Gt:
        case Op::Ge:
            out = Value(compare_floats(op, x, y));
            return true;
        // Float % and ** are among the operators left for run time.
        default:
            return false;
        }
    }
    if (ta == Type::Bool && tb == Type::Bool) {
        const bool x = a.raw_bool();
        const bool y = b.raw_bool();
        switch (op) {
        // Both operands are constants, so && and || lose nothing by looking at both sides here.
        case Op::And:
        case Op::BitAnd:
            out = Value(x && y);
            return true;
        case Op::Or:
        case Op::BitOr:
            out = Value(x || y);
            return true;
        case Op::BitXor:
        case Op::Ne:
            out = Value(x != y);
            return true;
        case Op::Eq:
            out = Value(x == y);
            return true;
        default:
            return false;
        }
    }
    return false;
}

// Works on the values behind flat, tries the operand types in a fixed order, and raises an error
// when no branch knows the pair. Several branches report the amount of data they go through to
// charge_bytes, and results that can grow are checked against the size limits.
Value Interp::binary(Op op, const Value& a_raw, const Value& b_raw, Pos pos) {
    const Value& a = flat(a_raw);
    const Value& b = flat(b_raw);
    const Type ta = a.raw_type();
    const Type tb = b.raw_type();
    // Declared to return Value so that it can stand in a return statement; raise_at does not come
    // back.
    auto not_found = [&]() -> Value {
        raise_at(ErrorKind::FunctionNotFound,
                 std::string("Function not found: ") + op_text(op) + " (" + std::string(type_name_of(ta)) + ", " +
                     std::string(type_name_of(tb)) + ")",
                 pos);
    };
    // Stands in ?: beside a Value, hence the return type. The message shows the whole operation,
    // as in `Addition overflow: 9223372036854775807 + 1`.
    auto overflow = [&](const char* what, std::int64_t x, std::int64_t y) -> Value {
        raise_at(ErrorKind::Arithmetic, std::string(what) + ": " + num_text(x) + " " + op_text(op) + " " + num_text(y),
                 pos);
    };

    if (ta == Type::Int && tb == Type::Int) {
        const std::int64_t x = a.raw_int();
        const std::int64_t y = b.raw_int();
        std::int64_t z = 0;
        switch (op) {
        case Op::Add:
            return __builtin_add_overflow(x, y, &z) ? overflow("Addition overflow", x, y) : Value(z);
        case Op::Sub:
            return __builtin_sub_overflow(x, y, &z) ? overflow("Subtraction overflow", x, y) : Value(z);
        case Op::Mul:
            return __builtin_mul_overflow(x, y, &z) ? overflow("Multiplication overflow", x, y) : Value(z);
        case Op::Div:
            if (y == 0) {
                return overflow("Division by zero", x, y);
            }
            if (x == INT64_MIN && y == -1) {
                return overflow("Division overflow", x, y);
            }
            return Value(x / y);
        case Op::Mod:
            if (y == 0) {
                return overflow("Division by zero", x, y);
            }
            if (x == INT64_MIN && y == -1) {
                return overflow("Modulo overflow", x, y);
            }
            return Value(x % y);
        case Op::Pow:
            if (y < 0) {
                return overflow("Integer raised to a negative power", x, y);
            }
            return int_pow(x, y, z) ? Value(z) : overflow("Power overflow", x, y);
        case Op::Shl:
        case Op::Shr: {
            // A negative count shifts the other way.
            const bool left = (op == Op::Shl) == (y >= 0);
            // INT64_MIN is tested first because std::abs cannot represent its magnitude. A shift
            // by 64 or more has no defined result for a 64-bit value.
            if (y == INT64_MIN || std::abs(y) >= 64) {
                return overflow(left ? "Left-shift overflow" : "Right-shift overflow", x, y);
            }
            const int n = static_cast<int>(std::abs(y));
            if (left) {
                // Shifting the unsigned form lets bits drop off the top without an error: 1 << 63
                // is INT64_MIN.
                return Value(static_cast<std::int64_t>(static_cast<std::uint64_t>(x) << n));
            }
            // The sign is kept: -8 >> 1 is -4.
            return Value(x >> n);
        }
        case Op::BitAnd:
            return Value(x & y);
        case Op::BitOr:
            return Value(x | y);
        case Op::BitXor:
            return Value(x ^ y);
        case Op::RangeEx:
            return make_range(x, y, false);
        case Op::RangeIn:
            return make_range(x, y, true);
        default:
            // Arithmetic, bit and range operators have returned above; the comparisons come here.
            return compare(op, x, y);
        }
    }
    // Two strings compared (`event.state == "downloading"`), the text path's
    // most frequent use, without making room for characters.
    if (ta == Type::String && tb == Type::String && is_comparison(op)) {
        const std::string_view x = str_view(a);
        const std::string_view y = str_view(b);
        charge_bytes(x.size() + y.size());
        // Views compare byte by byte, which for UTF-8 is the order of the code points.
        return compare(op, x, y);
    }
    const bool a_num = ta == Type::Int || ta == Type::Float;
    const bool b_num = tb == Type::Int || tb == Type::Float;
    if (a_num && b_num) {
        const double x = ta == Type::Int ? static_cast<double>(a.raw_int()) : a.raw_float();
        const double y = tb == Type::Int ? static_cast<double>(b.raw_int()) : b.raw_float();
        switch (op) {
        case Op::Add:
            return Value(x + y);
        case Op::Sub:
            return Value(x - y);
        case Op::Mul:
            return Value(x * y);
        case Op::Div:
            // There is no zero check as for integers: 1.0 / 0 is infinity, where 1 / 0 raises an
            // error.
            return Value(x / y);
        case Op::Mod:
            // fmod keeps the sign of the left operand: -7.5 % 2 is -1.5.
            return Value(std::fmod(x, y));
        case Op::Pow:
            return Value(std::pow(x, y));
        default:
            if (is_comparison(op)) {
                return Value(compare_floats(op, x, y));
            }
            return not_found();
        }
    }
    if (ta == Type::Bool && tb == Type::Bool) {
        const bool x = a.raw_bool();
        const bool y = b.raw_bool();
        switch (op) {
        case Op::BitAnd:
            return Value(x && y);
        case Op::BitOr:
            return Value(x || y);
        case Op::BitXor:
            return Value(x != y);
        case Op::Eq:
            return Value(x == y);
        case Op::Ne:
            return Value(x != y);
        default:
            return not_found();
        }
    }
    const bool a_text = ta == Type::String || ta == Type::Char;
    const bool b_text = tb == Type::String || tb == Type::Char;
    if (a_text && b_text) {
        // xs and ys own the text of a character operand, and x and y are views into them or into
        // the string values, so both must live to the end of this branch. As characters become
        // text here, 'a' == "a" is true.
        const std::string xs = ta == Type::Char ? char_string(a.raw_char()) : std::string();
        const std::string ys = tb == Type::Char ? char_string(b.raw_char()) : std::string();
        const std::string_view x = ta == Type::Char ? std::string_view(xs) : str_view(a);
        const std::string_view y = tb == Type::Char ? std::string_view(ys) : str_view(b);
        // Comparing, joining and searching go through both texts.
        charge_bytes(x.size() + y.size());
        if (op == Op::Add) {
            // Tested before anything is built, since the size of the result is already known.
            if (m_check_data) {
                check_string_size(x.size() + y.size());
            }
            std::string s;
            s.reserve(x.size() + y.size());
            s += x;
            s += y;
            return make_string(std::move(s));
        }
        // Only a string can have text taken out of it; a character on the left ends in not_found.
        if (op == Op::Sub && ta == Type::String) {
            return make_string(remove_all(x, y));
        }
        if (is_comparison(op)) {
            return compare(op, x, y);
        }
        return not_found();
    }
    // A BLOB joined with a string is its bytes as UTF-8 text.
    if (op == Op::Add && ((ta == Type::String && tb == Type::Blob) || (ta == Type::Blob && tb == Type::String))) {
        // This has to come before the next branch, which would take the pair as well and write the
        // BLOB in its display form.
        std::string s;
        auto text = [&](const Value& v) {
            if (v.raw_type() == Type::String) {
                s += str_view(v);
                return;
            }
            const auto& bytes = blob_obj(v)->bytes;
            const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            std::size_t i = 0;
            while (i < raw.size()) {
                // decode_utf8 moves i past what it read, which is what ends the loop.
                append_utf8(s, decode_utf8(raw, i));
            }
        };
        text(a);
        text(b);
        if (m_check_data) {
            check_string_size(s.size());
        }
        return make_string(std::move(s));
    }
    // Strings are built up from any value.
    if (op == Op::Add && (ta == Type::String || tb == Type::String)) {
        // Text with text was dealt with above, so one side here is of another kind. Being ahead of
        // the array and timestamp branches, this also takes a string added to one of those.
        std::string s;
        append_display(s, a);
        append_display(s, b);
        charge_bytes(s.size());
        if (m_check_data) {
            check_string_size(s.size());
        }
        return make_string(std::move(s));
    }
    if (ta == Type::Array && tb == Type::Array && op == Op::Add) {
        charge_bytes((arr_obj(a)->items.size() + arr_obj(b)->items.size()) * 16);
        // items is a copy, so neither operand changes, and `more` stays valid while items grows
        // even when both operands are the same array.
        Array items = arr_obj(a)->items;
        const Array& more = arr_obj(b)->items;
        items.insert(items.end(), more.begin(), more.end());
        Value result = make_array(std::move(items));
        check_data(result);
        return result;
    }
    if (ta == Type::Blob && tb == Type::Blob) {
        if (op == Op::Add) {
            std::vector<std::uint8_t> bytes = blob_obj(a)->bytes;
            const auto& more = blob_obj(b)->bytes;
            bytes.insert(bytes.end(), more.begin(), more.end());
            Value result = make_blob(std::move(bytes));
            check_data(result);
            return result;
        }
        if (op == Op::Eq || op == Op::Ne) {
            // Equality is computed once and turned round for !=. The ordering operators fall
            // through and end in not_found.
            return Value((blob_obj(a)->bytes == blob_obj(b)->bytes) == (op == Op::Eq));
        }
    }
    if (ta == Type::Map && tb == Type::Map && op == Op::Add) {
        Map items = map_obj(a)->items;
        // On a shared key the right operand wins: #{a: 1, b: 2} + #{b: 3} is #{a: 1, b: 3}.
        map_obj(b)->items.each([&](const std::string& k, const Value& v) { items.insert_or_assign(k, v); });
        Value result = make_map(std::move(items));
        check_data(result);
        return result;
    }
    if (ta == Type::Timestamp) {
        if (b_num && (op == Op::Add || op == Op::Sub)) {
            // A timestamp holds nanoseconds and the number counts seconds: adding 1.5 moves it by
            // 1500000000, and subtracting adds the negated amount.
            const double secs = tb == Type::Int ? static_cast<double>(b.raw_int()) : b.raw_float();
            const double ns = secs * 1e9 * (op == Op::Add ? 1 : -1);
            // Converting a double beyond the 64-bit range to an integer is undefined, so NaN,
            // infinities and anything past 9.2e18 (the type ends near 9.22e18) are refused before
            // the cast.
            if (!std::isfinite(ns) || std::fabs(ns) > 9.2e18) {
                raise_at(ErrorKind::Arithmetic, "Timestamp overflow", pos);
            }
            std::int64_t t = 0;
            if (__builtin_add_overflow(a.raw_int(), static_cast<std::int64_t>(ns), &t)) {
                raise_at(ErrorKind::Arithmetic, "Timestamp overflow", pos);
            }
            return Value::timestamp(t);
        }
        if (tb == Type::Timestamp) {
            if (op == Op::Sub) {
                // The difference of two timestamps is a float number of seconds.
                return Value(static_cast<double>(a.raw_int() - b.raw_int()) / 1e9);
            }
            if (is_comparison(op)) {
                return compare(op, a.raw_int(), b.raw_int());
            }
        }
        return not_found();
    }
    if (is_comparison(op)) {
        // Integer with float and character with string were compared above and do not arrive here.
        // For the rest, `1 == "1"` and `1 < "1"` are both false and only != is true.
        if (ta != tb) {
            // Values of different kinds are simply not equal.
            return Value(op == Op::Ne);
        }
        switch (ta) {
        case Type::Unit:
            // () equals itself, so ==, <= and >= are true.
            return compare(op, 0, 0);
        case Type::Array:
        case Type::Map:
        case Type::Range:
            if (op == Op::Eq || op == Op::Ne) {
                // equals settles these three kinds without calling binary on the same pair again.
                // A new kind listed here has to be settled there too, or the two would call each
                // other without end.
                return Value(equals(a, b, pos) == (op == Op::Eq));
            }
            break;
        default:
            break;
        }
    }
    return not_found();
}

// Compares by content. Array pairs and map pairs compare their elements one level deeper, and
// reaching k_max_compare_depth raises an error instead of using up the native stack.
bool Interp::equals(const Value& a_raw, const Value& b_raw, Pos pos, int depth) {
    const Value& a = flat(a_raw);
    const Value& b = flat(b_raw);
    const bool nested = (a.raw_type() == Type::Array && b.raw_type() == Type::Array) ||
                        (a.raw_type() == Type::Map && b.raw_type() == Type::Map);
    if (nested && depth >= k_max_compare_depth) {
        raise_at(ErrorKind::StackOverflow, "Stack overflow", pos);
    }
    if (a.raw_type() == Type::Array && b.raw_type() == Type::Array) {
        const Array& x = arr_obj(a)->items;
        const Array& y = arr_obj(b)->items;
        if (x.size() != y.size()) {
            return false;
        }
        charge_bytes(x.size() * 16);
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!equals(x[i], y[i], pos, depth + 1)) {
                return false;
            }
        }
        return true;
    }
    if (a.raw_type() == Type::Map && b.raw_type() == Type::Map) {
        const Map& x = map_obj(a)->items;
        const Map& y = map_obj(b)->items;
        if (x.size() != y.size()) {
            return false;
        }
        // The sizes match, so finding each key of x in y is enough: y has no room for a further
        // key.
        for (const auto& [key, item] : x) {
            const Value* other = y.get(key);
            if (other == nullptr || !equals(item, *other, pos, depth + 1)) {
                return false;
            }
        }
        return true;
    }
    if (a.raw_type() == Type::Range && b.raw_type() == Type::Range) {
        return a == b;
    }
    // Other pairs follow the rules of ==, so [1] equals [1.0]. A pair that binary has no == for
    // raises its error from here.
    const Value r = binary(Op::Eq, a, b, pos);
    return r.raw_bool();
}

// An array is searched for a value of any kind. The other containers return only for a needle that
// suits them and otherwise break to the error at the end, so a wrong kind is an error and not
// false.
bool Interp::contains(const Value& haystack_raw, const Value& needle_raw, Pos pos) {
    const Value& h = flat(haystack_raw);
    const Value& n = flat(needle_raw);
    switch (h.raw_type()) {
    case Type::Array:
        // One operation, as every native function call is, however long the array.
        for (const Value& item : arr_obj(h)->items) {
            if (equals(item, n, pos)) {
                return true;
            }
        }
        return false;
    case Type::Map:
        if (n.raw_type() == Type::String) {
            return map_obj(h)->items.contains(str_view(n));
        }
        if (n.raw_type() == Type::Char) {
            // A key given as a character is looked up as a one-character string.
            return map_obj(h)->items.contains(char_string(n.raw_char()));
        }
        break;
    case Type::String:
        charge_bytes(str_view(h).size());
        if (n.raw_type() == Type::String) {
            // The empty string is found in any string.
            return str_view(h).find(str_view(n)) != std::string_view::npos;
        }
        if (n.raw_type() == Type::Char) {
            return str_view(h).find(char_string(n.raw_char())) != std::string_view::npos;
        }
        break;
    case Type::Blob:
        if (n.raw_type() == Type::Int) {
            const auto& bytes = blob_obj(h)->bytes;
            const std::int64_t x = n.raw_int();
            // The range is tested before the cast: 256 would become 0 and match a zero byte.
            return x >= 0 && x <= 255 &&
                   std::find(bytes.begin(), bytes.end(), static_cast<std::uint8_t>(x)) != bytes.end();
        }
        break;
    case Type::Range:
        if (n.raw_type() == Type::Int) {
            const RangeObj* r = range_obj(h);
            const std::int64_t x = n.raw_int();
            // 5 is in 0..=5 but not in 0..5. A range whose start lies past its end contains
            // nothing.
            return x >= r->start && (r->inclusive ? x <= r->end : x < r->end);
        }
        break;
    default:
        break;
    }
    raise_at(ErrorKind::FunctionNotFound,
             "Function not found: contains (" + std::string(type_name_of(h.raw_type())) + ", " +
                 std::string(type_name_of(n.raw_type())) + ")",
             pos);
}

}  // namespace rhai::detail
