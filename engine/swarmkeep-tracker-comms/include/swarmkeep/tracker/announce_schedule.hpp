// When the announces of many torrents to one tracker go. A collection of thousands
// started at once would otherwise announce in one wave, and again in one wave each
// interval later: first announces of seeds take the earliest second of their
// tracker that still has room, and a regular announce the least busy second between the
// tracker's interval and a quarter more of it, so that the waves flatten out over
// the interval. Never earlier than the tracker asked: the wait of a regular
// announce is at least its interval, which already includes the min interval.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

namespace swarmkeep_tracker_comms {

class AnnounceSchedule {
public:
    using Clock = std::chrono::steady_clock;

    // First announces of one tracker admitted per second.
    static constexpr std::uint32_t default_first_per_second = 50;

    explicit AnnounceSchedule(std::uint32_t first_per_second = default_first_per_second);

    // The wait before a torrent's first announce to the tracker: none while its
    // current second has room, and none for a torrent that still downloads
    // (`wants_peers`), which needs its peers now and only takes its place in the
    // second. Trackers are told apart by scheme, host and port.
    [[nodiscard]] std::chrono::nanoseconds first(boost::urls::url_view tracker, Clock::time_point now,
                                                 bool wants_peers = false);
    // The wait before a regular announce the tracker asked to come after `interval`:
    // in [interval, interval + interval / 4], on the second of that range that
    // holds the fewest announces of the tracker so far (the earliest of them).
    [[nodiscard]] std::chrono::nanoseconds next(boost::urls::url_view tracker, Clock::time_point now,
                                                std::chrono::nanoseconds interval);

    // Announces booked for the tracker in the second that holds `at` (for tests and
    // benchmarks).
    [[nodiscard]] std::uint32_t booked(boost::urls::url_view tracker, Clock::time_point at) const;

private:
    // Seconds of the clock -> announces booked in that second.
    using Seconds = std::map<std::int64_t, std::uint32_t>;
    struct Tracker {
        Seconds seconds;
        // Every second before this one (from now on) holds its full share of
        // first announces, so a large collection's wave is booked in linear time.
        std::int64_t first_open = 0;
    };

    Tracker& tracker_of(boost::urls::url_view tracker, std::int64_t now_second);
    static std::string key_of(boost::urls::url_view tracker);

    std::uint32_t m_first_per_second;
    mutable std::mutex m_mutex;
    std::map<std::string, Tracker, std::less<>> m_trackers;
};

}  // namespace swarmkeep_tracker_comms
