// The routing table of one address family (BEP 5): up to 160 buckets of K nodes
// each. Bucket i holds the nodes whose ids share exactly i leading bits with our
// own id; the last bucket holds everything closer, and only it is ever split.
//
// Nodes are good (answered us within the last 15 minutes, or answered once and
// queried us within that time), questionable, or bad (failed `bad_failures`
// queries in a row). A full bucket takes a new node only in place of a bad one;
// meanwhile the newcomer waits in the bucket's small replacement cache.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "swarmkeep/dht/node_id.hpp"

namespace swarmkeep_dht::detail {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

inline constexpr std::size_t bucket_size = 8;  // K
inline constexpr std::size_t max_buckets = 160;
inline constexpr std::size_t replacement_cache_size = 8;
inline constexpr int bad_failures = 2;
// A bad node is dropped after this many failures even when nobody replaces it.
inline constexpr int drop_failures = 5;
inline constexpr std::chrono::minutes good_for{15};

struct RoutingEntry {
    NodeInfo node;
    // Never answered us (loaded from a state file): questionable until it does.
    std::optional<TimePoint> last_response;
    std::optional<TimePoint> last_query;  // the last query it sent us
    std::optional<TimePoint> last_ping;   // the last time we pinged it for liveness
    int failures = 0;

    [[nodiscard]] bool good(TimePoint now) const noexcept;
    [[nodiscard]] bool bad() const noexcept { return failures >= bad_failures; }
};

class RoutingTable {
public:
    enum class Outcome {
        added,     // a new entry (possibly after a split or in place of a bad node)
        updated,   // it was already there
        cached,    // its bucket is full; it waits in the replacement cache
        rejected,  // our own id, another family, or an address that clashes with another id
    };

    RoutingTable(NodeId own_id, Family family);

    [[nodiscard]] const NodeId& own_id() const noexcept { return m_own; }
    [[nodiscard]] Family family() const noexcept { return m_family; }

    // A node answered one of our queries.
    Outcome heard_from(const NodeInfo& node, TimePoint now);
    // A node whose liveness is unknown (from a state file): added as questionable
    // where there is room, never in place of another.
    Outcome add_unverified(const NodeInfo& node);
    // A node queried us; updates its entry when it has one.
    void queried_by(const NodeInfo& node, TimePoint now);
    // A query to the address got no answer.
    void failed(const SocketAddr& addr);
    // We pinged the entry for liveness.
    void pinged(const SocketAddr& addr, TimePoint now);

    // Whether a node with this id would get a place (room, a split, or a bad node).
    [[nodiscard]] bool has_room_for(const NodeId& id) const;
    [[nodiscard]] bool contains(const SocketAddr& addr) const;

    // Up to count entries that are not bad, closest to target first.
    [[nodiscard]] std::vector<NodeInfo> closest(const NodeId& target, std::size_t count) const;
    // Questionable entries not pinged since `not_since`, least recently heard first.
    [[nodiscard]] std::vector<NodeInfo> to_ping(TimePoint now, TimePoint not_since, std::size_t count) const;
    // Indexes of buckets that nothing touched since `before`.
    [[nodiscard]] std::vector<std::size_t> stale_buckets(TimePoint before) const;
    // Marks a bucket as refreshed (a lookup was sent into its range).
    void touch_bucket(std::size_t index, TimePoint now);
    // A random id in the range of bucket `index`.
    [[nodiscard]] NodeId random_id_in_bucket(std::size_t index) const;

    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] bool empty() const noexcept { return size() == 0; }
    [[nodiscard]] std::size_t bucket_count() const noexcept { return m_buckets.size(); }
    [[nodiscard]] std::size_t bucket_of(const NodeId& id) const noexcept;
    [[nodiscard]] std::vector<RoutingEntry> bucket_entries(std::size_t index) const;
    // Every entry, bucket by bucket.
    [[nodiscard]] std::vector<NodeInfo> all() const;

private:
    struct Bucket {
        std::vector<RoutingEntry> entries;
        std::vector<NodeInfo> replacements;  // newest last
        TimePoint last_changed{};
    };

    RoutingEntry* find(const SocketAddr& addr);
    [[nodiscard]] const RoutingEntry* find(const SocketAddr& addr) const;
    [[nodiscard]] const RoutingEntry* find_id(const NodeId& id) const;
    void split_last();
    Outcome insert(const NodeInfo& node, std::optional<TimePoint> heard, TimePoint now, bool may_replace);
    void remove_entry(Bucket& bucket, std::size_t at);

    NodeId m_own;
    Family m_family;
    std::vector<Bucket> m_buckets;
};

}  // namespace swarmkeep_dht::detail
