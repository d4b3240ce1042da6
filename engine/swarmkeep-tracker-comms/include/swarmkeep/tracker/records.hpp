// The records every part of the tracker client shares: tracker URLs by protocol,
// the transfer totals a torrent reports for its announces, and the per-torrent
// table of how each tracker last answered, which the torrent service shows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/bencode/id.hpp"
#include "swarmkeep/runtime/small_mutex.hpp"

namespace swarmkeep_tracker_comms {

using swarmkeep::base::Error;
using swarmkeep::base::Result;
using swarmkeep::base::Status;

// A tracker URL classified by protocol: Udp ("udp") or Http ("http", "https").
class TrackerUrl {
public:
    enum class Kind : unsigned char { Udp, Http };

    TrackerUrl(Kind kind, boost::urls::url url) : m_kind(kind), m_url(std::move(url)) {}

    [[nodiscard]] Kind kind() const noexcept { return m_kind; }
    [[nodiscard]] const boost::urls::url& url() const noexcept { return m_url; }
    // The full text as configured; the key of the tracker's status entry.
    [[nodiscard]] std::string_view text() const noexcept { return m_url.buffer(); }

    // Equal when the full texts are equal.
    friend bool operator==(const TrackerUrl& a, const TrackerUrl& b) noexcept { return a.text() == b.text(); }

private:
    Kind m_kind;
    boost::urls::url m_url;
};

// What a torrent reports for one announce (bytes).
struct AnnounceStats {
    std::uint64_t uploaded = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    // 0 no event, 1 started, 2 stopped, 3 completed (the torrent's state as the
    // engine derives it); only the UDP announce reads it.
    std::uint8_t announce_state = 0;

    // total - downloaded, 0 when downloaded exceeds total.
    [[nodiscard]] std::uint64_t left() const noexcept { return downloaded > total ? 0 : total - downloaded; }
};

// Implemented by the engine; called from the announce tasks before every announce,
// on any runtime thread. Asked by info hash: one source serves every torrent of a
// session, instead of one object per torrent.
class AnnounceStatsSource {
public:
    virtual ~AnnounceStatsSource() = default;
    [[nodiscard]] virtual AnnounceStats snapshot(const swarmkeep_bencode::Id20& info_hash) const = 0;
};

// How one tracker last answered.
struct TrackerStatus {
    // Empty at first, "Working" after a good announce, else the last error's chain.
    std::string message;
    std::optional<std::uint32_t> seeders;
    std::optional<std::uint32_t> leechers;
    // When the tracker will be contacted again.
    std::optional<std::chrono::system_clock::time_point> next_announce;
    // Failures recorded since the entry was made; never reset.
    std::uint32_t failures = 0;

    friend bool operator==(const TrackerStatus&, const TrackerStatus&) = default;
};

// The largest seeder and leecher counts any of a torrent's trackers reported.
struct SwarmCounts {
    std::uint32_t seeders = 0;
    std::uint32_t leechers = 0;
};

// One shared copy of a text for everyone who keeps it (any thread): a collection
// from one tracker names the same announce URL once per torrent, in each torrent's
// tracker record and status entry. Kept only while someone holds it.
[[nodiscard]] std::shared_ptr<const std::string> shared_text(std::string_view text);

// Per torrent: tracker URL text -> TrackerStatus, behind one mutex held only for a
// lookup and an update. Entries are made on first write and never removed.
class TrackerStatusTable {
public:
    void record_success(std::string_view url, std::uint32_t seeders, std::uint32_t leechers,
                        std::chrono::nanoseconds interval, std::chrono::system_clock::time_point now);
    void record_retry(std::string_view url, const Error& error, std::chrono::nanoseconds delay,
                      std::chrono::system_clock::time_point now);
    void record_error(std::string_view url, const Error& error);
    // When the next announce goes, the rest of the entry kept (an announce the
    // schedule put off or moved).
    void record_next_announce(std::string_view url, std::chrono::nanoseconds delay,
                              std::chrono::system_clock::time_point now);

    [[nodiscard]] std::optional<TrackerStatus> get(std::string_view url) const;
    [[nodiscard]] std::map<std::string, TrackerStatus, std::less<>> snapshot() const;
    // Without copying the entries: the torrent list asks this of every torrent.
    [[nodiscard]] SwarmCounts swarm_counts() const;
    // Grows whenever a tracker's seeder or leecher count changes; read without the lock.
    [[nodiscard]] std::uint64_t counts_version() const noexcept {
        return m_counts_version.load(std::memory_order_acquire);
    }
    // Grows with every table's counts_version, in the whole process: while it
    // stays, no table's did.
    [[nodiscard]] static std::uint64_t all_counts_version() noexcept;

private:
    TrackerStatus& entry(std::string_view url);

    // A torrent has a few trackers: a list in URL order costs less than a map's
    // nodes, and the URLs are shared texts.
    struct Entry {
        std::shared_ptr<const std::string> url;
        TrackerStatus status;
    };
    [[nodiscard]] std::vector<Entry>::const_iterator find(std::string_view url) const;

    // Small: there is a table per torrent.
    mutable swarmkeep::runtime::SmallMutex m_mutex;
    std::vector<Entry> m_entries;
    std::atomic<std::uint64_t> m_counts_version{0};
};

// now + delay, or none when the sum cannot be represented.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> time_after(std::chrono::system_clock::time_point now,
                                                                              std::chrono::nanoseconds delay) noexcept;

}  // namespace swarmkeep_tracker_comms
