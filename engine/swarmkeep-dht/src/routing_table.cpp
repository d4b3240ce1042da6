// The routing table of one address family.
#include "swarmkeep/dht/detail/routing_table.hpp"

#include <algorithm>

#include "swarmkeep/dht/detail/compact.hpp"

namespace swarmkeep_dht::detail {

bool RoutingEntry::good(TimePoint now) const noexcept {
    if (!last_response || bad()) {
        return false;
    }
    if (now - *last_response < good_for) {
        return true;
    }
    return last_query && now - *last_query < good_for;
}

RoutingTable::RoutingTable(NodeId own_id, Family family) : m_own(own_id), m_family(family) { m_buckets.emplace_back(); }

std::size_t RoutingTable::bucket_of(const NodeId& id) const noexcept {
    return std::min(common_prefix_bits(m_own, id), m_buckets.size() - 1);
}

RoutingEntry* RoutingTable::find(const SocketAddr& addr) {
    for (Bucket& b : m_buckets) {
        for (RoutingEntry& e : b.entries) {
            if (e.node.addr == addr) {
                return &e;
            }
        }
    }
    return nullptr;
}

const RoutingEntry* RoutingTable::find(const SocketAddr& addr) const {
    return const_cast<RoutingTable*>(this)->find(addr);
}

const RoutingEntry* RoutingTable::find_id(const NodeId& id) const {
    const Bucket& b = m_buckets[bucket_of(id)];
    for (const RoutingEntry& e : b.entries) {
        if (e.node.id == id) {
            return &e;
        }
    }
    return nullptr;
}

void RoutingTable::split_last() {
    const std::size_t last = m_buckets.size() - 1;
    Bucket fresh;
    fresh.last_changed = m_buckets[last].last_changed;
    Bucket& old = m_buckets[last];
    std::vector<RoutingEntry> keep;
    for (RoutingEntry& e : old.entries) {
        if (common_prefix_bits(m_own, e.node.id) > last) {
            fresh.entries.push_back(std::move(e));
        } else {
            keep.push_back(std::move(e));
        }
    }
    old.entries = std::move(keep);
    std::vector<NodeInfo> keep_cache;
    for (NodeInfo& n : old.replacements) {
        if (common_prefix_bits(m_own, n.id) > last) {
            fresh.replacements.push_back(n);
        } else {
            keep_cache.push_back(n);
        }
    }
    old.replacements = std::move(keep_cache);
    m_buckets.push_back(std::move(fresh));
}

void RoutingTable::remove_entry(Bucket& bucket, std::size_t at) {
    bucket.entries.erase(bucket.entries.begin() + static_cast<std::ptrdiff_t>(at));
}

RoutingTable::Outcome RoutingTable::insert(const NodeInfo& node, std::optional<TimePoint> heard, TimePoint now,
                                           bool may_replace) {
    for (;;) {
        const std::size_t index = bucket_of(node.id);
        Bucket& bucket = m_buckets[index];
        if (bucket.entries.size() < bucket_size) {
            bucket.entries.push_back(RoutingEntry{node, heard, std::nullopt, std::nullopt, 0});
            bucket.last_changed = now;
            std::erase_if(bucket.replacements, [&](const NodeInfo& n) { return n.addr == node.addr; });
            return Outcome::added;
        }
        if (index == m_buckets.size() - 1 && m_buckets.size() < max_buckets) {
            split_last();
            continue;
        }
        if (!may_replace) {
            return Outcome::rejected;
        }
        for (RoutingEntry& e : bucket.entries) {
            if (e.bad()) {
                e = RoutingEntry{node, heard, std::nullopt, std::nullopt, 0};
                bucket.last_changed = now;
                return Outcome::added;
            }
        }
        std::erase_if(bucket.replacements, [&](const NodeInfo& n) { return n.addr == node.addr || n.id == node.id; });
        if (bucket.replacements.size() >= replacement_cache_size) {
            bucket.replacements.erase(bucket.replacements.begin());
        }
        bucket.replacements.push_back(node);
        return Outcome::cached;
    }
}

RoutingTable::Outcome RoutingTable::heard_from(const NodeInfo& node, TimePoint now) {
    if (node.id == m_own || node.addr.family() != m_family || !is_usable_address(node.addr)) {
        return Outcome::rejected;
    }
    if (RoutingEntry* e = find(node.addr)) {
        if (e->node.id == node.id) {
            e->last_response = now;
            e->failures = 0;
            m_buckets[bucket_of(node.id)].last_changed = now;
            return Outcome::updated;
        }
        // The address answered under a new id (a restarted node): the old entry is stale.
        Bucket& b = m_buckets[bucket_of(e->node.id)];
        for (std::size_t i = 0; i < b.entries.size(); ++i) {
            if (b.entries[i].node.addr == node.addr) {
                remove_entry(b, i);
                break;
            }
        }
    }
    if (const RoutingEntry* same_id = find_id(node.id)) {
        // Another address claims an id we already have; keep the one we know unless it failed.
        if (!same_id->bad()) {
            return Outcome::rejected;
        }
        Bucket& b = m_buckets[bucket_of(node.id)];
        std::erase_if(b.entries, [&](const RoutingEntry& x) { return x.node.id == node.id; });
    }
    return insert(node, now, now, true);
}

RoutingTable::Outcome RoutingTable::add_unverified(const NodeInfo& node) {
    if (node.id == m_own || node.addr.family() != m_family || !is_usable_address(node.addr) || find(node.addr) ||
        find_id(node.id)) {
        return Outcome::rejected;
    }
    return insert(node, std::nullopt, TimePoint{}, false);
}

void RoutingTable::queried_by(const NodeInfo& node, TimePoint now) {
    if (RoutingEntry* e = find(node.addr); e != nullptr && e->node.id == node.id) {
        e->last_query = now;
    }
}

void RoutingTable::pinged(const SocketAddr& addr, TimePoint now) {
    if (RoutingEntry* e = find(addr)) {
        e->last_ping = now;
    }
}

void RoutingTable::failed(const SocketAddr& addr) {
    for (Bucket& b : m_buckets) {
        for (std::size_t i = 0; i < b.entries.size(); ++i) {
            RoutingEntry& e = b.entries[i];
            if (e.node.addr != addr) {
                continue;
            }
            ++e.failures;
            if (e.bad() && !b.replacements.empty()) {
                const NodeInfo next = b.replacements.back();
                b.replacements.pop_back();
                // A replacement answered us once; it stays questionable until it does again.
                e = RoutingEntry{next, std::nullopt, std::nullopt, std::nullopt, 0};
            } else if (e.failures >= drop_failures) {
                remove_entry(b, i);
            }
            return;
        }
    }
}

bool RoutingTable::has_room_for(const NodeId& id) const {
    if (id == m_own || find_id(id)) {
        return false;
    }
    const std::size_t index = bucket_of(id);
    const Bucket& bucket = m_buckets[index];
    if (bucket.entries.size() < bucket_size) {
        return true;
    }
    if (index == m_buckets.size() - 1 && m_buckets.size() < max_buckets) {
        return true;
    }
    return std::any_of(bucket.entries.begin(), bucket.entries.end(), [](const RoutingEntry& e) { return e.bad(); });
}

bool RoutingTable::contains(const SocketAddr& addr) const { return find(addr) != nullptr; }

std::vector<NodeInfo> RoutingTable::closest(const NodeId& target, std::size_t count) const {
    std::vector<NodeInfo> nodes;
    for (const Bucket& b : m_buckets) {
        for (const RoutingEntry& e : b.entries) {
            if (!e.bad()) {
                nodes.push_back(e.node);
            }
        }
    }
    const auto by_distance = [&](const NodeInfo& a, const NodeInfo& b) { return closer_to(target, a.id, b.id); };
    if (nodes.size() > count) {
        std::partial_sort(nodes.begin(), nodes.begin() + static_cast<std::ptrdiff_t>(count), nodes.end(), by_distance);
        nodes.resize(count);
    } else {
        std::sort(nodes.begin(), nodes.end(), by_distance);
    }
    return nodes;
}

std::vector<NodeInfo> RoutingTable::to_ping(TimePoint now, TimePoint not_since, std::size_t count) const {
    std::vector<const RoutingEntry*> due;
    for (const Bucket& b : m_buckets) {
        for (const RoutingEntry& e : b.entries) {
            if (!e.good(now) && (!e.last_ping || *e.last_ping < not_since)) {
                due.push_back(&e);
            }
        }
    }
    std::sort(due.begin(), due.end(), [](const RoutingEntry* a, const RoutingEntry* b) {
        return a->last_response.value_or(TimePoint{}) < b->last_response.value_or(TimePoint{});
    });
    std::vector<NodeInfo> out;
    for (std::size_t i = 0; i < due.size() && i < count; ++i) {
        out.push_back(due[i]->node);
    }
    return out;
}

std::vector<std::size_t> RoutingTable::stale_buckets(TimePoint before) const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < m_buckets.size(); ++i) {
        if (m_buckets[i].last_changed < before) {
            out.push_back(i);
        }
    }
    return out;
}

void RoutingTable::touch_bucket(std::size_t index, TimePoint now) {
    if (index < m_buckets.size()) {
        m_buckets[index].last_changed = now;
    }
}

NodeId RoutingTable::random_id_in_bucket(std::size_t index) const { return random_id_with_prefix(m_own, index); }

std::size_t RoutingTable::size() const noexcept {
    std::size_t n = 0;
    for (const Bucket& b : m_buckets) {
        n += b.entries.size();
    }
    return n;
}

std::vector<RoutingEntry> RoutingTable::bucket_entries(std::size_t index) const {
    return index < m_buckets.size() ? m_buckets[index].entries : std::vector<RoutingEntry>{};
}

std::vector<NodeInfo> RoutingTable::all() const {
    std::vector<NodeInfo> out;
    for (const Bucket& b : m_buckets) {
        for (const RoutingEntry& e : b.entries) {
            out.push_back(e.node);
        }
    }
    return out;
}

}  // namespace swarmkeep_dht::detail
