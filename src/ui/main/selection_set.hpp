// The torrents the user selected, by info hash: ordered for the callers that
// list them, hashed for the list's refresh, which asks about every row each
// round (ten thousand look-ups in an ordered set of ten thousand hashes cost
// more than the rest of the round).
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

namespace ui {

class SelectionSet {
public:
    SelectionSet() = default;
    // The index points into the ordered set's nodes, so copies rebuild it.
    SelectionSet(const SelectionSet& other) : m_hashes(other.m_hashes) { reindex(); }
    SelectionSet& operator=(const SelectionSet& other) {
        if (this != &other) {
            m_hashes = other.m_hashes;
            reindex();
        }
        return *this;
    }
    // Moving a std::set keeps its nodes, and with them what the index points at.
    SelectionSet(SelectionSet&&) noexcept = default;
    SelectionSet& operator=(SelectionSet&&) noexcept = default;
    ~SelectionSet() = default;

    [[nodiscard]] const std::set<std::string>& hashes() const { return m_hashes; }
    [[nodiscard]] bool contains(std::string_view hash) const { return m_index.contains(hash); }
    [[nodiscard]] std::size_t size() const { return m_hashes.size(); }
    [[nodiscard]] bool empty() const { return m_hashes.empty(); }

    void insert(const std::string& hash) {
        if (const auto [at, fresh] = m_hashes.insert(hash); fresh) {
            m_index.insert(*at);
        }
    }
    // Whether it was selected.
    bool erase(const std::string& hash) {
        const auto at = m_hashes.find(hash);
        if (at == m_hashes.end()) {
            return false;
        }
        m_index.erase(std::string_view(*at));
        m_hashes.erase(at);
        return true;
    }
    void clear() {
        m_index.clear();
        m_hashes.clear();
    }

private:
    void reindex() {
        m_index.clear();
        m_index.reserve(m_hashes.size());
        for (const auto& hash : m_hashes) {
            m_index.insert(hash);
        }
    }

    std::set<std::string> m_hashes;
    std::unordered_set<std::string_view> m_index;
};

}  // namespace ui
