// The tracker status table.
#include "swarmkeep/tracker/records.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "swarmkeep/runtime/interned.hpp"

namespace swarmkeep_tracker_comms {

namespace {

// See TrackerStatusTable::all_counts_version. Counted after the table's own, so a
// change that a pass over the tables missed has moved it by the next look.
std::atomic<std::uint64_t> every_counts_version{0};

}  // namespace

std::uint64_t TrackerStatusTable::all_counts_version() noexcept {
    return every_counts_version.load(std::memory_order_acquire);
}

std::optional<std::chrono::system_clock::time_point> time_after(std::chrono::system_clock::time_point now,
                                                                std::chrono::nanoseconds delay) noexcept {
    using Clock = std::chrono::system_clock;
    if (delay.count() < 0) {
        return std::nullopt;
    }
    // Compare in the clock's own ticks so that the sum cannot overflow.
    const auto max_ticks = Clock::duration::max().count() - now.time_since_epoch().count();
    const auto ticks = std::chrono::duration_cast<Clock::duration>(delay).count();
    if (ticks > max_ticks) {
        return std::nullopt;
    }
    return now + Clock::duration(ticks);
}

std::shared_ptr<const std::string> shared_text(std::string_view text) {
    // Never destroyed: a text may be let go of during the process's exit.
    static auto* table = new swarmkeep::runtime::InternTable<std::string>;
    return table->get(text, [text] { return std::string(text); });
}

std::vector<TrackerStatusTable::Entry>::const_iterator TrackerStatusTable::find(std::string_view url) const {
    const auto it = std::lower_bound(m_entries.begin(), m_entries.end(), url,
                                     [](const Entry& entry, std::string_view key) { return *entry.url < key; });
    return it != m_entries.end() && *it->url == url ? it : m_entries.end();
}

TrackerStatus& TrackerStatusTable::entry(std::string_view url) {
    auto it = std::lower_bound(m_entries.begin(), m_entries.end(), url,
                               [](const Entry& entry, std::string_view key) { return *entry.url < key; });
    if (it == m_entries.end() || *it->url != url) {
        it = m_entries.insert(it, Entry{shared_text(url), TrackerStatus{}});
    }
    return it->status;
}

void TrackerStatusTable::record_success(std::string_view url, std::uint32_t seeders, std::uint32_t leechers,
                                        std::chrono::nanoseconds interval, std::chrono::system_clock::time_point now) {
    std::lock_guard lock(m_mutex);
    TrackerStatus& s = entry(url);
    s.message = "Working";
    if (s.seeders != seeders || s.leechers != leechers) {
        m_counts_version.fetch_add(1, std::memory_order_acq_rel);
        every_counts_version.fetch_add(1, std::memory_order_acq_rel);
    }
    s.seeders = seeders;
    s.leechers = leechers;
    s.next_announce = time_after(now, interval);
}

void TrackerStatusTable::record_retry(std::string_view url, const Error& error, std::chrono::nanoseconds delay,
                                      std::chrono::system_clock::time_point now) {
    std::string text = error.chain();
    std::lock_guard lock(m_mutex);
    TrackerStatus& s = entry(url);
    s.message = std::move(text);
    s.failures += 1;
    s.next_announce = time_after(now, delay);
}

void TrackerStatusTable::record_error(std::string_view url, const Error& error) {
    std::string text = error.chain();
    std::lock_guard lock(m_mutex);
    TrackerStatus& s = entry(url);
    s.message = std::move(text);
    s.failures += 1;
}

void TrackerStatusTable::record_next_announce(std::string_view url, std::chrono::nanoseconds delay,
                                              std::chrono::system_clock::time_point now) {
    std::lock_guard lock(m_mutex);
    entry(url).next_announce = time_after(now, delay);
}

std::optional<TrackerStatus> TrackerStatusTable::get(std::string_view url) const {
    std::lock_guard lock(m_mutex);
    const auto it = find(url);
    if (it == m_entries.end()) {
        return std::nullopt;
    }
    return it->status;
}

std::map<std::string, TrackerStatus, std::less<>> TrackerStatusTable::snapshot() const {
    std::lock_guard lock(m_mutex);
    std::map<std::string, TrackerStatus, std::less<>> out;
    for (const auto& entry : m_entries) {
        out.emplace_hint(out.end(), *entry.url, entry.status);
    }
    return out;
}

SwarmCounts TrackerStatusTable::swarm_counts() const {
    std::lock_guard lock(m_mutex);
    SwarmCounts counts;
    for (const auto& [url, status] : m_entries) {
        counts.seeders = std::max(counts.seeders, status.seeders.value_or(0));
        counts.leechers = std::max(counts.leechers, status.leechers.value_or(0));
    }
    return counts;
}

}  // namespace swarmkeep_tracker_comms
