// Values: construction, destruction of shared objects, accessors, the texts of
// to_string and debug, and structural equality.
#include <algorithm>
#include <atomic>
#include <cassert>
#include <charconv>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <utility>

#include <sanitizer/asan_interface.h>

#include "objects.hpp"
#include "rhai/engine.hpp"
#include "utf8.hpp"

namespace rhai {

namespace detail {

namespace {

// The cast gives delete the object's real type, and with it the right destructor and the size that
// Object::operator delete hands to free_small. `type` must therefore be the type the object was
// made with. Types without an object fall to the default and do nothing.
void destroy_now(Object* object, Type type) noexcept {
    switch (type) {
    case Type::String:
        delete static_cast<StrObj*>(object);
        break;
    case Type::Array:
        delete static_cast<ArrObj*>(object);
        break;
    case Type::Map:
        delete static_cast<MapObj*>(object);
        break;
    case Type::FnPtr:
        delete static_cast<FnObj*>(object);
        break;
    case Type::Range:
        delete static_cast<RangeObj*>(object);
        break;
    case Type::Blob:
        delete static_cast<BlobObj*>(object);
        break;
    case Type::Iterator:
        delete static_cast<IterObj*>(object);
        break;
    case Type::Shared:
        delete static_cast<SharedObj*>(object);
        break;
    default:
        break;
    }
}

// Destroying a deeply nested array recurses once per level; past this depth the
// rest waits in a list so that the native stack stays bounded.
constexpr int k_destroy_depth = 64;
// How many destroy() calls of containers are nested on this thread right now; strings, ranges and
// blobs return before it is raised.
thread_local int t_destroy_depth = 0;
// Objects past the depth limit, kept with their type because destroy_now needs it. The outermost
// destroy() empties the list before it returns.
thread_local std::vector<std::pair<Object*, Type>> t_deferred;

// Printing and comparing nested values stop descending this deep.
constexpr int k_max_nesting = 512;

}  // namespace

// The budget that allocate_elements charges on this thread; null means that blocks are not
// counted.
thread_local MemoryBudget* t_memory = nullptr;

// With arrays nested 200 deep, levels 1 to 64 recurse and level 65 is put in the list. Back at the
// outermost call the loop destroys level 65 with the depth still at 1, so levels 66 to 128 recurse
// below it and 129 is deferred in turn. The native stack thus never holds more than about 64
// levels.
void destroy(Object* object, Type type) noexcept {
    release_object(object);
    // Strings and ranges hold no values: nothing can nest below them.
    if (type == Type::String) {
        delete static_cast<StrObj*>(object);
        return;
    }
    if (type == Type::Range) {
        delete static_cast<RangeObj*>(object);
        return;
    }
    if (type == Type::Blob) {
        delete static_cast<BlobObj*>(object);
        return;
    }
    if (t_destroy_depth >= k_destroy_depth) {
        t_deferred.emplace_back(object, type);
        return;
    }
    ++t_destroy_depth;
    destroy_now(object, type);
    // Only the outermost call drains the list. If inner calls did so too, the recursion would go
    // on from the depth at which it was meant to stop.
    if (t_destroy_depth == 1) {
        while (!t_deferred.empty()) {
            // Copied out and popped before destroying, since destroy_now may add to the list and
            // move its storage.
            const auto [next, next_type] = t_deferred.back();
            t_deferred.pop_back();
            destroy_now(next, next_type);
        }
    }
    --t_destroy_depth;
}

namespace {

// What a value adds to its container's sizes without walking into it: true when
// that is known (strings, scalars, containers whose sizes are remembered).
bool known_sizes(const Value& v, DataSizes& out) noexcept {
    // `out` is written only for types that add something, so callers pass a default one. Scalars,
    // function pointers, ranges and iterators leave it as it is and still count as known.
    switch (v.raw_type()) {
    case Type::String:
        out.strings = str_view(v).size();
        return true;
    case Type::Blob:
        // A BLOB's bytes count as the elements of an array.
        out.arrays = blob_obj(v)->bytes.size();
        out.largest_array = out.arrays;
        return true;
    case Type::Array:
        // `sizes` means something only while `sized` is set; without it the container has to be
        // walked.
        if (arr_obj(v)->sized) {
            out = arr_obj(v)->sizes;
            return true;
        }
        return false;
    case Type::Map:
        if (map_obj(v)->sized) {
            out = map_obj(v)->sizes;
            return true;
        }
        return false;
    default:
        return true;
    }
}

// One container in the middle of data_sizes_walk: the sums so far, the nested containers still to
// visit, and the index of the next one. The pointers lead into the container itself, so it must
// not change during the walk.
struct SizingFrame {
    const Value* container;
    DataSizes sizes;
    std::vector<const Value*> pending;
    std::size_t next = 0;
};

// A container's own entries, with its strings and keys counted and the
// containers it holds set aside for walking.
SizingFrame open_frame(const Value& v) {
    // Nested arrays and maps are set aside even when their sizes are remembered; the walk asks
    // known_sizes about them when their turn comes. A Shared item is looked through first, so that
    // what it holds is what counts.
    SizingFrame frame{&v, {}, {}, 0};
    auto item = [&](const Value& raw) {
        const Value& x = flat(raw);
        if (x.raw_type() == Type::Array || x.raw_type() == Type::Map) {
            frame.pending.push_back(&x);
        } else {
            // What gets here is neither an array nor a map, so known_sizes succeeds and its result
            // can be ignored.
            DataSizes sizes;
            (void)known_sizes(x, sizes);
            frame.sizes.add(sizes);
        }
    };
    if (v.raw_type() == Type::Array) {
        const Array& items = arr_obj(v)->items;
        frame.sizes.arrays = items.size();
        frame.sizes.largest_array = items.size();
        for (const Value& x : items) {
            item(x);
        }
    } else {
        const Map& items = map_obj(v)->items;
        frame.sizes.maps = items.size();
        frame.sizes.largest_map = items.size();
        // As in Rhai, a map's keys do not count towards the string size limit.
        items.each([&](const std::string&, const Value& x) { item(x); });
    }
    return frame;
}

// Stores the sizes in the object itself, so every value that refers to the same object finds them.
// `v` must be an array or a map, already looked through with flat().
void remember(const Value& v, const DataSizes& sizes) noexcept {
    if (v.raw_type() == Type::Array) {
        arr_obj(v)->sizes = sizes;
        arr_obj(v)->sized = true;
    } else {
        map_obj(v)->sizes = sizes;
        map_obj(v)->sized = true;
    }
}

}  // namespace

// A container whose items all know their sizes (the usual case after a small
// change inside it): summed in one pass, nothing allocated. False otherwise.
bool shallow_sizes(const Value& v, DataSizes& out) {
    // Worked out in a local: on failure neither `out` nor the container's remembered sizes are
    // touched.
    DataSizes sizes;
    bool all_known = true;
    auto item = [&](const Value& raw) {
        DataSizes s;
        // Once one item is unknown the rest are skipped. The map loop below depends on this, as it
        // cannot leave each() early the way the array loop returns.
        if (all_known && known_sizes(flat(raw), s)) {
            sizes.add(s);
        } else {
            all_known = false;
        }
    };
    if (v.raw_type() == Type::Array) {
        const Array& items = arr_obj(v)->items;
        sizes.arrays = items.size();
        sizes.largest_array = items.size();
        for (const Value& x : items) {
            item(x);
            if (!all_known) {
                return false;
            }
        }
    } else {
        const Map& items = map_obj(v)->items;
        sizes.maps = items.size();
        sizes.largest_map = items.size();
        items.each([&](const std::string&, const Value& x) { item(x); });
        if (!all_known) {
            return false;
        }
    }
    remember(v, sizes);
    out = sizes;
    return true;
}

// Tries the cheap ways first: remembered sizes, then a single pass over the items. Only when a
// nested container has no sizes of its own is the explicit stack built.
DataSizes data_sizes_walk(const Value& raw) {
    const Value& root = flat(raw);
    DataSizes known;
    if (known_sizes(root, known) || shallow_sizes(root, known)) {
        return known;
    }
    // Depth first without recursion (values may nest thousands deep), reusing
    // what nested containers remember and remembering what is worked out.
    std::vector<SizingFrame> stack;
    stack.push_back(open_frame(root));
    while (true) {
        // Fetched anew on each turn, because pushing a frame may move the stack's storage; that is
        // also why `top` is not used after the push below.
        SizingFrame& top = stack.back();
        if (top.next < top.pending.size()) {
            const Value& child = *top.pending[top.next++];
            DataSizes child_sizes;
            // A child may have become known since it was set aside, for instance when the same
            // object occurs twice in the data: the second time its remembered sizes are simply
            // added.
            if (known_sizes(child, child_sizes)) {
                top.sizes.add(child_sizes);
            } else {
                stack.push_back(open_frame(child));
            }
            continue;
        }
        // Copied because `top` goes away with the pop. The finished sizes are then remembered in
        // the container and added to its parent's frame, so sums flow from the innermost
        // containers outwards.
        const DataSizes done = top.sizes;
        remember(*top.container, done);
        stack.pop_back();
        if (stack.empty()) {
            return done;
        }
        stack.back().sizes.add(done);
    }
}

// Appends while keeping remembered sizes up to date, so that filling an array item by item does
// not call for a new walk after each push. If the sizes were not known before, they stay unknown
// and nothing is measured.
void push_item_slow(Value& array, Value&& item) {
    const ArrObj* before = arr_obj(array);
    const bool had = before->sized;
    DataSizes sizes = before->sizes;
    if (had) {
        // Measured before the item is moved from. The extra 1 is the item's own place in this
        // array: pushing an array of 3 scalars adds 3 + 1 to `arrays`.
        DataSizes added = data_sizes(item);
        added.arrays += 1;
        sizes.add(added);
        // add() keeps the larger of the two largest arrays; this one grew by one.
        sizes.largest_array = std::max(sizes.largest_array, before->items.size() + 1);
    }
    // `before` must not be used from here on: array_mut may give the value another object. The
    // sizes are therefore kept in a local and stored through a fresh arr_obj().
    array_mut(array).push_back(std::move(item));
    if (had) {
        arr_obj(array)->sizes = sizes;
        arr_obj(array)->sized = true;
    }
}

void append_items(Value& array, const Value& more) {
    const ArrObj* before = arr_obj(array);
    const bool had = before->sized;
    DataSizes sizes = before->sizes;
    if (had) {
        // What the items nest, and at most the largest array among them; the
        // array itself is counted by its new length below.
        sizes.add(data_sizes(more));
    }
    // Held while appending, in case `more` is the array (which is then copied first).
    const Value source = more;
    const Array& items = arr_obj(source)->items;
    Array& target = array_mut(array);
    target.insert(target.end(), items.begin(), items.end());
    if (had) {
        ArrObj* after = arr_obj(array);
        // Appending 2 scalars to 3 gives max(3, 2, 5) = 5. The length of `more` takes part in the
        // maximum too, but it cannot exceed the length of the joined array, so it does no harm.
        sizes.largest_array = std::max(sizes.largest_array, after->items.size());
        after->sizes = sizes;
        after->sized = true;
    }
}

// Counts the characters on first use and keeps the number in the string object; a negative `chars`
// means not counted yet. Code that changes the text has to make it negative again or set the new
// count.
std::int64_t char_count(const Value& v) noexcept {
    const StrObj* s = str_obj(v);
    if (s->chars < 0) {
        s->chars = static_cast<std::int64_t>(count_chars(s->text));
    }
    return s->chars;
}

std::string_view type_name_of(Type type) noexcept {
    switch (type) {
    case Type::Unit:
        return "()";
    case Type::Bool:
        return "bool";
    case Type::Int:
        return "i64";
    case Type::Float:
        return "f64";
    case Type::Char:
        return "char";
    case Type::Timestamp:
        return "timestamp";
    case Type::String:
        return "string";
    case Type::Array:
        return "array";
    case Type::Map:
        return "map";
    case Type::FnPtr:
        return "Fn";
    case Type::Range:
        return "range";
    case Type::Blob:
        return "blob";
    case Type::Iterator:
        return "iterator";
    case Type::Shared:
        return "shared";
    }
    return "?";
}

// Looks through Shared, so a shared integer is named "i64". An inclusive range has a name of its
// own, which the type alone cannot tell.
std::string_view type_name_of(const Value& raw) noexcept {
    const Value& v = flat(raw);
    if (v.raw_type() == Type::Range && range_obj(v)->inclusive) {
        return "range=";
    }
    return type_name_of(v.raw_type());
}

std::string format_float(double f) {
    if (std::isnan(f)) {
        return "NaN";
    }
    if (std::isinf(f)) {
        return f < 0 ? "-inf" : "inf";
    }
    char buf[64];
    const double a = std::fabs(f);
    // Zero is kept out because it is below 1e-4 but should read "0.0". So 1e16 and 0.00001 take
    // the scientific form, while 0.0001 is written out in full.
    if (a != 0 && (a >= 1e16 || a < 1e-4)) {
        // Without a precision, to_chars writes the shortest digits that read back as the same
        // double. In both branches the text is far shorter than the buffer, so `ec` needs no
        // check.
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
        std::string s(buf, end);
        // "1.5e-07" / "1e+100" -> "1.5e-7" / "1e100", as Rhai prints them.
        const auto e = s.find('e');
        std::string mantissa = s.substr(0, e);
        std::string exponent = s.substr(e + 1);
        bool negative = false;
        if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
            negative = exponent[0] == '-';
            exponent.erase(0, 1);
        }
        // Drops leading zeros but keeps the last digit: "07" becomes "7", and "100" stays.
        while (exponent.size() > 1 && exponent[0] == '0') {
            exponent.erase(0, 1);
        }
        return mantissa + "e" + (negative ? "-" : "") + exponent;
    }
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    std::string s(buf, end);
    // A whole number such as 100 comes out as "100" and gets ".0", so that its text cannot be
    // taken for an integer's.
    if (s.find('.') == std::string::npos) {
        s += ".0";
    }
    return s;
}

namespace {

// Only the quote in use is escaped: a single quote inside a double-quoted string stays as it is.
// Works on decoded characters, with decode_utf8 moving `i` past each one, so text beyond ASCII is
// copied whole.
void escape_into(std::string& out, std::string_view text, char quote) {
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t c = decode_utf8(text, i);
        switch (c) {
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (c == static_cast<char32_t>(quote)) {
                out += '\\';
                out += quote;
            } else if (c < 0x20 || c == 0x7F) {
                static constexpr char hex[] = "0123456789abcdef";
                out += "\\u{";
                if (c >= 0x10) {
                    out += hex[c >> 4];
                }
                out += hex[c & 0xF];
                out += '}';
            } else {
                append_utf8(out, c);
            }
        }
    }
}

// Declared ahead because containers and values write each other by turns.
void write_value(std::string& out, const Value& raw, bool debug, int depth);

void write_container(std::string& out, const Value& v, int depth) {
    // The outermost container has depth 0, so 512 levels are written out and the one below them is
    // shortened to a placeholder.
    if (depth >= k_max_nesting) {
        out += v.raw_type() == Type::Array ? "[...]" : "#{...}";
        return;
    }
    if (v.raw_type() == Type::Array) {
        out += '[';
        bool first = true;
        for (const Value& item : arr_obj(v)->items) {
            out += first ? "" : ", ";
            first = false;
            // Items are written in debug form even when the container is being displayed: an array
            // holding the string a reads ["a"], with quotes, in both texts.
            write_value(out, item, true, depth + 1);
        }
        out += ']';
        return;
    }
    out += "#{";
    bool first = true;
    for (const auto& [key, item] : map_obj(v)->items) {
        out += first ? "" : ", ";
        first = false;
        out += '"';
        escape_into(out, key, '"');
        out += "\": ";
        write_value(out, item, true, depth + 1);
    }
    out += '}';
}

// `debug` matters only for the unit value, characters and strings. Their display text is bare, and
// the unit value's is empty, while the debug text is quoted or "()".
void write_value(std::string& out, const Value& raw, bool debug, int depth) {
    const Value& v = flat(raw);
    switch (v.raw_type()) {
    case Type::Unit:
        out += debug ? "()" : "";
        break;
    case Type::Bool:
        out += v.raw_bool() ? "true" : "false";
        break;
    case Type::Int:
        out += std::to_string(v.raw_int());
        break;
    case Type::Float:
        out += format_float(v.raw_float());
        break;
    case Type::Char:
        if (debug) {
            out += '\'';
            std::string one;
            append_utf8(one, v.raw_char());
            escape_into(out, one, '\'');
            out += '\'';
        } else {
            append_utf8(out, v.raw_char());
        }
        break;
    case Type::Timestamp:
        out += "<timestamp>";
        break;
    case Type::String:
        if (debug) {
            out += '"';
            escape_into(out, str_view(v), '"');
            out += '"';
        } else {
            out += str_view(v);
        }
        break;
    case Type::Array:
    case Type::Map:
        write_container(out, v, depth);
        break;
    case Type::FnPtr:
        out += "Fn(";
        // Only the name is shown; curried arguments are left out of the text, although
        // equal_values compares them.
        out += fn_obj(v)->name;
        out += ')';
        break;
    case Type::Range: {
        const RangeObj* r = range_obj(v);
        // An open end is left blank: start 2 with an open end reads "2..", and an inclusive range
        // from 1 to 5 reads "1..=5".
        if (!r->open_start) {
            out += std::to_string(r->start);
        }
        out += r->inclusive ? "..=" : "..";
        if (!r->open_end) {
            out += std::to_string(r->end);
        }
        break;
    }
    case Type::Blob: {
        // Hexadecimal bytes in groups of eight.
        static constexpr char hex[] = "0123456789abcdef";
        const auto& bytes = blob_obj(v)->bytes;
        out += '[';
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (i > 0 && i % 8 == 0) {
                out += ' ';
            }
            out += hex[bytes[i] >> 4];
            out += hex[bytes[i] & 0xF];
        }
        out += ']';
        break;
    }
    case Type::Iterator:
        out += "<iterator>";
        break;
    case Type::Shared:
        break;
    }
}

// Values of different types are unequal without conversion, so the integer 1 does not equal the
// float 1.0. Shared values are compared by what they hold.
bool equal_values(const Value& a_raw, const Value& b_raw, int depth) noexcept {
    const Value& a = flat(a_raw);
    const Value& b = flat(b_raw);
    if (a.raw_type() != b.raw_type()) {
        return false;
    }
    switch (a.raw_type()) {
    case Type::Unit:
        return true;
    case Type::Bool:
        return a.raw_bool() == b.raw_bool();
    case Type::Int:
    case Type::Timestamp:
        return a.raw_int() == b.raw_int();
    case Type::Float:
        // Plain floating-point comparison: NaN does not equal itself, and 0.0 equals -0.0.
        return a.raw_float() == b.raw_float();
    case Type::Char:
        return a.raw_char() == b.raw_char();
    case Type::String:
        return str_view(a) == str_view(b);
    case Type::Array: {
        // The same object is equal to itself without a look at its items. This holds even for an
        // array with a NaN in it, which would not equal a copy of itself compared item by item.
        if (a.object() == b.object()) {
            return true;
        }
        const Array& x = arr_obj(a)->items;
        const Array& y = arr_obj(b)->items;
        // Two distinct arrays nested 512 deep or more count as unequal, as the comparison stops
        // before it can tell.
        if (x.size() != y.size() || depth >= k_max_nesting) {
            return false;
        }
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!equal_values(x[i], y[i], depth + 1)) {
                return false;
            }
        }
        return true;
    }
    case Type::Map: {
        if (a.object() == b.object()) {
            return true;
        }
        const Map& x = map_obj(a)->items;
        const Map& y = map_obj(b)->items;
        if (x.size() != y.size() || depth >= k_max_nesting) {
            return false;
        }
        bool same = true;
        x.each([&](const std::string& key, const Value& item) {
            // each() cannot be left early, so after the first difference the lookups are skipped.
            // With equal counts and distinct keys, finding each key of `x` in `y` is enough; `y`
            // needs no pass of its own.
            const Value* other = same ? y.get(key) : nullptr;
            same = other != nullptr && equal_values(item, *other, depth + 1);
        });
        return same;
    }
    case Type::FnPtr: {
        const FnObj* x = fn_obj(a);
        const FnObj* y = fn_obj(b);
        if (x->name != y->name || x->curried.size() != y->curried.size()) {
            return false;
        }
        for (std::size_t i = 0; i < x->curried.size(); ++i) {
            if (!equal_values(x->curried[i], y->curried[i], depth + 1)) {
                return false;
            }
        }
        return true;
    }
    case Type::Range: {
        const RangeObj* x = range_obj(a);
        const RangeObj* y = range_obj(b);
        return x->start == y->start && x->end == y->end && x->inclusive == y->inclusive &&
               x->open_start == y->open_start && x->open_end == y->open_end;
    }
    case Type::Blob:
        return blob_obj(a)->bytes == blob_obj(b)->bytes;
    case Type::Iterator:
    case Type::Shared:
        // Iterators are equal only when they are the same object; their state is not compared.
        return a.object() == b.object();
    }
    return false;
}

}  // namespace

// Gives the same text as to_display but appends to a string that exists already. Strings, integers
// and characters skip write_value, and integers also avoid a temporary string.
void append_display(std::string& out, const Value& raw) {
    const Value& v = flat(raw);
    switch (v.raw_type()) {
    case Type::String:
        out += str_view(v);
        return;
    case Type::Int: {
        // The longest i64, -9223372036854775808, takes 20 characters, so the conversion always
        // fits.
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.raw_int());
        out.append(buf, end);
        return;
    }
    case Type::Char:
        append_utf8(out, v.raw_char());
        return;
    default:
        write_value(out, v, false, 0);
    }
}

std::string to_display(const Value& v) {
    std::string out;
    write_value(out, v, false, 0);
    return out;
}

std::string to_debug_text(const Value& v) {
    std::string out;
    write_value(out, v, true, 0);
    return out;
}

}  // namespace detail

using namespace detail;

Value::Value(std::string_view s) : Value(make_string(std::string(s))) {}

Value::Value(Array items) : Value(make_array(std::move(items))) {}

Value::Value(Map items) : Value(make_map(std::move(items))) {}

// Looks through one Shared cell and reports the type of what it holds, so callers of the public
// interface do not see Shared for an ordinary captured value.
Type Value::type() const noexcept { return m_type == Type::Shared ? shared_obj(*this)->value.raw_type() : m_type; }

std::string_view Value::type_name() const noexcept { return type_name_of(*this); }

// As with the accessors below, the caller must have checked the type: the assert disappears when
// NDEBUG is defined, and the raw read that follows checks nothing itself.
bool Value::as_bool() const noexcept {
    assert(is_bool());
    return flat(*this).raw_bool();
}
std::int64_t Value::as_int() const noexcept {
    assert(is_int());
    return flat(*this).raw_int();
}
double Value::as_float() const noexcept {
    assert(is_float());
    return flat(*this).raw_float();
}
char32_t Value::as_char() const noexcept {
    assert(is_char());
    return flat(*this).raw_char();
}
std::string_view Value::as_string() const noexcept {
    assert(is_string());
    return str_view(flat(*this));
}
const Array& Value::as_array() const noexcept {
    assert(is_array());
    return arr_obj(flat(*this))->items;
}
const Map& Value::as_map() const noexcept {
    assert(is_map());
    return map_obj(flat(*this))->items;
}
// Goes through detail::array_mut rather than to `items` directly, as that is the path for changes.
// The qualification is needed because the plain name would find this member, which takes no
// arguments. map_mut does the same.
Array& Value::array_mut() {
    assert(is_array());
    return detail::array_mut(flat(*this));
}
Map& Value::map_mut() {
    assert(is_map());
    return detail::map_mut(flat(*this));
}

std::string Value::to_string() const { return to_display(*this); }
std::string Value::to_debug() const { return to_debug_text(*this); }

bool operator==(const Value& a, const Value& b) noexcept { return equal_values(a, b, 0); }

std::string Error::to_string() const {
    if (line == 0) {
        return message;
    }
    return message + " (line " + std::to_string(line) + ", position " + std::to_string(position) + ")";
}

// --- Map --------------------------------------------------------------------------

namespace {

// A block for `room` entries of a map of a few entries, counted where arrays'
// elements are.
Map::value_type* allocate_entries(std::size_t room) {
    return static_cast<Map::value_type*>(allocate_elements(room * sizeof(Map::value_type)));
}

// `made` is how many entries were constructed, `room` how many the block was allocated for. Both
// are needed: destroying past `made` would touch raw memory, and a wrong `room` would give back
// the wrong number of bytes.
void free_entries(Map::value_type* block, std::size_t made, std::size_t room) noexcept {
    for (std::size_t i = 0; i < made; ++i) {
        std::destroy_at(&block[i]);
    }
    free_elements(block, room * sizeof(Map::value_type));
}

// A new block of `room` with copies of the `count` entries of `from` (when
// copying fails, the block is freed and `from` is as it was).
Map::value_type* copy_entries(const Map::value_type* from, std::size_t count, std::size_t room) {
    // With `count` 0, `from` is not read and may be null, which is how add() gets its first block.
    Map::value_type* block = allocate_entries(room);
    std::size_t made = 0;
    try {
        for (; made < count; ++made) {
            new (block + made) Map::value_type(from[made]);
        }
    } catch (...) {
        free_entries(block, made, room);
        throw;
    }
    return block;
}

}  // namespace

// --- the large table ---

Map::Large* Map::new_large(std::size_t capacity) {
    // Even the table's own header is taken from allocate_elements, so that it is charged to the
    // budget like the entries. It therefore needs placement new here and an explicit destructor
    // call in free_large.
    void* raw = allocate_elements(sizeof(Large));
    auto* large = new (raw) Large;
    try {
        large->slots = static_cast<Large::Slot*>(allocate_elements(capacity * sizeof(Large::Slot)));
    } catch (...) {
        large->~Large();
        free_elements(raw, sizeof(Large));
        throw;
    }
    // The slots arrive as raw memory. A null entry marks a free slot, and searches, copying and
    // freeing all rely on that mark.
    std::fill_n(large->slots, capacity, Large::Slot{0, nullptr});
    large->capacity = capacity;
    return large;
}

// Takes a table that is only partly filled as well, which copy_large and add() use to clean up
// after a failure. Each entry has a block of its own and is freed separately from the slots.
void Map::free_large(Large* large) noexcept {
    for (std::size_t i = 0; i < large->capacity; ++i) {
        if (value_type* entry = large->slots[i].entry) {
            std::destroy_at(entry);
            free_elements(entry, sizeof(value_type));
        }
    }
    free_elements(large->slots, large->capacity * sizeof(Large::Slot));
    large->~Large();
    free_elements(large, sizeof(Large));
}

// Linear probing from the hash's home slot. The mask works only when the capacity is a power of
// two, and the loop ends only because a free slot exists, which the half-full rule in add_large
// provides. Equal keys are not looked for.
void Map::place(Large& large, value_type* entry, std::uint64_t hash) noexcept {
    const std::size_t mask = large.capacity - 1;
    std::size_t i = hash & mask;
    while (large.slots[i].entry != nullptr) {
        i = (i + 1) & mask;
    }
    large.slots[i] = {hash, entry};
    ++large.count;
}

Map::Large* Map::copy_large(const Large& from) {
    Large* large = new_large(from.capacity);
    try {
        for (std::size_t i = 0; i < from.capacity; ++i) {
            if (const value_type* entry = from.slots[i].entry) {
                void* raw = allocate_elements(sizeof(value_type));
                try {
                    // Each entry goes into the same slot as in the source. As the capacity is
                    // equal, the probe runs stay valid and nothing has to be hashed or placed
                    // again.
                    large->slots[i] = {from.slots[i].hash, new (raw) value_type(*entry)};
                } catch (...) {
                    free_elements(raw, sizeof(value_type));
                    throw;
                }
                ++large->count;
            }
        }
    } catch (...) {
        free_large(large);
        throw;
    }
    return large;
}

// The key must not be in the table yet; there is no check. The returned reference stays valid
// while other keys are added, because growing moves only the slots, not the entries.
Value& Map::add_large(Large& large, std::string_view key) {
    // At most half full: past that the table doubles (the entries stay where
    // they are).
    if ((large.count + 1) * 2 > large.capacity) {
        const std::size_t capacity = large.capacity * 2;
        auto* slots = static_cast<Large::Slot*>(allocate_elements(capacity * sizeof(Large::Slot)));
        std::fill_n(slots, capacity, Large::Slot{0, nullptr});
        Large::Slot* old = large.slots;
        const std::size_t old_capacity = large.capacity;
        large.slots = slots;
        large.capacity = capacity;
        // place() counts each entry again as it goes in.
        large.count = 0;
        for (std::size_t i = 0; i < old_capacity; ++i) {
            if (old[i].entry != nullptr) {
                // The stored hash is reused, so growing does not read the keys.
                place(large, old[i].entry, old[i].hash);
            }
        }
        free_elements(old, old_capacity * sizeof(Large::Slot));
    }
    void* raw = allocate_elements(sizeof(value_type));
    value_type* entry = nullptr;
    try {
        entry = new (raw) value_type(std::string(key), Value());
    } catch (...) {
        free_elements(raw, sizeof(value_type));
        throw;
    }
    // Placed only once the entry is complete: if making it fails, the table's entries are
    // unchanged, though the table may have grown.
    place(large, entry, hash_of(key));
    large.sorted_ok = false;
    return entry->second;
}

// Searches along the probe run until the key or a free slot turns up, then closes the gap by
// moving later entries back.
bool Map::erase_large(Large& large, std::string_view key) noexcept {
    const std::uint64_t h = hash_of(key);
    const std::size_t mask = large.capacity - 1;
    std::size_t i = h & mask;
    while (true) {
        const Large::Slot& slot = large.slots[i];
        if (slot.entry == nullptr) {
            return false;
        }
        if (slot.hash == h && same_key(slot.entry->first, key)) {
            break;
        }
        i = (i + 1) & mask;
    }
    value_type* gone = large.slots[i].entry;
    // The entries after it on its run move back where a search still finds
    // them, so that no slot is ever left marked as removed.
    std::size_t j = i;
    while (true) {
        j = (j + 1) & mask;
        const Large::Slot& next = large.slots[j];
        if (next.entry == nullptr) {
            break;
        }
        const std::size_t home = next.hash & mask;
        // An entry may stay if its home slot lies after the gap, cyclically; otherwise a search
        // would stop at the gap and miss it. With 8 slots and three entries of home 6 in slots 6,
        // 7 and 0, removing the first moves the one in 7 to 6 and the one in 0 to 7. Slot 0 is
        // then cleared.
        const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (!stays) {
            large.slots[i] = next;
            i = j;
        }
    }
    large.slots[i] = {0, nullptr};
    --large.count;
    large.sorted_ok = false;
    // Destroyed last, when the table is whole again, because destroying the value may free a good
    // deal more.
    std::destroy_at(gone);
    free_elements(gone, sizeof(value_type));
    return true;
}

Map::Map(const Map& other) {
    if (other.m_large != nullptr) {
        m_large = copy_large(*other.m_large);
        return;
    }
    if (other.m_count == 0) {
        return;
    }
    // The copy gets a block of exactly the entries it has, so the next key added to it makes a
    // larger one. Entries keep their positions, which is why the order can be copied as it stands.
    m_entries = copy_entries(other.m_entries, other.m_count, other.m_count);
    m_count = other.m_count;
    m_room = other.m_count;
    std::memcpy(m_order, other.m_order, sizeof m_order);
}

// Overwrites this map's fields without freeing anything, so the map must own no block or table
// when this is called. The other map is left empty and usable.
void Map::steal(Map& other) noexcept {
    m_entries = other.m_entries;
    m_count = other.m_count;
    m_room = other.m_room;
    std::memcpy(m_order, other.m_order, sizeof m_order);
    m_large = other.m_large;
    m_layout = 0;
    other.m_entries = nullptr;
    other.m_count = 0;
    other.m_room = 0;
    other.m_large = nullptr;
    other.m_layout = 0;
}

// Frees whichever form is in use. A small map's block has to be freed even with no entries left,
// which is why the pointer is tested and not the count.
void Map::drop() noexcept {
    if (m_large != nullptr) {
        free_large(m_large);
        m_large = nullptr;
    } else if (m_entries != nullptr) {
        free_entries(m_entries, m_count, m_room);
    }
    m_entries = nullptr;
    m_count = 0;
    m_room = 0;
}

const Value& Map::at(std::string_view key) const {
    const Value* v = get(key);
    if (v == nullptr) {
        throw std::out_of_range("no such key in the map: " + std::string(key));
    }
    return *v;
}

// Adds a key that must not be present yet; callers look it up first. Entries are stored in the
// order they are added, and m_order lists their positions by key. The new value is the unit value
// until the caller assigns it.
Value& Map::add(std::string_view key) {
    if (m_large == nullptr && m_count < k_small) {
        if (m_count == m_room) {
            // A larger block: the entries move.
            const std::size_t room = std::min<std::size_t>(k_small, std::max<std::size_t>(4, m_room * 2u));
            value_type* block = copy_entries(m_entries, m_count, room);
            if (m_entries != nullptr) {
                free_entries(m_entries, m_count, m_room);
            }
            m_entries = block;
            m_room = static_cast<std::uint8_t>(room);
            // Reset because the entries now lie elsewhere. Adding into spare room moves no entry
            // and leaves the layout alone.
            m_layout = 0;
        }
        value_type* entry = new (m_entries + m_count) value_type(std::string(key), Value());
        std::size_t at = m_count;
        // One step of an insertion sort. With "b" and "d" stored and order 0, 1, adding "c" at
        // position 2 shifts the 1 along and gives 0, 2, 1, which reads b, c, d.
        while (at > 0 && std::string_view(m_entries[m_order[at - 1]].first) > key) {
            m_order[at] = m_order[at - 1];
            --at;
        }
        m_order[at] = m_count;
        ++m_count;
        return entry->second;
    }
    if (m_large == nullptr) {
        // Past a few entries the keys are hashed: the entries move into a table.
        Large* large = new_large(4 * k_small);
        try {
            for (std::size_t i = 0; i < m_count; ++i) {
                // Values are copied, not moved, so that if memory runs out halfway the small map
                // is still complete and only the new table is thrown away.
                add_large(*large, m_entries[i].first) = m_entries[i].second;
            }
        } catch (...) {
            free_large(large);
            throw;
        }
        free_entries(m_entries, m_count, m_room);
        m_entries = nullptr;
        m_count = 0;
        m_room = 0;
        m_large = large;
        m_layout = 0;
    }
    return add_large(*m_large, key);
}

// A missing key is added with the unit value, so reading through this operator can change the map;
// get() and at() do not add.
Value& Map::operator[](std::string_view key) {
    if (Value* v = get(key)) {
        return *v;
    }
    return add(key);
}

// True when the key was new, false when an existing value was replaced.
bool Map::insert_or_assign(std::string_view key, Value value) {
    if (Value* v = get(key)) {
        *v = std::move(value);
        return false;
    }
    add(key) = std::move(value);
    return true;
}

// Unlike insert_or_assign, an existing value is kept and the given one is dropped.
bool Map::emplace(std::string_view key, Value value) {
    if (contains(key)) {
        return false;
    }
    add(key) = std::move(value);
    return true;
}

// Fills an empty map in one go, without lookups or sorting. The caller vouches that the keys are
// distinct and that `order` lists positions 0 to n - 1 by ascending key. Keys are copied, values
// are moved from.
void Map::assign_distinct(const std::string* keys, Value* values, const std::uint8_t* order, std::size_t n) {
    assert(empty() && m_large == nullptr && n <= k_small);
    if (n == 0) {
        return;
    }
    value_type* block = allocate_entries(n);
    std::size_t made = 0;
    try {
        for (; made < n; ++made) {
            new (block + made) value_type(keys[made], std::move(values[made]));
        }
    } catch (...) {
        free_entries(block, made, n);
        throw;
    }
    // The map is empty but may still own a block from earlier entries, which must go before the
    // pointer is replaced.
    drop();
    m_entries = block;
    m_count = static_cast<std::uint8_t>(n);
    m_room = static_cast<std::uint8_t>(n);
    std::memcpy(m_order, order, n);
    m_layout = 0;
}

namespace detail {

namespace {

// Blocks of at least this size are kept when given back.
constexpr std::size_t k_kept_block = 64 * 1024;

// Set when the thread's blocks have gone (as the thread ends): arrays freed after
// that free their blocks at once.
thread_local bool t_blocks_gone = false;

// The blocks one thread keeps, oldest first, within a bound on their number and
// their total size.
class KeptBlocks {
public:
    KeptBlocks() = default;
    KeptBlocks(const KeptBlocks&) = delete;
    KeptBlocks& operator=(const KeptBlocks&) = delete;
    ~KeptBlocks() {
        // Set first, so that kept_blocks() stops handing out this object once it is being
        // destroyed.
        t_blocks_gone = true;
        while (m_count != 0) {
            release(0);
        }
    }
    void* take(std::size_t bytes) noexcept {
        // Looks from the newest block back and takes only an exact size, so the caller gets what
        // it would have got from the allocator.
        for (std::size_t i = m_count; i-- > 0;) {
            if (m_blocks[i].bytes == bytes) {
                void* block = m_blocks[i].block;
                remove(i);
                unpoison(block, bytes);
                return block;
            }
        }
        return nullptr;
    }
    void keep(void* block, std::size_t bytes) noexcept {
        // A block larger than the whole bound could not fit even after everything else was
        // released; this check also lets the loop below end.
        if (bytes > k_max_total) {
            ::operator delete(block);
            return;
        }
        // The oldest blocks go first until both the number and the total leave room for this one.
        while (m_count == k_max_blocks || m_total + bytes > k_max_total) {
            release(0);
        }
        poison(block, bytes);
        m_blocks[m_count++] = {block, bytes};
        m_total += bytes;
    }

private:
    static constexpr std::size_t k_max_blocks = 16;
    static constexpr std::size_t k_max_total = 8 * 1024 * 1024;
    struct Block {
        void* block;
        std::size_t bytes;
    };
    // A kept block is as good as freed: under AddressSanitizer any use of it is
    // reported until it is handed out again.
    static void poison(void* block, std::size_t bytes) noexcept { ASAN_POISON_MEMORY_REGION(block, bytes); }
    static void unpoison(void* block, std::size_t bytes) noexcept { ASAN_UNPOISON_MEMORY_REGION(block, bytes); }
    void release(std::size_t i) noexcept {
        void* block = m_blocks[i].block;
        // Must come before the block returns to the allocator, which would otherwise receive
        // memory still marked as unusable.
        unpoison(block, m_blocks[i].bytes);
        remove(i);
        ::operator delete(block);
    }
    void remove(std::size_t i) noexcept {
        m_total -= m_blocks[i].bytes;
        // Shifted down rather than filled from the end, to keep the blocks in order of age.
        for (std::size_t j = i + 1; j < m_count; ++j) {
            m_blocks[j - 1] = m_blocks[j];
        }
        --m_count;
    }
    Block m_blocks[k_max_blocks] = {};
    std::size_t m_count = 0;
    std::size_t m_total = 0;
};

KeptBlocks* kept_blocks() {
    // The flag is a plain bool and needs no destructor, so it can still be read while the thread's
    // other objects go. Callers treat null as having no store and use the allocator directly.
    if (t_blocks_gone) {
        return nullptr;
    }
    thread_local KeptBlocks blocks;
    return &blocks;
}

// Set when the thread's small blocks have gone (as the thread ends).
thread_local bool t_small_gone = false;

// Small blocks (objects, the entries of small maps and arrays) given back by one
// thread, by size in steps of 16 bytes, a few of each size: a script makes and
// drops such blocks at almost every step, and taking one from here costs a
// fraction of a trip through the allocator.
class SmallBlocks {
public:
    static constexpr std::size_t k_step = 16;
    static constexpr std::size_t k_largest = 512;

    SmallBlocks() = default;
    SmallBlocks(const SmallBlocks&) = delete;
    SmallBlocks& operator=(const SmallBlocks&) = delete;
    ~SmallBlocks() {
        t_small_gone = true;
        for (std::size_t i = 0; i < std::size(m_shelves); ++i) {
            Shelf& shelf = m_shelves[i];
            while (shelf.count != 0) {
                void* block = shelf.blocks[--shelf.count];
                // Shelf i holds blocks of i * 16 bytes, the same length that keep() poisoned.
                ASAN_UNPOISON_MEMORY_REGION(block, i * k_step);
                ::operator delete(block);
            }
        }
    }
    // Rounds up: 1 to 16 bytes give shelf 1, 17 give shelf 2, and 512 give shelf 32.
    static std::size_t shelf_of(std::size_t bytes) noexcept { return (bytes + k_step - 1) / k_step; }
    void* take(std::size_t shelf, std::size_t bytes) noexcept {
        Shelf& s = m_shelves[shelf];
        if (s.count == 0) {
            return nullptr;
        }
        // The block given back last is taken first.
        void* block = s.blocks[--s.count];
        ASAN_UNPOISON_MEMORY_REGION(block, bytes);
        return block;
    }
    bool keep(std::size_t shelf, void* block, std::size_t bytes) noexcept {
        Shelf& s = m_shelves[shelf];
        // A full shelf refuses the block, and free_small hands it to the allocator. With 32 blocks
        // on each shelf a thread keeps at most 264 KiB here.
        if (s.count == k_per_shelf) {
            return false;
        }
        // A kept block is as good as freed: under AddressSanitizer any use of it
        // is reported until it is handed out again.
        ASAN_POISON_MEMORY_REGION(block, bytes);
        s.blocks[s.count++] = block;
        return true;
    }

private:
    static constexpr std::size_t k_per_shelf = 32;
    struct Shelf {
        void* blocks[k_per_shelf];
        std::size_t count = 0;
    };
    // One more than 512 / 16, since the shelf numbers run from 0 to 32.
    Shelf m_shelves[k_largest / k_step + 1];
};

SmallBlocks* small_blocks() noexcept {
    if (t_small_gone) {
        return nullptr;
    }
    thread_local SmallBlocks blocks;
    return &blocks;
}

// A block of `bytes` (rounded up to its shelf's size, so that any block of the
// shelf fits), from the thread's small blocks when there is one.
void* allocate_small(std::size_t bytes) {
    if (bytes <= SmallBlocks::k_largest) {
        const std::size_t shelf = SmallBlocks::shelf_of(bytes);
        // The rounded size is used even when the allocator supplies the block: 40 bytes become 48,
        // and once freed the block may serve a request for 48.
        const std::size_t rounded = shelf * SmallBlocks::k_step;
        if (SmallBlocks* small = small_blocks()) {
            if (void* block = small->take(shelf, rounded)) {
                return block;
            }
        }
        return ::operator new(rounded);
    }
    return ::operator new(bytes);
}

// `bytes` must be the size given to allocate_small, as it alone decides the shelf. A wrong size
// would later hand the block out as larger or smaller than it is.
void free_small(void* block, std::size_t bytes) noexcept {
    if (bytes <= SmallBlocks::k_largest) {
        const std::size_t shelf = SmallBlocks::shelf_of(bytes);
        if (SmallBlocks* small = small_blocks()) {
            if (small->keep(shelf, block, shelf * SmallBlocks::k_step)) {
                return;
            }
        }
    }
    ::operator delete(block);
}

}  // namespace

void* Object::operator new(std::size_t bytes) { return allocate_small(bytes); }
void Object::operator delete(void* block, std::size_t bytes) noexcept { free_small(block, bytes); }

// Every block starts with the budget it was counted in, so that it gives back
// to that budget when it goes (16 bytes, keeping the elements' alignment).
struct BlockHeader {
    MemoryBudget* budget;
    std::size_t pad;
};
static_assert(sizeof(BlockHeader) == 16);

void* allocate_elements(std::size_t bytes) {
    // Without this the sum below could wrap around and give a tiny block for a huge request.
    if (bytes > SIZE_MAX - sizeof(BlockHeader)) {
        throw std::bad_array_new_length();
    }
    const std::size_t total = bytes + sizeof(BlockHeader);
    // Counted before it is taken: a block that would pass the budget is never made.
    MemoryBudget* budget = t_memory;
    if (budget != nullptr) {
        charge_budget(*budget, total);
        // Raised after charging, so a charge that throws leaves the number of holders as it was.
        ++budget->holders;
    }
    void* raw = nullptr;
    // The size compared includes the header, here and in free_elements, so both agree on which
    // blocks are kept.
    if (total >= k_kept_block) {
        if (KeptBlocks* kept = kept_blocks()) {
            raw = kept->take(total);
        }
    }
    if (raw == nullptr) {
        try {
            raw = allocate_small(total);
        } catch (...) {
            // Undoes the charge made above, since no block came of it.
            release_budget(budget, total);
            throw;
        }
    }
    auto* header = static_cast<BlockHeader*>(raw);
    header->budget = budget;
    // Callers see only the memory after the header; free_elements steps back by the same 16 bytes.
    return header + 1;
}

void free_elements(void* block, std::size_t bytes) noexcept {
    auto* header = static_cast<BlockHeader*>(block) - 1;
    const std::size_t total = bytes + sizeof(BlockHeader);
    // The budget comes from the header and not from t_memory, as the block may be freed while
    // another budget is in force. It must be read before the block is kept, because a kept block
    // is poisoned. Blocks kept for reuse are thus charged to no budget; taking one charges it
    // again.
    release_budget(header->budget, total);
    if (total >= k_kept_block) {
        if (KeptBlocks* kept = kept_blocks()) {
            kept->keep(header, total);
            return;
        }
    }
    free_small(header, total);
}

}  // namespace detail

std::uint64_t Map::next_layout() noexcept {
    // Shared by all threads, so that no two maps ever have the same layout.
    static std::atomic<std::uint64_t> next{1};
    // Only uniqueness matters, and the atomic addition gives that without ordering other memory.
    // Counting starts at 1, so 0, the value to which changes reset m_layout, is never handed out.
    return next.fetch_add(1, std::memory_order_relaxed);
}

bool Map::erase(std::string_view key) {
    if (m_large != nullptr) {
        if (!erase_large(*m_large, key)) {
            return false;
        }
        m_layout = 0;
        return true;
    }
    const int found = find_small(key);
    if (found < 0) {
        return false;
    }
    const auto i = static_cast<std::uint8_t>(found);
    const auto last = static_cast<std::uint8_t>(m_count - 1);
    // The last entry takes the place of the one that goes. Its key is copied
    // first, so that a failure leaves the map as it was; the value that goes
    // is freed once the map is whole again.
    std::string last_key = i != last ? m_entries[last].first : std::string();
    // Moved to a local so that the value is destroyed when the function returns, after the
    // entries, order and count agree again.
    Value gone = std::move(m_entries[i].second);
    if (i != last) {
        Value moved = std::move(m_entries[last].second);
        // Both entries are destroyed and one is built anew in the gap. Key and value of the last
        // entry were put aside before this.
        std::destroy_at(&m_entries[last]);
        std::destroy_at(&m_entries[i]);
        new (m_entries + i) value_type(std::move(last_key), std::move(moved));
    } else {
        std::destroy_at(&m_entries[i]);
    }
    // Removes position i from the order and renames the moved entry's position. With entries b, d,
    // c and order 0, 2, 1, erasing b moves c to position 0: the 0 is skipped, 2 becomes 0 and 1
    // stays, giving 0, 1 for c, d.
    std::size_t w = 0;
    for (std::size_t r = 0; r < m_count; ++r) {
        if (m_order[r] != i) {
            m_order[w++] = m_order[r] == last ? i : m_order[r];
        }
    }
    --m_count;
    m_layout = 0;
    return true;
}

// Only for a map that has its large table. The list is built on the first call after a key is
// added or erased and reused until the next such change, so this writes to the table even through
// a const map. Changing a value does not affect it.
const std::vector<Map::value_type*>& Map::sorted() const {
    Large& large = *m_large;
    if (!large.sorted_ok) {
        large.sorted.clear();
        large.sorted.reserve(large.count);
        for (std::size_t i = 0; i < large.capacity; ++i) {
            if (value_type* entry = large.slots[i].entry) {
                large.sorted.push_back(entry);
            }
        }
        std::sort(large.sorted.begin(), large.sorted.end(),
                  [](const value_type* a, const value_type* b) { return a->first < b->first; });
        large.sorted_ok = true;
    }
    return large.sorted;
}

// --- Scope ------------------------------------------------------------------------

Scope::~Scope() {
    // The values are moved out and the entries cleared first, so that release_values gets them all
    // together instead of each going with its entry.
    std::vector<Value> values;
    values.reserve(m_entries.size());
    for (Entry& e : m_entries) {
        values.push_back(std::move(e.value));
    }
    m_entries.clear();
    release_values(values);
}

// Searched from the newest entry back, so a variable declared later hides an earlier one of the
// same name.
const Scope::Entry* Scope::find(std::string_view name) const {
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
        if (it->name == name) {
            return &*it;
        }
    }
    return nullptr;
}

Scope::Entry* Scope::find(std::string_view name) {
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
        if (it->name == name) {
            return &*it;
        }
    }
    return nullptr;
}

std::optional<Value> Scope::get(std::string_view name) const {
    const Entry* e = find(name);
    if (e == nullptr) {
        return std::nullopt;
    }
    // The value is looked up through Shared, so the caller gets what the cell holds and not the
    // cell.
    return flat(e->value);
}

bool Scope::set(std::string_view name, Value value) {
    Entry* e = find(name);
    // Only the newest entry of that name counts: a constant that hides a variable makes this fail,
    // and the variable behind it is not touched.
    if (e == nullptr || e->constant) {
        return false;
    }
    // Assigned through flat(), so a shared variable keeps its cell and everything else that refers
    // to the cell sees the new value.
    flat(e->value) = std::move(value);
    return true;
}

// Drops the entries added since the scope had `size` of them. A size at or above the present one
// changes nothing, so the scope is never padded with empty entries.
void Scope::rewind(std::size_t size) {
    if (size < m_entries.size()) {
        m_entries.resize(size);
    }
}

}  // namespace rhai
