// The shared booking of announce seconds per tracker.
#include "swarmkeep/tracker/announce_schedule.hpp"

#include <algorithm>
#include <limits>

namespace swarmkeep_tracker_comms {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

std::int64_t second_of(AnnounceSchedule::Clock::time_point t) {
    return std::chrono::floor<seconds>(t.time_since_epoch()).count();
}

nanoseconds until(std::int64_t second, AnnounceSchedule::Clock::time_point now) {
    return std::max(nanoseconds(seconds(second)) - now.time_since_epoch(), nanoseconds(0));
}

}  // namespace

AnnounceSchedule::AnnounceSchedule(std::uint32_t first_per_second)
    : m_first_per_second(std::max(first_per_second, 1U)) {}

std::string AnnounceSchedule::key_of(boost::urls::url_view tracker) {
    std::string key(tracker.scheme());
    key += "://";
    key += tracker.encoded_host_and_port();
    return key;
}

AnnounceSchedule::Tracker& AnnounceSchedule::tracker_of(boost::urls::url_view tracker, std::int64_t now_second) {
    const std::string key = key_of(tracker);
    auto it = m_trackers.find(key);
    if (it == m_trackers.end()) {
        it = m_trackers.emplace(key, Tracker{}).first;
    }
    Seconds& booked = it->second.seconds;
    booked.erase(booked.begin(), booked.lower_bound(now_second));
    return it->second;
}

nanoseconds AnnounceSchedule::first(boost::urls::url_view tracker, Clock::time_point now, bool wants_peers) {
    const std::int64_t now_second = second_of(now);
    const std::lock_guard lock(m_mutex);
    Tracker& state = tracker_of(tracker, now_second);
    Seconds& booked = state.seconds;
    if (wants_peers) {
        ++booked[now_second];
        return nanoseconds(0);
    }
    // Counts only grow, so the seconds found full before stay full.
    std::int64_t second = std::max(now_second, state.first_open);
    for (auto it = booked.lower_bound(second); it != booked.end() && it->first == second; ++it, ++second) {
        if (it->second < m_first_per_second) {
            break;
        }
    }
    ++booked[second];
    state.first_open = second;
    return second == now_second ? nanoseconds(0) : until(second, now);
}

nanoseconds AnnounceSchedule::next(boost::urls::url_view tracker, Clock::time_point now, nanoseconds interval) {
    if (interval <= nanoseconds(0)) {
        return interval;
    }
    const std::int64_t now_second = second_of(now);
    const auto earliest = now.time_since_epoch() + interval;
    const auto latest = earliest + interval / 4;
    const std::int64_t low = std::chrono::ceil<seconds>(earliest).count();
    const std::int64_t high = std::chrono::floor<seconds>(latest).count();
    if (high < low) {
        return interval;
    }
    const std::lock_guard lock(m_mutex);
    Seconds& booked = tracker_of(tracker, now_second).seconds;
    std::int64_t best = low;
    std::uint32_t best_count = std::numeric_limits<std::uint32_t>::max();
    std::int64_t second = low;
    for (auto it = booked.lower_bound(low); second <= high; ++second) {
        std::uint32_t count = 0;
        if (it != booked.end() && it->first == second) {
            count = it->second;
            ++it;
        }
        if (count < best_count) {
            best = second;
            best_count = count;
            if (count == 0) {
                break;
            }
        }
    }
    ++booked[best];
    return std::max(until(best, now), interval);
}

std::uint32_t AnnounceSchedule::booked(boost::urls::url_view tracker, Clock::time_point at) const {
    const std::lock_guard lock(m_mutex);
    const auto it = m_trackers.find(key_of(tracker));
    if (it == m_trackers.end()) {
        return 0;
    }
    const auto second = it->second.seconds.find(second_of(at));
    return second == it->second.seconds.end() ? 0 : second->second;
}

}  // namespace swarmkeep_tracker_comms
