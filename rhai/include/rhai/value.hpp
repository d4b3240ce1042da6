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
    // Objects come from (and go back to) a few blocks the thread keeps at hand.
    static void* operator new(std::size_t bytes);
    static void operator delete(void* block, std::size_t bytes) noexcept;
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

// Rhai's object map: text keys to values. A map of a few entries keeps them in
// one block, found by comparing keys (cheaper than hashing them, and one
// allocation for the whole map); past that it hashes its keys. Walking the map
// (begin/end) goes through the keys in byte order.
class Map {
public:
    using value_type = std::pair<const std::string, Value>;
    // The most entries kept in one block; one more and the map hashes its keys.
    static constexpr std::size_t k_small = 8;

    Map() noexcept = default;
    Map(std::initializer_list<std::pair<std::string, Value>> items) {
        for (const auto& [k, v] : items) {
            insert_or_assign(k, v);
        }
    }
    Map(const Map& other);
    Map(Map&& other) noexcept { steal(other); }
    Map& operator=(const Map& other) {
        if (this != &other) {
            Map copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    Map& operator=(Map&& other) noexcept {
        if (this != &other) {
            drop();
            steal(other);
        }
        return *this;
    }
    ~Map() { drop(); }

    [[nodiscard]] std::size_t size() const noexcept { return m_large != nullptr ? m_large->count : m_count; }
    [[nodiscard]] bool empty() const noexcept { return size() == 0; }
    void clear() noexcept {
        drop();
        m_layout = 0;
    }

    // Names the map's entries as they are stored: it stays the same while no
    // entry moves (changing an entry's value moves none; adding one to a map of a
    // few entries may move them, removing one does), and no other map ever has
    // it, so that the place of a value found under it may be remembered and
    // used again as long as the map's layout stays the same.
    [[nodiscard]] std::uint64_t layout() const noexcept {
        if (m_layout == 0) {
            m_layout = next_layout();
        }
        return m_layout;
    }

    // The value under `key`, or null.
    [[nodiscard]] Value* get(std::string_view key) noexcept {
        if (m_large == nullptr) {
            const int i = find_small(key);
            return i < 0 ? nullptr : &m_entries[i].second;
        }
        value_type* entry = m_large->find(key, hash_of(key));
        return entry == nullptr ? nullptr : &entry->second;
    }
    [[nodiscard]] const Value* get(std::string_view key) const noexcept { return const_cast<Map*>(this)->get(key); }
    // The same, trying first the place where `hint` says the key was found last
    // (a property read of maps made by the same literal finds it there) and
    // remembering where it was found.
    [[nodiscard]] const Value* get(std::string_view key, std::uint8_t& hint) const noexcept {
        if (m_large != nullptr) {
            return get(key);
        }
        if (hint < m_count && same_key(m_entries[hint].first, key)) {
            return &m_entries[hint].second;
        }
        const int i = find_small(key);
        if (i < 0) {
            return nullptr;
        }
        hint = static_cast<std::uint8_t>(i);
        return &m_entries[i].second;
    }
    [[nodiscard]] bool contains(std::string_view key) const noexcept { return get(key) != nullptr; }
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

    // Library use: makes an empty map the map of `keys` (distinct, at most
    // k_small) with `values`, `order` giving the keys' byte order (the indices of
    // `keys` sorted), as a map literal whose keys are known before it runs.
    void assign_distinct(const std::string* keys, Value* values, const std::uint8_t* order, std::size_t n);

    // Walks the entries in no particular order (no sorting needed).
    template <class F>
    void each(F f) const {
        if (m_large == nullptr) {
            for (std::size_t i = 0; i < m_count; ++i) {
                f(m_entries[i].first, m_entries[i].second);
            }
            return;
        }
        for (std::size_t i = 0; i < m_large->capacity; ++i) {
            if (const value_type* entry = m_large->slots[i].entry) {
                f(entry->first, entry->second);
            }
        }
    }

    // Walks the entries in byte order of their keys: a map of a few entries
    // through the order it keeps, a larger one through a sorted list of them.
    template <class P>
    class basic_iterator {
    public:
        explicit basic_iterator(value_type* const* at) noexcept : m_at(at) {}
        basic_iterator(value_type* base, const std::uint8_t* index) noexcept : m_base(base), m_index(index) {}
        P& operator*() const noexcept { return m_base != nullptr ? m_base[*m_index] : **m_at; }
        P* operator->() const noexcept { return &**this; }
        basic_iterator& operator++() noexcept {
            if (m_base != nullptr) {
                ++m_index;
            } else {
                ++m_at;
            }
            return *this;
        }
        friend bool operator==(const basic_iterator& a, const basic_iterator& b) noexcept {
            return a.m_at == b.m_at && a.m_index == b.m_index;
        }

    private:
        value_type* const* m_at = nullptr;
        value_type* m_base = nullptr;
        const std::uint8_t* m_index = nullptr;
    };
    using iterator = basic_iterator<value_type>;
    using const_iterator = basic_iterator<const value_type>;
    iterator begin() { return walk(0); }
    iterator end() { return walk(size()); }
    const_iterator begin() const { return const_walk(0); }
    const_iterator end() const { return const_walk(size()); }

private:
    // FNV-1a: keys are mostly short names, for which it beats the standard hash.
    [[nodiscard]] static std::uint64_t hash_of(std::string_view s) noexcept {
        std::uint64_t h = 14695981039346656037ull;
        for (const char c : s) {
            h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        }
        return h;
    }
    // A map of more than k_small entries: each entry in a block of its own, where
    // it stays until it is removed, and a table of open addressing (linear
    // probing from the hash's low bits, at most half full) that holds each
    // entry's hash and place, so that a search compares keys only when their
    // hashes agree. Entries and the table are counted where arrays' elements are
    // (detail::allocate_elements), and so is this.
    struct Large {
        struct Slot {
            std::uint64_t hash;
            value_type* entry;  // null: empty
        };
        Slot* slots = nullptr;
        std::size_t capacity = 0;  // a power of two
        std::size_t count = 0;
        // The entries in key order, made when first walked after a change of keys.
        std::vector<value_type*> sorted;
        bool sorted_ok = false;

        [[nodiscard]] value_type* find(std::string_view key, std::uint64_t h) const noexcept {
            const std::size_t mask = capacity - 1;
            for (std::size_t i = h & mask;; i = (i + 1) & mask) {
                const Slot& slot = slots[i];
                if (slot.entry == nullptr) {
                    return nullptr;
                }
                if (slot.hash == h && same_key(slot.entry->first, key)) {
                    return slot.entry;
                }
            }
        }
    };

    // Keys of up to 16 bytes (most property names) are compared here, in two
    // overlapping loads from each end, so that a property is found without a call.
    [[nodiscard]] static bool same_key(const std::string& k, std::string_view key) noexcept {
        const std::size_t n = key.size();
        if (k.size() != n) {
            return false;
        }
        const char* a = k.data();
        const char* b = key.data();
        if (n >= 8 && n <= 16) {
            return load<std::uint64_t>(a) == load<std::uint64_t>(b) &&
                   load<std::uint64_t>(a + n - 8) == load<std::uint64_t>(b + n - 8);
        }
        if (n >= 4 && n < 8) {
            return load<std::uint32_t>(a) == load<std::uint32_t>(b) &&
                   load<std::uint32_t>(a + n - 4) == load<std::uint32_t>(b + n - 4);
        }
        if (n < 4) {
            for (std::size_t i = 0; i < n; ++i) {
                if (a[i] != b[i]) {
                    return false;
                }
            }
            return true;
        }
        return a[0] == b[0] && std::memcmp(a, b, n) == 0;
    }
    template <class T>
    [[nodiscard]] static T load(const char* p) noexcept {
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    [[nodiscard]] int find_small(std::string_view key) const noexcept {
        for (std::size_t i = 0; i < m_count; ++i) {
            if (same_key(m_entries[i].first, key)) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    iterator walk(std::size_t at) {
        if (m_large == nullptr) {
            return m_count == 0 ? iterator(nullptr) : iterator(m_entries, m_order + at);
        }
        return iterator(sorted().data() + at);
    }
    const_iterator const_walk(std::size_t at) const {
        if (m_large == nullptr) {
            return m_count == 0 ? const_iterator(nullptr) : const_iterator(m_entries, m_order + at);
        }
        return const_iterator(sorted().data() + at);
    }
    // Adds a key known to be missing; its value is ().
    Value& add(std::string_view key);
    // The large table's own work (see Large).
    static Large* new_large(std::size_t capacity);
    static Large* copy_large(const Large& from);
    static void free_large(Large* large) noexcept;
    static void place(Large& large, value_type* entry, std::uint64_t hash) noexcept;
    static Value& add_large(Large& large, std::string_view key);
    static bool erase_large(Large& large, std::string_view key) noexcept;
    void steal(Map& other) noexcept;
    void drop() noexcept;
    const std::vector<value_type*>& sorted() const;
    static std::uint64_t next_layout() noexcept;

    // At most k_small entries while m_large is null: m_count of them made in a
    // block of room for m_room, and m_order their indices in key order.
    value_type* m_entries = nullptr;
    std::uint8_t m_count = 0;
    std::uint8_t m_room = 0;
    std::uint8_t m_order[k_small] = {};
    Large* m_large = nullptr;
    // Given when first asked for (0 until then and after each move of entries).
    mutable std::uint64_t m_layout = 0;
};

}  // namespace rhai
