// A torrent's tracker client: its trackers grouped into tiers, one announce loop per
// tracker (HTTP or UDP), and every peer address any of them reports delivered as
// one PeerStream. The torrent's start path builds the tiers with build_tiers(),
// calls TrackerComms::start() and consumes the stream; dropping the stream stops
// every announce loop of that start.
//
// One tier: all its trackers announce at once and never give up. Several tiers: the
// tiers run at once, each trying its trackers one at a time in a shuffled order; a
// tracker gets a budget of 4 retries before the next one of its tier takes over.
//
// Log target: swarmkeep_tracker_comms::tracker_comms. URLs in log lines and error
// texts have their query and user information redacted (they may carry passkeys).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "swarmkeep/bencode/id.hpp"
#include "swarmkeep/http/http_client.hpp"
#include "swarmkeep/runtime/cancellation.hpp"
#include "swarmkeep/tracker/announce_events.hpp"
#include "swarmkeep/tracker/announce_queue.hpp"
#include "swarmkeep/tracker/announce_schedule.hpp"
#include "swarmkeep/tracker/backoff.hpp"
#include "swarmkeep/tracker/http_announce.hpp"
#include "swarmkeep/tracker/peer_stream.hpp"
#include "swarmkeep/tracker/records.hpp"
#include "swarmkeep/tracker/timer.hpp"

namespace swarmkeep_tracker_comms {

namespace tracker_comms_udp {
class UdpTrackerClient;
}

namespace tracker_comms {

using swarmkeep_bencode::Id20;
using tracker_comms_udp::UdpTrackerClient;

// Stored tiers (only the URLs the torrent still lists, tiers left empty dropped),
// then one last tier of the torrent's other URLs in ascending text order. Without
// stored tiers: one tier of all the torrent's URLs, sorted.
[[nodiscard]] std::vector<std::vector<boost::urls::url>> build_tiers(
    const std::vector<std::vector<boost::urls::url>>& stored, std::span<const boost::urls::url> own);

// The event code of a UDP announce (BEP 15) for the event.
[[nodiscard]] std::uint32_t udp_event_code(AnnounceEvent event) noexcept;

// Udp for "udp", Http for "http" and "https"; other schemes are logged
// ("unsupported tracker URL: ...") and give none.
[[nodiscard]] std::optional<TrackerUrl> tracker_url_kind(const boost::urls::url& url);

// The error a UDP tracker's loop would end with at once: "expected UDP scheme in
// URL", "missing host", "missing port"; none for a usable URL.
[[nodiscard]] std::optional<Error> udp_url_problem(const boost::urls::url& url);

// What start() takes beyond the tracker record.
struct StartOptions {
    // Clocks and sleeps (default: the real ones).
    std::shared_ptr<Timer> timer;
    // The announce tasks also end when this is cancelled (the session token).
    std::optional<swarmkeep::runtime::CancellationToken> parent;
    // Shared by every torrent of a session, so that their announces to one tracker
    // spread out; none: each announce goes when its own loop says.
    std::shared_ptr<AnnounceSchedule> schedule;
    // The session's queue of waiting announces (its timer must read the same clock as
    // `timer`). With one, a tracker waits between its announces and retries as a
    // record there, and a task runs only while an announce is under way; none: each
    // tracker has a loop of its own that sleeps between them.
    std::shared_ptr<AnnounceQueue> queue;
    // The session's completed and stopped announces (see announce_events.hpp); none:
    // a start sends neither.
    std::shared_ptr<AnnounceEvents> events;
};

// What an HTTP tracker's loop keeps from one announce to the next.
struct HttpTurns {
    explicit HttpTurns(std::optional<std::uint32_t> budget)
        : give_up_after(budget), backoff(http_announce_backoff(budget)) {}
    std::optional<std::uint32_t> give_up_after;
    // Retries of the first announce carry "started" too, retries of a "completed"
    // announce carry "completed"; later announces no event.
    std::optional<AnnounceEvent> event = AnnounceEvent::Started;
    // Of the failures since the last good announce.
    Backoff backoff;
};

// What a UDP tracker's loop keeps from one announce cycle to the next.
struct UdpTurns {
    explicit UdpTurns(std::optional<std::uint32_t> budget) : give_up_after(budget) {}
    std::optional<std::uint32_t> give_up_after;
    // The wait after a cycle that reached the tracker, once there was one.
    std::optional<std::chrono::nanoseconds> sleep_for;
    Backoff resolve_retry{resolve_backoff()};
    // Failed cycles in a row.
    std::uint32_t failures = 0;
    // The event of the next cycle, as HttpTurns::event; with none the torrent's
    // announce_state decides.
    std::optional<AnnounceEvent> event = AnnounceEvent::Started;
};

// Shared, read-only record of one tracker client (built at the stream's first poll).
struct TrackerComms {
    Id20 info_hash;
    Id20 peer_id;
    std::shared_ptr<const AnnounceStatsSource> stats;
    // Replaces the HTTP trackers' interval between good announces when set.
    std::optional<std::chrono::nanoseconds> force_interval;
    PeerSender peer_tx;
    swarmkeep_http::HttpClient http_client;
    std::shared_ptr<TrackerStatusTable> tracker_status;
    // Random, drawn per start; every announce of this client carries it.
    std::uint32_t key = 0;
    std::uint16_t announce_port = 0;
    std::shared_ptr<Timer> timer;
    // See StartOptions::schedule. A forced interval is kept as given (not asked).
    std::shared_ptr<AnnounceSchedule> schedule = nullptr;
    // This start's ledger of what its trackers were told, for the loops of their
    // own; none without StartOptions::events, nor for queued trackers, which find it
    // in the registry below.
    std::shared_ptr<AnnounceLedger> ledger = nullptr;
    // For queued trackers: the registry that holds the start's ledger or makes it on
    // demand (see announce_events.hpp), the stream's token and the UDP client of its
    // one-time announces.
    std::shared_ptr<AnnounceEvents> events = nullptr;
    std::shared_ptr<UdpTrackerClient> udp;
    std::optional<swarmkeep::runtime::CancellationToken> stream;

    // An announce to `tracker` goes out: the ledger that counts it (made now when it
    // is made on demand), none without one.
    [[nodiscard]] std::shared_ptr<AnnounceLedger> announcing(std::string_view tracker) const;
    // That announce ended; `answered` when the tracker answered it.
    void announced(const std::shared_ptr<AnnounceLedger>& counted, std::string_view tracker, bool answered) const;

    // The first wait of an announce loop (none without a schedule, nor for a
    // torrent that still downloads), recorded as the tracker's next announce when
    // there is one.
    [[nodiscard]] std::chrono::nanoseconds first_wait(const boost::urls::url& tracker) const;
    // The wait after a good announce whose tracker asked for `interval`, recorded as
    // the tracker's next announce when the schedule moved it.
    [[nodiscard]] std::chrono::nanoseconds wait_after(const boost::urls::url& tracker,
                                                      std::chrono::nanoseconds interval) const;

    // The stream of this start, or none (after DEBUG "trackers list is empty") when no
    // tier keeps a usable URL. Nothing runs before the stream is first polled.
    [[nodiscard]] static std::optional<PeerStream> start(
        Id20 info_hash, Id20 peer_id, const std::vector<std::vector<boost::urls::url>>& tiers,
        std::shared_ptr<const AnnounceStatsSource> stats, std::optional<std::chrono::nanoseconds> force_interval,
        std::uint16_t announce_port, swarmkeep_http::HttpClient http_client, std::shared_ptr<UdpTrackerClient> udp,
        std::shared_ptr<TrackerStatusTable> tracker_status, StartOptions options = {});

    // One tier's task in tier mode: trackers in a shuffled order, each until it gives
    // up, round and round. A tracker whose URL its loop refuses outright is dropped
    // from the tier; the task ends once none is left.
    static boost::asio::awaitable<void> run_tier(std::shared_ptr<const TrackerComms> comms,
                                                 std::vector<TrackerUrl> tier, std::shared_ptr<UdpTrackerClient> udp);

    // One tracker's loop; ends only with the error that ended it.
    static boost::asio::awaitable<Error> run_tracker(std::shared_ptr<const TrackerComms> comms, TrackerUrl tracker,
                                                     std::shared_ptr<UdpTrackerClient> udp,
                                                     std::optional<std::uint32_t> give_up_after);

    // One HTTP announce: delivers the reply's peers, records the success, returns the
    // wait until the next announce. Errors: the HTTP client's, "tracker responded
    // with CODE", "tracker returned failure. Failure reason: ...", the reply reader's,
    // "channel closed".
    static boost::asio::awaitable<Result<std::chrono::nanoseconds>> announce_http(
        std::shared_ptr<const TrackerComms> comms, boost::urls::url tracker, std::optional<AnnounceEvent> event);

    // Announces to an HTTP tracker for as long as it is kept, retrying failures with
    // back-off; returns "giving up on this tracker" (wrapping the last failure) once
    // give_up_after retries in a row have failed. Never returns without a budget.
    static boost::asio::awaitable<Error> http_tracker_monitor(std::shared_ptr<const TrackerComms> comms,
                                                              boost::urls::url tracker,
                                                              std::optional<std::uint32_t> give_up_after);

    // One turn of an HTTP tracker's loop: an announce, or a failure a recent one of the
    // same tracker left. Returns the wait before the next turn (the interval after a
    // good announce, the back-off's delay after a failure, recorded in the status
    // table), or "giving up on this tracker" once the budget is spent.
    static boost::asio::awaitable<Result<std::chrono::nanoseconds>> http_turn(std::shared_ptr<const TrackerComms> comms,
                                                                              const boost::urls::url& tracker,
                                                                              HttpTurns& turns);
    // The same turn without a task when the tracker failed to connect a moment ago
    // (the common case for thousands of torrents behind a tracker that refuses them);
    // none when the turn has to announce.
    [[nodiscard]] static std::optional<Result<std::chrono::nanoseconds>> http_turn_from_recent_failure(
        const TrackerComms& comms, const boost::urls::url& tracker, HttpTurns& turns);

    // One UDP announce exchange with one tracker address; returns the tracker's
    // interval, at least 5 s. The event sent is `event` when given, else the one the
    // torrent's announce_state gives. Errors: the client's, "rx closed".
    static boost::asio::awaitable<Result<std::chrono::nanoseconds>> announce_udp(
        std::shared_ptr<const TrackerComms> comms, boost::urls::url tracker, std::shared_ptr<UdpTrackerClient> udp,
        SocketAddr addr, std::optional<AnnounceEvent> event = std::nullopt);

    // One cycle of a UDP tracker's loop: resolve the host, announce to its addresses.
    // Returns the wait before the next cycle, or the give-up error of
    // udp_tracker_monitor once give_up_after cycles in a row have failed.
    static boost::asio::awaitable<Result<std::chrono::nanoseconds>> udp_turn(std::shared_ptr<const TrackerComms> comms,
                                                                             const boost::urls::url& tracker,
                                                                             std::shared_ptr<UdpTrackerClient> udp,
                                                                             UdpTurns& turns);

    // Resolves the host and announces every cycle; a failed cycle (a failed lookup
    // included) counts towards give_up_after. Ends with the URL's problem, or "giving
    // up on URL after N failed announces".
    static boost::asio::awaitable<Error> udp_tracker_monitor(std::shared_ptr<const TrackerComms> comms,
                                                             boost::urls::url tracker,
                                                             std::shared_ptr<UdpTrackerClient> udp,
                                                             std::optional<std::uint32_t> give_up_after);
};

// Budget of a tracker run in tier mode.
inline constexpr std::uint32_t tier_give_up_after = 4;
// Wait after a failed UDP cycle when no interval is known yet.
inline constexpr std::chrono::seconds udp_failed_cycle_wait{60};
// Shortest wait between UDP announces.
inline constexpr std::chrono::seconds min_udp_announce_interval{5};

}  // namespace tracker_comms

}  // namespace swarmkeep_tracker_comms
