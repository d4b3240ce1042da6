// The dynamic value of the Rhai interpreter. Small values ((), bool, int, float,
// char, timestamp) live inline; strings, arrays, maps, function pointers and ranges
// are reference-counted objects that are copied on write, so assigning or passing a
// value behaves as a copy while costing only a counter increment.
//
// Values are not thread-safe: an engine and everything it hands out belong to one
// thread at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace rhai {

// The kinds of value. Everything from String on lives in a shared object.
enum class Type : std::uint8_t {
    Unit,
    Bool,
    Int,
    Float,
    Char,
    Timestamp,
    String,
    Array,
    Map,
    FnPtr,
    Range,
    Iterator,
    Shared,
};

class Value;

// Rhai's array: an ordered list of values.
using Array = std::vector<Value>;
// Rhai's object map: keys kept in byte order.
using Map = std::map<std::string, Value, std::less<>>;

namespace detail {
// Header of every shared object; the rest of each object is private to the library.
struct Object {
    std::uint32_t refs = 1;
};
void destroy(Object* object, Type type) noexcept;
}  // namespace detail

class Value {
public:
    Value() noexcept : m_type(Type::Unit), m_bits(0) {}
    Value(bool b) noexcept : m_type(Type::Bool), m_bits(0) { m_bool = b; }
    Value(std::int64_t i) noexcept : m_type(Type::Int), m_int(i) {}
    Value(int i) noexcept : m_type(Type::Int), m_int(i) {}
    Value(double f) noexcept : m_type(Type::Float), m_float(f) {}
    Value(std::string_view s);
    Value(const char* s) : Value(std::string_view(s)) {}
    Value(const std::string& s) : Value(std::string_view(s)) {}
    Value(Array items);
    Value(Map items);
    static Value from_char(char32_t c) noexcept {
        Value v;
        v.m_type = Type::Char;
        v.m_char = c;
        return v;
    }

    Value(const Value& other) noexcept : m_type(other.m_type), m_bits(other.m_bits) { retain(); }
    Value(Value&& other) noexcept : m_type(other.m_type), m_bits(other.m_bits) { other.m_type = Type::Unit; }
    Value& operator=(const Value& other) noexcept {
        other.retain();
        release();
        m_type = other.m_type;
        m_bits = other.m_bits;
        return *this;
    }
    Value& operator=(Value&& other) noexcept {
        if (this != &other) {
            release();
            m_type = other.m_type;
            m_bits = other.m_bits;
            other.m_type = Type::Unit;
        }
        return *this;
    }
    ~Value() { release(); }

    // Back to ().
    void reset() noexcept {
        release();
        m_type = Type::Unit;
    }

    void swap(Value& other) noexcept {
        std::swap(m_type, other.m_type);
        std::swap(m_bits, other.m_bits);
    }

    // The kind of the value; a shared (captured) variable reports what it holds.
    [[nodiscard]] Type type() const noexcept;
    // The name that the script function type_of gives ("i64", "string", "()", ...).
    [[nodiscard]] std::string_view type_name() const noexcept;

    [[nodiscard]] bool is_unit() const noexcept { return type() == Type::Unit; }
    [[nodiscard]] bool is_bool() const noexcept { return type() == Type::Bool; }
    [[nodiscard]] bool is_int() const noexcept { return type() == Type::Int; }
    [[nodiscard]] bool is_float() const noexcept { return type() == Type::Float; }
    [[nodiscard]] bool is_char() const noexcept { return type() == Type::Char; }
    [[nodiscard]] bool is_string() const noexcept { return type() == Type::String; }
    [[nodiscard]] bool is_array() const noexcept { return type() == Type::Array; }
    [[nodiscard]] bool is_map() const noexcept { return type() == Type::Map; }

    // Accessors; each requires the value to be of that kind (checked by assertion).
    [[nodiscard]] bool as_bool() const noexcept;
    [[nodiscard]] std::int64_t as_int() const noexcept;
    [[nodiscard]] double as_float() const noexcept;
    [[nodiscard]] char32_t as_char() const noexcept;
    [[nodiscard]] std::string_view as_string() const noexcept;
    [[nodiscard]] const Array& as_array() const noexcept;
    [[nodiscard]] const Map& as_map() const noexcept;
    // Writable access; copies the array or map first when it is shared with others.
    [[nodiscard]] Array& array_mut();
    [[nodiscard]] Map& map_mut();

    // The text that print and to_string give, and the one that debug gives.
    [[nodiscard]] std::string to_string() const;
    [[nodiscard]] std::string to_debug() const;

    // Structural equality: same kind and same contents (1 and 1.0 differ). This is
    // not the script's == operator, which also compares numbers across kinds.
    friend bool operator==(const Value& a, const Value& b) noexcept;

    // The library's own access to the representation.
    [[nodiscard]] Type raw_type() const noexcept { return m_type; }
    [[nodiscard]] bool is_object() const noexcept { return m_type >= Type::String; }
    [[nodiscard]] detail::Object* object() const noexcept { return m_obj; }
    [[nodiscard]] std::int64_t raw_int() const noexcept { return m_int; }
    [[nodiscard]] double raw_float() const noexcept { return m_float; }
    [[nodiscard]] bool raw_bool() const noexcept { return m_bool; }
    [[nodiscard]] char32_t raw_char() const noexcept { return m_char; }
    static Value adopt(Type type, detail::Object* object) noexcept {
        Value v;
        v.m_type = type;
        v.m_obj = object;
        return v;
    }
    static Value timestamp(std::int64_t nanoseconds) noexcept {
        Value v;
        v.m_type = Type::Timestamp;
        v.m_int = nanoseconds;
        return v;
    }
    void set_int(std::int64_t i) noexcept {
        release();
        m_type = Type::Int;
        m_int = i;
    }

private:
    void retain() const noexcept {
        if (is_object()) {
            ++m_obj->refs;
        }
    }
    void release() noexcept {
        if (is_object() && --m_obj->refs == 0) {
            detail::destroy(m_obj, m_type);
        }
    }

    Type m_type;
    union {
        std::uint64_t m_bits;
        bool m_bool;
        std::int64_t m_int;
        double m_float;
        char32_t m_char;
        detail::Object* m_obj;
    };
};

static_assert(sizeof(Value) == 16);

}  // namespace rhai
