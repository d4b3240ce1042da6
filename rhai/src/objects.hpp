// The shared objects behind the values that do not fit inline, and small helpers
// to make and read them. Objects are reference counted without atomics: an engine
// and its values stay on one thread.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rhai/engine.hpp"
#include "rhai/value.hpp"

namespace rhai::detail {

struct FnDef;
struct Program;

// What the values made by one engine's runs may hold at once
// (Limits::max_memory): their objects, the texts of their strings, the storage
// of arrays, maps and BLOBs, closures' cells and curried arguments, counted
// where they are made and given back where they go, whoever holds them then.
// The engine and everything counted in it hold it.
struct MemoryBudget {
    std::size_t used = 0;
    std::size_t limit = SIZE_MAX;
    std::size_t peak = 0;
    std::size_t holders = 1;
    // Shared with other engines' budgets (Engine::share_memory); null: none.
    std::shared_ptr<MemoryPool> pool;
};

// The budget of the run under way on this thread (null outside runs and for
// engines without the limit).
extern thread_local MemoryBudget* t_memory;

// Fails the run: more would pass the budget, or the pool it shares (interp.cpp).
[[noreturn]] void memory_exceeded(const MemoryBudget& budget);
[[noreturn]] void pool_exceeded(const MemoryPool& pool);

// Counts bytes more in a budget, failing before it would pass its limit.
inline void charge_budget(MemoryBudget& b, std::size_t bytes) {
    if (bytes > b.limit - b.used) {
        memory_exceeded(b);
    }
    if (b.pool) {
        if (!b.pool->has_room(bytes)) {
            pool_exceeded(*b.pool);
        }
        b.pool->take(bytes);
    }
    b.used += bytes;
    if (b.used > b.peak) {
        b.peak = b.used;
    }
}

// Fails the run when the budget of the run under way has no room for that many
// bytes more: for a native that builds a large result, before it builds it.
inline void ensure_room(std::size_t bytes) {
    if (t_memory != nullptr && bytes > t_memory->limit - t_memory->used) {
        memory_exceeded(*t_memory);
    }
    if (t_memory != nullptr && t_memory->pool && !t_memory->pool->has_room(bytes)) {
        pool_exceeded(*t_memory->pool);
    }
}

inline void release_budget(MemoryBudget* b, std::size_t bytes) noexcept {
    if (b == nullptr) {
        return;
    }
    b->used -= bytes;
    if (b->pool) {
        b->pool->give_back(bytes);
    }
    if (--b->holders == 0) {
        delete b;
    }
}

// Counts an object made in a run (already held by a value, so that a failure
// frees it): in its own budget when it has one, else the run's.
inline void charge_object(Object* obj, std::size_t bytes) {
    MemoryBudget* b = obj->budget != nullptr ? obj->budget : t_memory;
    if (b == nullptr) {
        return;
    }
    charge_budget(*b, bytes);
    if (obj->budget == nullptr) {
        obj->budget = b;
        ++b->holders;
    }
    obj->charged += bytes;
}

inline void release_object(Object* obj) noexcept { release_budget(obj->budget, obj->charged); }

// What a text holds beyond its object.
inline std::size_t text_bytes(const std::string& text) noexcept {
    return text.capacity() > 15 ? text.capacity() + 1 : 0;
}

struct StrObj : Object {
    std::string text;
    // Number of characters, counted on first use (-1 until then).
    mutable std::int64_t chars = -1;
};

// What a value holds with everything nested in it, for the size limits: the
// elements of all its arrays, the entries of all its maps, the bytes of its
// strings (map keys included), and the largest single array and map.
struct DataSizes {
    std::size_t arrays = 0;
    std::size_t maps = 0;
    std::size_t strings = 0;
    std::size_t largest_array = 0;
    std::size_t largest_map = 0;
    void add(const DataSizes& o) noexcept {
        arrays += o.arrays;
        maps += o.maps;
        strings += o.strings;
        largest_array = largest_array > o.largest_array ? largest_array : o.largest_array;
        largest_map = largest_map > o.largest_map ? largest_map : o.largest_map;
    }
};

// Arrays and maps remember their sizes from the last check until they change
// (every writable access forgets them), so that checking a large value after a
// small change costs what the change costs, not what the value holds.
struct ArrObj : Object {
    Array items;
    mutable DataSizes sizes;
    mutable bool sized = false;
};

struct MapObj : Object {
    Map items;
    mutable DataSizes sizes;
    mutable bool sized = false;
};

// A function pointer: a name, or a script function (closures and resolved
// pointers), with the arguments curried into it.
struct FnObj : Object {
    std::string name;
    const FnDef* def = nullptr;
    // Keeps a closure's compiled text alive as long as the pointer.
    std::shared_ptr<const Program> program;
    std::vector<Value> curried;
    bool anonymous = false;
};

// A range; an open end (`..5`, `2..`) reaches the smallest or largest integer.
struct RangeObj : Object {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool inclusive = false;
    bool open_start = false;
    bool open_end = false;
};

// A BLOB: bytes.
struct BlobObj : Object {
    std::vector<std::uint8_t> bytes;
};

// A captured variable: the closures that captured it and the variable itself all
// hold the same cell. Cells are the only values that can be changed through more
// than one holder, hence the only way to build a reference cycle (a closure kept
// in the variable it captured); every live cell is listed so that
// collect_cycles() can find the cycles that nothing outside holds any more.
struct SharedObj;
// The live cells made by one engine. Cells keep it alive, so that a cell that
// outlives its engine can still leave the list.
struct CellList {
    SharedObj* head = nullptr;
};

struct SharedObj : Object {
    explicit SharedObj(std::shared_ptr<CellList> list);
    ~SharedObj();
    SharedObj(const SharedObj&) = delete;
    SharedObj& operator=(const SharedObj&) = delete;
    Value value;
    // Stands for a captured name that did not exist where the closure was made.
    bool missing = false;
    std::shared_ptr<CellList> list;
    SharedObj* prev = nullptr;
    SharedObj* next = nullptr;
};

// Frees the cells of `list` (and what they hold) that only reference each other.
// Called when a run ends and when an engine goes.
void collect_cycles(CellList& list);

// Drops the values and then frees the cycles among the cells they reached.
void release_values(std::vector<Value>& values);

// Iterables that are not values of their own in Rhai's sense: stepped ranges and
// character walks over a part of a string.
struct IterObj : Object {
    enum class Kind : std::uint8_t { StepInt, StepFloat, Chars, Bits } kind = Kind::StepInt;
    std::int64_t from = 0, to = 0, step = 1;
    double ffrom = 0, fto = 0, fstep = 1;
    Value text;  // Chars: the string
    std::int64_t count = 0;
    std::uint64_t bits = 0;  // Bits: the integer (from, count: the bits to walk)
};

// --- making values --------------------------------------------------------------

inline Value make_string(std::string text) {
    auto* obj = new StrObj;
    obj->text = std::move(text);
    Value v = Value::adopt(Type::String, obj);
    if (t_memory != nullptr) {
        charge_object(obj, sizeof(StrObj) + text_bytes(obj->text));
    }
    return v;
}

inline Value make_array(Array items) {
    auto* obj = new ArrObj;
    obj->items = std::move(items);
    Value v = Value::adopt(Type::Array, obj);
    if (t_memory != nullptr) {
        charge_object(obj, sizeof(ArrObj));
    }
    return v;
}

inline Value make_map(Map items) {
    auto* obj = new MapObj;
    obj->items = std::move(items);
    Value v = Value::adopt(Type::Map, obj);
    if (t_memory != nullptr) {
        charge_object(obj, sizeof(MapObj));
    }
    return v;
}

inline Value make_range(std::int64_t start, std::int64_t end, bool inclusive) {
    auto* obj = new RangeObj;
    obj->start = start;
    obj->end = end;
    obj->inclusive = inclusive;
    return Value::adopt(Type::Range, obj);
}

inline Value make_blob(std::vector<std::uint8_t> bytes) {
    auto* obj = new BlobObj;
    obj->bytes = std::move(bytes);
    Value v = Value::adopt(Type::Blob, obj);
    if (t_memory != nullptr) {
        charge_object(obj, sizeof(BlobObj) + obj->bytes.capacity());
    }
    return v;
}

// What a function pointer holds: its object, name and curried arguments.
inline void charge_fn(FnObj* obj) {
    if (t_memory != nullptr) {
        charge_object(obj, sizeof(FnObj) + text_bytes(obj->name) + obj->curried.capacity() * sizeof(Value));
    }
}

inline Value make_fn(std::string name) {
    auto* obj = new FnObj;
    obj->name = std::move(name);
    Value v = Value::adopt(Type::FnPtr, obj);
    charge_fn(obj);
    return v;
}

inline Value make_shared_cell(Value inner, const std::shared_ptr<CellList>& list) {
    auto* obj = new SharedObj(list);
    obj->value = std::move(inner);
    Value v = Value::adopt(Type::Shared, obj);
    if (t_memory != nullptr) {
        charge_object(obj, sizeof(SharedObj));
    }
    return v;
}

// Makes room in a string for `more` bytes, counting what it grows by before
// it grows.
inline void reserve_more(StrObj* obj, std::size_t more) {
    std::string& t = obj->text;
    if (more <= t.capacity() - t.size()) {
        return;
    }
    const std::size_t wanted = std::max(t.size() + more, t.capacity() * 2);
    if (t_memory != nullptr || obj->budget != nullptr) {
        charge_object(obj, wanted + 1 - (t.capacity() > 15 ? t.capacity() + 1 : 0));
    }
    t.reserve(wanted);
}

// --- reading values (the raw type must match) -------------------------------------

inline StrObj* str_obj(const Value& v) noexcept {
    assert(v.raw_type() == Type::String);
    return static_cast<StrObj*>(v.object());
}
inline std::string_view str_view(const Value& v) noexcept { return str_obj(v)->text; }
inline ArrObj* arr_obj(const Value& v) noexcept {
    assert(v.raw_type() == Type::Array);
    return static_cast<ArrObj*>(v.object());
}
inline MapObj* map_obj(const Value& v) noexcept {
    assert(v.raw_type() == Type::Map);
    return static_cast<MapObj*>(v.object());
}
inline FnObj* fn_obj(const Value& v) noexcept {
    assert(v.raw_type() == Type::FnPtr);
    return static_cast<FnObj*>(v.object());
}
inline RangeObj* range_obj(const Value& v) noexcept {
    assert(v.raw_type() == Type::Range);
    return static_cast<RangeObj*>(v.object());
}
inline BlobObj* blob_obj(const Value& v) noexcept {
    assert(v.raw_type() == Type::Blob);
    return static_cast<BlobObj*>(v.object());
}
inline SharedObj* shared_obj(const Value& v) noexcept {
    assert(v.raw_type() == Type::Shared);
    return static_cast<SharedObj*>(v.object());
}
inline IterObj* iter_obj(const Value& v) noexcept {
    assert(v.raw_type() == Type::Iterator);
    return static_cast<IterObj*>(v.object());
}

// What a variable slot holds, seen through a captured cell.
inline const Value& flat(const Value& v) noexcept { return v.raw_type() == Type::Shared ? shared_obj(v)->value : v; }
inline Value& flat(Value& v) noexcept { return v.raw_type() == Type::Shared ? shared_obj(v)->value : v; }

// Writable access to an array or map held by `v`, copying it first when others
// hold it too (copy on write).
inline Array& array_mut(Value& v) {
    auto* obj = arr_obj(v);
    if (obj->refs != 1) {
        v = make_array(obj->items);
        obj = arr_obj(v);
    }
    obj->sized = false;
    return obj->items;
}
inline Map& map_mut(Value& v) {
    auto* obj = map_obj(v);
    if (obj->refs != 1) {
        v = make_map(obj->items);
        obj = map_obj(v);
    }
    obj->sized = false;
    return obj->items;
}

// The sizes of a value with what it nests, working them out (and remembering
// them in the arrays and maps it walks) when they are not known (value.cpp).
DataSizes data_sizes_walk(const Value& v);

// The sizes of a value with what it nests: at once for scalars, strings and
// containers that remember theirs.
inline DataSizes data_sizes(const Value& raw) {
    const Value& v = flat(raw);
    DataSizes out;
    switch (v.raw_type()) {
    case Type::String:
        out.strings = str_view(v).size();
        return out;
    case Type::Array:
        if (arr_obj(v)->sized) {
            return arr_obj(v)->sizes;
        }
        return data_sizes_walk(v);
    case Type::Map:
        if (map_obj(v)->sized) {
            return map_obj(v)->sizes;
        }
        return data_sizes_walk(v);
    case Type::Blob:
        return data_sizes_walk(v);
    default:
        return out;
    }
}

void push_item_slow(Value& array, Value&& item);

// Appends the items of the array `more` (which may be `array` itself), keeping
// the array's remembered sizes when it had them: adding to an array costs what
// is added, not what the array holds.
void append_items(Value& array, const Value& more);

// Appends to an array, keeping its remembered sizes when it had them. An item
// that nests nothing adds one element: the usual push costs no walk.
inline void push_item(Value& array, Value&& item) {
    ArrObj* obj = arr_obj(array);
    if (obj->refs != 1 || item.is_object()) {
        push_item_slow(array, std::move(item));
        return;
    }
    obj->items.push_back(std::move(item));
    if (obj->sized) {
        obj->sizes.arrays += 1;
        obj->sizes.largest_array = std::max(obj->sizes.largest_array, obj->items.size());
    }
}
inline std::vector<std::uint8_t>& blob_mut(Value& v) {
    auto* obj = blob_obj(v);
    if (obj->refs != 1) {
        v = make_blob(obj->bytes);
        obj = blob_obj(v);
    }
    return obj->bytes;
}
// The bytes of a BLOB `v`, unshared, with room for `size` of them: storage it
// takes to grow in place counts in its budget before it is taken.
inline std::vector<std::uint8_t>& blob_grow(Value& v, std::size_t size) {
    std::vector<std::uint8_t>& b = blob_mut(v);
    if (size > b.capacity()) {
        const std::size_t wanted = std::max(size, b.capacity() * 2);
        auto* obj = blob_obj(v);
        if (t_memory != nullptr || obj->budget != nullptr) {
            charge_object(obj, wanted - b.capacity());
        }
        b.reserve(wanted);
    }
    return b;
}
// The string text of `v`, unshared so that it can be appended to in place.
inline std::string& string_mut(Value& v) {
    auto* obj = str_obj(v);
    if (obj->refs != 1) {
        v = make_string(obj->text);
        obj = str_obj(v);
    }
    obj->chars = -1;
    return obj->text;
}

// Number of characters (not bytes) of a string value.
std::int64_t char_count(const Value& v) noexcept;

// The name type_of gives for a raw type, and for a value (inclusive ranges are
// "range=").
std::string_view type_name_of(Type type) noexcept;
std::string_view type_name_of(const Value& v) noexcept;

// Float text as Rhai prints it: always with a fraction or an exponent.
std::string format_float(double f);

// Appends what to_string gives for `v`, without building it separately.
void append_display(std::string& out, const Value& v);

}  // namespace rhai::detail
