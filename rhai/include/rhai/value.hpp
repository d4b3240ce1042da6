// The dynamic value of the Rhai interpreter. Small values ((), bool, int, float,
// char, timestamp) live inline; strings, arrays, maps, function pointers, ranges
// and BLOBs are reference-counted objects that are copied on write, so assigning or passing a
// value behaves as a copy while costing only a counter increment.
//
// Values are not thread-safe: an engine and everything it hands out belong to one
// thread at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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
    Blob,
    Iterator,
    Shared,
};

class Value;
class Map;

namespace detail {
// Storage for the elements of arrays. Large blocks that an array gives back are
// kept (a few per thread) for the next array that needs a block of that size, so
// that a script building large arrays again and again, as a plugin's handler does
// on every call, reuses memory instead of having the system map and clear it
// afresh each time.
void* allocate_elements(std::size_t bytes);
void free_elements(void* block, std::size_t bytes) noexcept;

template <class T>
struct ElementAllocator {
    using value_type = T;
    ElementAllocator() noexcept = default;
    template <class U>
    ElementAllocator(const ElementAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(allocate_elements(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { free_elements(p, n * sizeof(T)); }
    template <class U>
    friend bool operator==(const ElementAllocator&, const ElementAllocator<U>&) noexcept {
        return true;
    }
};
}  // namespace detail

// Rhai's array: an ordered list of values.
using Array = std::vector<Value, detail::ElementAllocator<Value>>;

namespace detail {
struct MemoryBudget;
// Header of every shared object; the rest of each object is private to the library.
// An object made by a run whose engine bounds its memory remembers that
// engine's budget and what it counted there, and gives it back when it goes.
struct Object {
    std::uint32_t refs = 1;
    std::size_t charged = 0;
    MemoryBudget* budget = nullptr;
    Object() noexcept = default;
    // A copy is a new object: held once, and counted when it is counted.
    Object(const Object&) noexcept {}
    Object& operator=(const Object&) noexcept { return *this; }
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

// Rhai's object map: text keys to values. Looking up a key costs one hash; walking
// the map (begin/end) goes through the keys in byte order.
class Map {
public:
    using value_type = std::pair<const std::string, Value>;

    Map() = default;
    Map(std::initializer_list<std::pair<std::string, Value>> items) {
        for (const auto& [k, v] : items) {
            insert_or_assign(k, v);
        }
    }
    Map(const Map& other) : m_table(other.m_table) {}
    Map(Map&& other) noexcept : m_table(std::move(other.m_table)) {
        other.m_sorted_ok = false;
        other.m_layout = next_layout();
    }
    Map& operator=(const Map& other) {
        if (this != &other) {
            m_table = other.m_table;
            m_sorted_ok = false;
            m_layout = next_layout();
        }
        return *this;
    }
    Map& operator=(Map&& other) noexcept {
        m_table = std::move(other.m_table);
        m_sorted_ok = false;
        other.m_sorted_ok = false;
        m_layout = next_layout();
        other.m_layout = next_layout();
        return *this;
    }

    [[nodiscard]] std::size_t size() const noexcept { return m_table.size(); }
    [[nodiscard]] bool empty() const noexcept { return m_table.empty(); }
    void clear() noexcept {
        m_table.clear();
        m_sorted_ok = false;
        m_layout = next_layout();
    }

    // Names the map's entries as they are stored: it stays the same while no
    // entry leaves the map (adding and changing entries move none), and no other
    // map ever has it, so that the place of a value found under it may be
    // remembered and used again as long as the map's layout stays the same.
    [[nodiscard]] std::uint64_t layout() const noexcept { return m_layout; }

    // The value under `key`, or null.
    [[nodiscard]] Value* get(std::string_view key) noexcept {
        const auto it = m_table.find(key);
        return it == m_table.end() ? nullptr : &it->second;
    }
    [[nodiscard]] const Value* get(std::string_view key) const noexcept {
        const auto it = m_table.find(key);
        return it == m_table.end() ? nullptr : &it->second;
    }
    [[nodiscard]] bool contains(std::string_view key) const noexcept { return m_table.find(key) != m_table.end(); }
    // The value under `key`; throws std::out_of_range when there is none.
    [[nodiscard]] const Value& at(std::string_view key) const;
    // The value under `key`, inserting () when there is none.
    Value& operator[](std::string_view key);
    // Sets `key`; true when the key is new.
    bool insert_or_assign(std::string_view key, Value value);
    // Adds `key` unless it exists; true when it was added.
    bool emplace(std::string_view key, Value value);
    // Removes `key`; true when it was there.
    bool erase(std::string_view key);

    // Walks the entries in no particular order (no sorting needed).
    template <class F>
    void each(F f) const {
        for (const auto& entry : m_table) {
            f(entry.first, entry.second);
        }
    }

    // Walks the entries in byte order of their keys.
    template <class P>
    class basic_iterator {
    public:
        explicit basic_iterator(value_type* const* at) : m_at(at) {}
        P& operator*() const { return **m_at; }
        P* operator->() const { return *m_at; }
        basic_iterator& operator++() {
            ++m_at;
            return *this;
        }
        friend bool operator==(const basic_iterator& a, const basic_iterator& b) { return a.m_at == b.m_at; }

    private:
        value_type* const* m_at;
    };
    using iterator = basic_iterator<value_type>;
    using const_iterator = basic_iterator<const value_type>;
    iterator begin() { return iterator(sorted().data()); }
    iterator end() { return iterator(sorted().data() + m_sorted.size()); }
    const_iterator begin() const { return const_iterator(sorted().data()); }
    const_iterator end() const { return const_iterator(sorted().data() + m_sorted.size()); }

private:
    // FNV-1a: keys are mostly short names, for which it beats the standard hash.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            std::uint64_t h = 14695981039346656037ull;
            for (const char c : s) {
                h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
            }
            return static_cast<std::size_t>(h);
        }
    };
    const std::vector<value_type*>& sorted() const;
    static std::uint64_t next_layout() noexcept;

    // Entries are counted where arrays' elements are (detail::allocate_elements).
    std::unordered_map<std::string, Value, Hash, std::equal_to<>,
                       detail::ElementAllocator<std::pair<const std::string, Value>>>
        m_table;
    std::uint64_t m_layout = next_layout();
    // The entries in key order, made when first walked after a change of keys.
    mutable std::vector<value_type*> m_sorted;
    mutable bool m_sorted_ok = false;
};

}  // namespace rhai
