// A decoded bencode value that refers into the bytes it was read from: byte
// strings and the raw encoding of every value are views, so the caller's buffer
// must outlive the value. Dictionaries keep their entries sorted by key, which
// gives binary-search lookups and the canonical order when written back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/bencode/bytes.hpp"

namespace swarmkeep_bencode {

using swarmkeep::base::Result;

enum class Type : unsigned char { integer, bytes, list, dict };

// "an integer", "a byte string", "a list", "a dictionary".
[[nodiscard]] std::string_view type_name(Type type) noexcept;

class Value;
struct DictEntry;

class List {
public:
    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] bool empty() const noexcept;
    [[nodiscard]] const Value& operator[](std::size_t i) const noexcept;
    [[nodiscard]] std::span<const Value> items() const noexcept;
    [[nodiscard]] const Value* begin() const noexcept;
    [[nodiscard]] const Value* end() const noexcept;

private:
    friend class Parser;
    std::vector<Value> m_items;
};

class Dict {
public:
    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] bool empty() const noexcept;
    // Entries in ascending key order (whatever order the input had).
    [[nodiscard]] std::span<const DictEntry> entries() const noexcept;
    [[nodiscard]] const DictEntry* begin() const noexcept;
    [[nodiscard]] const DictEntry* end() const noexcept;

    // The value of a key, or null when absent.
    [[nodiscard]] const Value* find(ByteView key) const noexcept;
    [[nodiscard]] const Value* find(std::string_view key) const noexcept;

    // Required keys: absent is Errc::missing_key ("missing key \"name\""), another
    // type is Errc::wrong_type ("\"name\": expected a byte string, found a list").
    [[nodiscard]] Result<const Value*> get(std::string_view key) const;
    [[nodiscard]] Result<std::int64_t> get_integer(std::string_view key) const;
    [[nodiscard]] Result<ByteView> get_bytes(std::string_view key) const;
    [[nodiscard]] Result<std::string_view> get_string(std::string_view key) const;
    [[nodiscard]] Result<const List*> get_list(std::string_view key) const;
    [[nodiscard]] Result<const Dict*> get_dict(std::string_view key) const;

    // Optional keys: absent gives nullopt (or null), another type is Errc::wrong_type.
    [[nodiscard]] Result<std::optional<std::int64_t>> find_integer(std::string_view key) const;
    [[nodiscard]] Result<std::optional<ByteView>> find_bytes(std::string_view key) const;
    [[nodiscard]] Result<std::optional<std::string_view>> find_string(std::string_view key) const;
    [[nodiscard]] Result<const List*> find_list(std::string_view key) const;
    [[nodiscard]] Result<const Dict*> find_dict(std::string_view key) const;

private:
    friend class Parser;
    std::vector<DictEntry> m_entries;  // sorted by key, keys unique
};

class Value {
public:
    Value() = default;  // the integer 0 with no raw bytes

    [[nodiscard]] Type type() const noexcept { return static_cast<Type>(m_data.index()); }
    [[nodiscard]] bool is_integer() const noexcept { return type() == Type::integer; }
    [[nodiscard]] bool is_bytes() const noexcept { return type() == Type::bytes; }
    [[nodiscard]] bool is_list() const noexcept { return type() == Type::list; }
    [[nodiscard]] bool is_dict() const noexcept { return type() == Type::dict; }

    // The complete encoding of this value exactly as it stood in the input.
    [[nodiscard]] ByteView raw() const noexcept { return m_raw; }

    // Null (or nullopt) when the value is of another type.
    [[nodiscard]] std::optional<std::int64_t> if_integer() const noexcept;
    [[nodiscard]] std::optional<ByteView> if_bytes() const noexcept;
    [[nodiscard]] std::optional<std::string_view> if_string() const noexcept;
    [[nodiscard]] const List* if_list() const noexcept { return std::get_if<List>(&m_data); }
    [[nodiscard]] const Dict* if_dict() const noexcept { return std::get_if<Dict>(&m_data); }

    // Errc::wrong_type ("expected an integer, found a list") for another type.
    [[nodiscard]] Result<std::int64_t> to_integer() const;
    [[nodiscard]] Result<ByteView> to_bytes() const;
    [[nodiscard]] Result<std::string_view> to_string() const;
    [[nodiscard]] Result<const List*> to_list() const;
    [[nodiscard]] Result<const Dict*> to_dict() const;

private:
    friend class Parser;
    std::variant<std::int64_t, ByteView, List, Dict> m_data;
    ByteView m_raw;
};

struct DictEntry {
    ByteView key;
    Value value;
};

// A multi-line, indented rendering for trace logs: integers in decimal, byte
// strings quoted when they are printable UTF-8 (escaped as needed, long ones cut)
// and otherwise shown as their length, dictionaries with their keys in order.
[[nodiscard]] std::string debug_string(const Value& value);

// --- inline definitions (they need Value complete) ---

inline std::size_t List::size() const noexcept { return m_items.size(); }
inline bool List::empty() const noexcept { return m_items.empty(); }
inline const Value& List::operator[](std::size_t i) const noexcept { return m_items[i]; }
inline std::span<const Value> List::items() const noexcept { return m_items; }
inline const Value* List::begin() const noexcept { return m_items.data(); }
inline const Value* List::end() const noexcept { return m_items.data() + m_items.size(); }

inline std::size_t Dict::size() const noexcept { return m_entries.size(); }
inline bool Dict::empty() const noexcept { return m_entries.empty(); }
inline std::span<const DictEntry> Dict::entries() const noexcept { return m_entries; }
inline const DictEntry* Dict::begin() const noexcept { return m_entries.data(); }
inline const DictEntry* Dict::end() const noexcept { return m_entries.data() + m_entries.size(); }
inline const Value* Dict::find(std::string_view key) const noexcept { return find(as_bytes(key)); }

}  // namespace swarmkeep_bencode
