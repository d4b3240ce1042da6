// Overload lookup of native functions.
#include "natives.hpp"

#include <unordered_set>

namespace rhai::detail {

void NativeTable::add(NativeEntry entry) {
    m_entries.push_back(std::move(entry));
    const NativeEntry* e = &m_entries.back();
    auto it = m_by_name.find(e->name);
    if (it == m_by_name.end()) {
        it = m_by_name.emplace(e->name, std::vector<const NativeEntry*>{}).first;
    }
    it->second.push_back(e);
    ++m_generation;
}

bool changes_receiver(std::string_view name, ParamKind first) {
    static const std::unordered_set<std::string_view> names = {
        "set",   "push",  "append",    "insert",   "pop",      "shift",      "remove",     "reverse",
        "pad",   "clear", "truncate",  "chop",     "split",    "drain",      "retain",     "splice",
        "dedup", "sort",  "sort_desc", "for_each", "replace",  "make_upper", "make_lower", "trim",
        "crop",  "mixin", "fill_with", "write_le", "write_be", "write",      "set_bit",    "set_bits",
    };
    // Splitting a string makes an array of its pieces; splitting an array or a
    // BLOB cuts it.
    if (name == "split" && first == kind_of(Type::String)) {
        return false;
    }
    return names.contains(name);
}

bool scans_arguments(std::string_view name) {
    static const std::unordered_set<std::string_view> names = {
        "contains",   "index_of",   "split",    "split_rev", "replace", "remove",    "to_upper",   "to_lower",
        "make_upper", "make_lower", "trim",     "to_chars",  "sort",    "sort_desc", "dedup",      "reverse",
        "to_blob",    "to_string",  "to_debug", "equals",    "retain",  "drain",     "is_anagram",
    };
    return names.contains(name);
}

const NativeEntry* NativeTable::find(std::string_view name, const Type* types, std::size_t count) const {
    const auto it = m_by_name.find(name);
    if (it == m_by_name.end()) {
        return nullptr;
    }
    const auto& list = it->second;
    for (auto e = list.rbegin(); e != list.rend(); ++e) {
        const NativeEntry& entry = **e;
        if (entry.params.size() != count) {
            continue;
        }
        bool match = true;
        for (std::size_t i = 0; i < count && match; ++i) {
            match = entry.params[i] == k_any || entry.params[i] == kind_of(types[i]);
        }
        if (match) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace rhai::detail
