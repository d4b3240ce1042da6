// The announces a torrent's trackers hear beside the regular ones (BEP 3, BEP 15):
// "completed" once when the download finishes during a run (never for a torrent
// that started complete), and "stopped" when a run ends (pause, removal, exit), so
// that a tracker counts the download and drops us from its peer list.
//
// A start of the tracker client keeps an AnnounceLedger of the trackers that
// answered it. When its download finishes, the trackers that know of it are told
// "completed" at once by a one-time announce; the others (and one whose one-time
// announce failed) carry it on their next regular announce. When the start's stream
// is dropped, every tracker that answered (or was being asked) gets a one-time
// "stopped" announce. A
// one-time announce is bounded in time (one_shot_bound) and its reply is not read
// past its status: peers given then are not wanted.
//
// A start of a torrent that is complete when it starts never tells "completed", so
// it keeps no ledger while none of its trackers may know of it: the session's
// registry makes one when an announce goes out (on_demand) and lets it go again
// once the trackers it names have all failed to answer. A large collection of seeds
// whose trackers do not answer then holds no ledger at all. (Such a seed that later
// downloads newly selected files tells "completed" only to the trackers that had
// answered by then.)
//
// The session keeps one AnnounceEvents for all its torrents: it finds a torrent's
// ledgers by info hash and, at exit, waits a bounded time for the stopped
// announces (drain) before it closes the sockets they need.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "swarmkeep/bencode/id.hpp"
#include "swarmkeep/http/http_client.hpp"
#include "swarmkeep/runtime/cancellation.hpp"
#include "swarmkeep/tracker/http_announce.hpp"
#include "swarmkeep/tracker/records.hpp"

namespace swarmkeep_tracker_comms {

namespace tracker_comms_udp {
class UdpTrackerClient;
}

// Longest a one-time announce may take, resolving and connecting included: a dead
// tracker must not hold up a pause or the exit.
inline constexpr std::chrono::milliseconds one_shot_bound{2000};

// What a one-time announce of one start sends besides its event.
struct OneShotContext {
    swarmkeep_bencode::Id20 info_hash;
    swarmkeep_bencode::Id20 peer_id;
    std::uint32_t key = 0;
    std::uint16_t announce_port = 0;
    std::shared_ptr<const AnnounceStatsSource> stats;
    swarmkeep_http::HttpClient http_client;
    std::shared_ptr<tracker_comms_udp::UdpTrackerClient> udp;
};

// One announce with `event` and `stats` to the tracker at `url` ("http", "https"
// or "udp"), within `bound`. Errors: the URL's problem, the HTTP client's, "tracker responded
// with CODE", "tracker returned failure. Failure reason: ...", the UDP client's,
// "timed out".
[[nodiscard]] boost::asio::awaitable<Status> announce_once(const OneShotContext& context, std::string url,
                                                           AnnounceEvent event, AnnounceStats stats,
                                                           std::chrono::milliseconds bound);

class AnnounceEvents;

// One start's trackers and what they were told. Any thread; its lock is held only
// for its own bookkeeping.
class AnnounceLedger final : public swarmkeep::runtime::CancellationToken::Listener,
                             public std::enable_shared_from_this<AnnounceLedger> {
public:
    // `on_demand`: made by the registry for an announce (see above).
    AnnounceLedger(std::weak_ptr<AnnounceEvents> events, OneShotContext context, bool on_demand = false);

    [[nodiscard]] const swarmkeep_bencode::Id20& info_hash() const noexcept { return m_context.info_hash; }
    [[nodiscard]] const OneShotContext& context() const noexcept { return m_context; }
    [[nodiscard]] bool on_demand() const noexcept { return m_on_demand; }

    // An announce to the tracker at `url` goes out, and has ended (either way). One
    // under way when the start stops may have reached the tracker: it is told the stop.
    void attempting(std::string_view url);
    void attempt_ended(std::string_view url);
    // A good announce to the tracker at `url` in this start.
    void answered(std::string_view url);
    // Keeps the torrent's totals as they are now: a paused torrent reports no upload
    // and a removed one nothing, yet its stopped announce tells the run's totals.
    void remember_stats();
    // The totals a one-time announce reports: the current ones, the upload not below
    // the remembered one; the remembered ones once the torrent is gone.
    [[nodiscard]] AnnounceStats stats_to_report() const;
    // Whether the next announce to `url` carries "completed": true once per tracker,
    // after the download finished in this start (the caller then owns the telling;
    // after a failure it gives it back with give_back_completed).
    [[nodiscard]] bool take_completed(std::string_view url);
    void give_back_completed(std::string_view url);
    // The download finished: the trackers that answered are told at once.
    void finished();
    // The start's stream is gone: "stopped" to every tracker that answered or has an
    // announce under way, once.
    void on_cancelled() override;

    // Whether some tracker answered (or is being asked) and the stop has not been told yet.
    [[nodiscard]] bool owes_stop() const;
    // Whether it holds nothing a later announce or the stop needs: no tracker knows
    // of the start, the download did not finish, no totals were kept.
    [[nodiscard]] bool idle() const;

private:
    struct Entry {
        std::string url;
        bool answered = false;
        bool completed_taken = false;
        std::uint32_t attempts = 0;
        [[nodiscard]] bool knows_us() const noexcept { return answered || attempts > 0; }
    };
    Entry& entry(std::string_view url);

    std::weak_ptr<AnnounceEvents> m_events;
    OneShotContext m_context;
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
    bool m_finished = false;
    bool m_stopped = false;
    bool m_on_demand = false;
    std::optional<AnnounceStats> m_remembered;
};

// The session's registry of running ledgers and its one-time announces.
class AnnounceEvents : public std::enable_shared_from_this<AnnounceEvents> {
public:
    // One-time announces run on strands of executor.
    [[nodiscard]] static std::shared_ptr<AnnounceEvents> create(boost::asio::any_io_executor executor,
                                                                std::chrono::milliseconds bound = one_shot_bound);

    // A ledger of a start that is running; kept until it has told its stop.
    void add(const std::shared_ptr<AnnounceLedger>& ledger);
    // An announce to `url` of the start that `context` names (by its info hash and
    // key) goes out: counted in the start's ledger, made on demand (and told when
    // `stream` is cancelled) when the start has none. Returns that ledger.
    [[nodiscard]] std::shared_ptr<AnnounceLedger> attempting(const OneShotContext& context,
                                                             const swarmkeep::runtime::CancellationToken& stream,
                                                             std::string_view url);
    // That announce ended (its answer, if any, told to the ledger first), in a
    // ledger made on demand; the ledger goes once it is idle.
    void attempt_ended_on_demand(const std::shared_ptr<AnnounceLedger>& ledger, std::string_view url);
    // Ledgers held (for tests).
    [[nodiscard]] std::size_t ledger_count() const;
    // The download of info_hash finished: every running start of it tells its trackers.
    void finished(const swarmkeep_bencode::Id20& info_hash);
    // The torrent of info_hash is about to stop (AnnounceLedger::remember_stats).
    void stopping(const swarmkeep_bencode::Id20& info_hash);
    // Waits until no running start owes its trackers a stop and no one-time announce
    // is under way, or `bound` has passed.
    [[nodiscard]] boost::asio::awaitable<void> drain(std::chrono::milliseconds bound);

    // One-time announces under way (for tests).
    [[nodiscard]] std::size_t in_flight() const;

    AnnounceEvents(boost::asio::any_io_executor executor, std::chrono::milliseconds bound);

private:
    friend class AnnounceLedger;
    // Starts one one-time announce on a strand of its own.
    void send(const std::shared_ptr<AnnounceLedger>& ledger, std::string url, AnnounceEvent event);
    static boost::asio::awaitable<void> run_one_shot(std::shared_ptr<AnnounceEvents> self,
                                                     std::shared_ptr<AnnounceLedger> owner, std::string url,
                                                     AnnounceEvent event);
    void told_stop(const AnnounceLedger& ledger);
    [[nodiscard]] std::vector<std::shared_ptr<AnnounceLedger>> ledgers_of(
        const swarmkeep_bencode::Id20& info_hash) const;
    [[nodiscard]] bool settled() const;

    boost::asio::any_io_executor m_executor;
    std::chrono::milliseconds m_bound;
    mutable std::mutex m_mutex;
    // By info hash: a pause of thousands finds each one's ledger at once.
    std::unordered_multimap<swarmkeep_bencode::Id20, std::shared_ptr<AnnounceLedger>> m_ledgers;
    std::size_t m_in_flight = 0;
};

}  // namespace swarmkeep_tracker_comms
