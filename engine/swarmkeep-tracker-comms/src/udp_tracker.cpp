// The announce loop of one UDP tracker.
#include <fmt/core.h>

#include "swarmkeep/base/log.hpp"
#include "swarmkeep/http/redact.hpp"
#include "swarmkeep/tracker/backoff.hpp"
#include "swarmkeep/tracker/duration_text.hpp"
#include "swarmkeep/tracker/tracker_comms.hpp"
#include "swarmkeep/tracker/udp_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace swarmkeep_tracker_comms::tracker_comms {

namespace asio = boost::asio;
namespace log = swarmkeep::log;
namespace udp_wire = tracker_comms_udp;
using swarmkeep_http::redact_url;

namespace {

constexpr std::string_view k_target = "swarmkeep_tracker_comms::tracker_comms";

// Used when the caller has no explicit event. State 3 depends on progress: with a total of 100,
// 100 downloaded gives completed and 40 gives started. Unlisted states give none.
std::uint32_t udp_event(const AnnounceStats& s) {
    switch (s.announce_state) {
    case 1:
        return udp_wire::event_started;
    case 2:
        return udp_wire::event_stopped;
    case 3:
        return s.downloaded >= s.total ? udp_wire::event_completed : udp_wire::event_started;
    default:
        return udp_wire::event_none;
    }
}

// Builds the number digit by digit, so "6969" goes 6, 69, 696, 6969. A URL without a port gives 0.
std::uint16_t port_of(const boost::urls::url& url) {
    unsigned value = 0;
    for (const char c : url.port()) {
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return static_cast<std::uint16_t>(value);
}

// Both addresses at once (on a strand of their own); the IPv4 interval when that
// exchange worked, else the IPv6 one, else none.
asio::awaitable<std::optional<std::chrono::nanoseconds>> announce_both(std::shared_ptr<const TrackerComms> comms,
                                                                       boost::urls::url tracker,
                                                                       std::shared_ptr<UdpTrackerClient> udp,
                                                                       SocketAddr v4, SocketAddr v6,
                                                                       std::optional<AnnounceEvent> event) {
    using asio::experimental::awaitable_operators::operator&&;
    // A failed announce comes back as a value, not an exception, so it does not cancel the other
    // one. Both run to their end before either result is read.
    auto [r4, r6] = co_await (TrackerComms::announce_udp(comms, tracker, udp, v4, event) &&
                              TrackerComms::announce_udp(comms, tracker, udp, v6, event));
    if (r4) {
        co_return *r4;
    }
    if (r6) {
        co_return *r6;
    }
    co_return std::nullopt;
}

}  // namespace

std::uint32_t udp_event_code(AnnounceEvent event) noexcept {
    switch (event) {
    case AnnounceEvent::Started:
        return udp_wire::event_started;
    case AnnounceEvent::Stopped:
        return udp_wire::event_stopped;
    case AnnounceEvent::Completed:
        return udp_wire::event_completed;
    }
    return udp_wire::event_none;
}

// Makes one exchange with one address of the tracker. Peers are passed on before the result is
// recorded, and the returned interval is the one to base the next wait on. The shared pointers are
// taken by value so that they outlive each suspension.
asio::awaitable<Result<std::chrono::nanoseconds>> TrackerComms::announce_udp(std::shared_ptr<const TrackerComms> comms,
                                                                             boost::urls::url tracker,
                                                                             std::shared_ptr<UdpTrackerClient> udp,
                                                                             SocketAddr addr,
                                                                             std::optional<AnnounceEvent> event) {
    // All counters in the request come from this one snapshot, so they belong together even if the
    // download moves on meanwhile.
    const AnnounceStats stats = comms->stats->snapshot(comms->info_hash);
    udp_wire::AnnounceRequest request;
    request.downloaded = stats.downloaded;
    request.left = stats.left();
    request.uploaded = stats.uploaded;
    request.info_hash = comms->info_hash;
    request.peer_id = comms->peer_id;
    // An explicit event wins; the one derived from the stats is only the fallback.
    request.event = event ? udp_event_code(*event) : udp_event(stats);
    request.key = comms->key;
    request.port = comms->announce_port;

    auto response = co_await udp->announce(addr, request);
    if (!response) {
        log::debug(k_target, "error reading announce response: {} addr={}", response.error().chain(), addr.to_string());
        comms->tracker_status->record_error(tracker.buffer(), response.error());
        co_return std::unexpected(response.error());
    }
    log::trace(k_target, "received announce response len={}", response->addrs.size());
    for (const SocketAddr& peer : response->addrs) {
        // Each send is awaited, so a full receiver slows this loop down. A failed send ends the
        // announce with an error before any success is recorded, and the remaining peers are not
        // passed on.
        if (auto sent = co_await comms->peer_tx.send(peer); !sent) {
            co_return std::unexpected(std::move(sent.error()).context("rx closed"));
        }
    }
    // Raises a short interval to the minimum, so a tracker that answers 0 does not cause announces
    // back to back. Longer intervals pass unchanged.
    const std::chrono::nanoseconds interval =
        std::max<std::chrono::nanoseconds>(std::chrono::seconds(response->interval), min_udp_announce_interval);
    comms->tracker_status->record_success(tracker.buffer(), response->seeders, response->leechers, interval,
                                          comms->timer->wall_now());
    co_return interval;
}

// Runs one cycle: resolve, drop unreachable addresses, announce, and work out the wait. It returns
// that wait without sleeping. An error comes back only when the limit on failed cycles is reached;
// other failures still yield a wait. turns carries the state from one cycle to the next.
asio::awaitable<Result<std::chrono::nanoseconds>> TrackerComms::udp_turn(std::shared_ptr<const TrackerComms> comms,
                                                                         const boost::urls::url& tracker,
                                                                         std::shared_ptr<UdpTrackerClient> udp,
                                                                         UdpTurns& turns) {
    // Counts a failure and returns an error once the limit is reached. With a limit of 3, the
    // first two calls return nothing and the third gives up. Without a limit it only counts.
    const auto failed_cycle = [&]() -> std::optional<Error> {
        turns.failures += 1;
        if (turns.give_up_after && turns.failures >= *turns.give_up_after) {
            return Error(
                fmt::format("giving up on {} after {} failed announces", redact_url(tracker.buffer()), turns.failures));
        }
        return std::nullopt;
    };
    // Only logs the wait and hands it back; udp_tracker_monitor does the sleeping.
    const auto sleeping = [&](std::chrono::nanoseconds wait) {
        if (log::enabled(k_target, log::Level::trace)) {
            log::trace(k_target, "sleeping interval={} tracker={}", debug_duration(wait), redact_url(tracker.buffer()));
        }
        return wait;
    };

    // Resolved again every cycle: tracker hosts move. A socket bound to the listen
    // address reaches only the tracker's address of that family.
    auto addrs = co_await udp_wire::resolve_tracker(tracker.host_address(), port_of(tracker));
    if (addrs) {
        if (addrs->v4 && !udp->reaches(*addrs->v4)) {
            addrs->v4.reset();
        }
        if (addrs->v6 && !udp->reaches(*addrs->v6)) {
            addrs->v6.reset();
        }
        if (!addrs->v4 && !addrs->v6) {
            // Storing an error here sends this case down the same path as a failed lookup, with
            // the same backoff and failure count.
            addrs = std::unexpected(Error("the tracker has no address of the listen address's family"));
        }
    }
    if (!addrs) {
        // A host that does not resolve backs off and counts as a failed cycle, so
        // that a tier moves on to its next tracker instead of waiting here for good.
        const std::chrono::nanoseconds delay = *turns.resolve_retry.next_delay();
        log::debug(k_target, "error resolving tracker: {} tracker={} retry_in={}", addrs.error().chain(),
                   redact_url(tracker.buffer()), debug_duration(delay));
        comms->tracker_status->record_retry(tracker.buffer(), addrs.error(), delay, comms->timer->wall_now());
        if (auto give_up = failed_cycle()) {
            co_return std::unexpected(std::move(*give_up));
        }
        co_return sleeping(delay);
    }
    // A usable address starts the backoff afresh, so the next lookup failure begins with the first
    // delay again. The failure count is left alone: only a successful announce clears it, so
    // lookup and announce failures add up.
    turns.resolve_retry = Backoff(resolve_backoff());

    const auto ledger = comms->announcing(tracker.buffer());
    // An event still waiting to be delivered goes first. The ledger's completion is taken only
    // when none is pending, so it cannot overwrite that event. The ledger may be null.
    if (!turns.event && ledger && ledger->take_completed(tracker.buffer())) {
        turns.event = AnnounceEvent::Completed;
    }
    std::optional<std::chrono::nanoseconds> interval;
    // With two addresses, one successful exchange is enough for the cycle to count as a success.
    if (addrs->v4 && addrs->v6) {
        interval = co_await asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor),
                                           announce_both(comms, tracker, udp, *addrs->v4, *addrs->v6, turns.event),
                                           asio::use_awaitable);
    } else {
        auto r = co_await announce_udp(comms, tracker, udp, addrs->v4 ? *addrs->v4 : *addrs->v6, turns.event);
        if (r) {
            interval = *r;
        }
    }
    comms->announced(ledger, tracker.buffer(), interval.has_value());
    if (interval) {
        // The event is cleared only after a success, so a failed cycle sends it again next time.
        turns.event.reset();
        turns.failures = 0;
        turns.sleep_for = comms->wait_after(tracker, *interval);
        co_return sleeping(*turns.sleep_for);
    }
    if (auto give_up = failed_cycle()) {
        co_return std::unexpected(std::move(*give_up));
    }
    // After a failure the last successful wait is reused. If there has been none yet, the fixed
    // wait is stored and serves until a success replaces it.
    if (!turns.sleep_for) {
        turns.sleep_for = udp_failed_cycle_wait;
    }
    co_return sleeping(*turns.sleep_for);
}

// Loops until there is an error to return: an unusable URL, found before any traffic, or a turn
// that gives up. turns lives here so that the pending event, backoff and failure count survive
// between cycles.
asio::awaitable<Error> TrackerComms::udp_tracker_monitor(std::shared_ptr<const TrackerComms> comms,
                                                         boost::urls::url tracker,
                                                         std::shared_ptr<UdpTrackerClient> udp,
                                                         std::optional<std::uint32_t> give_up_after) {
    if (auto problem = udp_url_problem(tracker)) {
        co_return *problem;
    }
    UdpTurns turns(give_up_after);
    // The first announce may have to be held back; a wait of zero or less goes straight to the
    // loop.
    if (const auto wait = comms->first_wait(tracker); wait > std::chrono::nanoseconds(0)) {
        co_await comms->timer->sleep(wait);
    }
    for (;;) {
        auto wait = co_await udp_turn(comms, tracker, udp, turns);
        if (!wait) {
            co_return std::move(wait.error());
        }
        co_await comms->timer->sleep(*wait);
    }
}

}  // namespace swarmkeep_tracker_comms::tracker_comms
