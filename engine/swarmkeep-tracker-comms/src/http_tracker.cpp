// The announce loop of one HTTP or HTTPS tracker.
#include <fmt/core.h>

#include "swarmkeep/base/log.hpp"
#include "swarmkeep/http/redact.hpp"
#include "swarmkeep/tracker/backoff.hpp"
#include "swarmkeep/tracker/duration_text.hpp"
#include "swarmkeep/tracker/tracker_comms.hpp"

namespace swarmkeep_tracker_comms::tracker_comms {

namespace asio = boost::asio;
namespace log = swarmkeep::log;
using swarmkeep_http::redact_url;

namespace {

constexpr std::string_view k_target = "swarmkeep_tracker_comms::tracker_comms";

// Retries land on whole seconds of the monotonic clock (see next_delay_on_grid): a
// large collection whose tracker refuses retries in thousands, and one wake-up a
// second serves all of them. Whole seconds are also the beat of the session's
// once-a-second work (swarmkeep/runtime/beat.hpp), so an idle session thread wakes once a
// second for both; a grid of tenths woke it ten times as often. The shortest
// retry wait is 10 s, so a second of grid still leaves ten places to spread over.
constexpr std::chrono::nanoseconds k_retry_grid = std::chrono::seconds(1);

asio::awaitable<Status> deliver(const TrackerComms& comms, const PeerList& peers) {
    for (std::size_t i = 0; i < peers.size(); ++i) {
        if (auto sent = co_await comms.peer_tx.send(peers.at(i)); !sent) {
            co_return sent;
        }
    }
    co_return Status{};
}

}  // namespace

asio::awaitable<Result<std::chrono::nanoseconds>> TrackerComms::announce_http(std::shared_ptr<const TrackerComms> comms,
                                                                              boost::urls::url tracker,
                                                                              std::optional<AnnounceEvent> event) {
    const AnnounceStats stats = comms->stats->snapshot(comms->info_hash);
    AnnounceQuery query;
    query.info_hash = comms->info_hash.bytes();
    query.peer_id = comms->peer_id.bytes();
    query.event = event;
    query.port = comms->announce_port;
    query.uploaded = stats.uploaded;
    query.downloaded = stats.downloaded;
    query.left = stats.left();
    query.compact = true;
    query.no_peer_id = false;
    query.key = comms->key;
    swarmkeep_http::Request request(announce_url(tracker.buffer(), query.as_querystring()), max_tracker_response_bytes);

    auto response = co_await comms->http_client.get(std::move(request));
    if (!response) {
        co_return std::unexpected(response.error());
    }
    if (response->status < 200 || response->status > 299) {
        co_return std::unexpected(Error(fmt::format("tracker responded with {}", response->status)));
    }
    const ByteView body = swarmkeep_bencode::as_bytes(response->body);
    if (auto reason = parse_tracker_error(body)) {
        co_return std::unexpected(Error("tracker returned failure. Failure reason: " + display_bytes(*reason)));
    }
    auto reply = parse_tracker_response(body);
    if (!reply) {
        log::trace(k_target, "error deserializing TrackerResponse: {}", reply.error().chain());
        co_return std::unexpected(reply.error());
    }
    if (auto sent = co_await deliver(*comms, reply->peers); !sent) {
        co_return std::unexpected(sent.error());
    }
    if (auto sent = co_await deliver(*comms, reply->peers6); !sent) {
        co_return std::unexpected(sent.error());
    }
    const std::chrono::nanoseconds interval = choose_interval(*reply);
    comms->tracker_status->record_success(tracker.buffer(), static_cast<std::uint32_t>(reply->complete),
                                          static_cast<std::uint32_t>(reply->incomplete), interval,
                                          comms->timer->wall_now());
    co_return interval;
}

namespace {

// What a turn does with a failed attempt: the back-off's next delay, recorded, or
// the give-up once the budget is spent.
Result<std::chrono::nanoseconds> failed_turn(const TrackerComms& comms, const boost::urls::url& tracker,
                                             HttpTurns& turns, Error error) {
    const auto delay = turns.backoff.next_delay_on_grid(comms.timer->steady_now().time_since_epoch(), k_retry_grid);
    if (!delay) {
        return std::unexpected(std::move(error).context("giving up on this tracker"));
    }
    // Its texts are made only when shown: thousands of torrents may retry together.
    if (log::enabled(k_target, log::Level::debug)) {
        log::debug(k_target, "error calling tracker: {} tracker={} retry_in={}", error.chain(),
                   redact_url(tracker.buffer()), debug_duration(*delay));
    }
    comms.tracker_status->record_retry(tracker.buffer(), error, *delay, comms.timer->wall_now());
    return *delay;
}

}  // namespace

std::optional<Result<std::chrono::nanoseconds>> TrackerComms::http_turn_from_recent_failure(
    const TrackerComms& comms, const boost::urls::url& tracker, HttpTurns& turns) {
    // Thousands of torrents may share a tracker that refuses connections: for a
    // moment after one of them failed to connect, and while one of them tries
    // again, the others take its failure instead of each trying.
    auto failed = comms.http_client.recent_connect_failure(tracker.buffer(), comms.timer->steady_now());
    if (!failed) {
        return std::nullopt;
    }
    return failed_turn(comms, tracker, turns, std::move(*failed));
}

asio::awaitable<Result<std::chrono::nanoseconds>> TrackerComms::http_turn(std::shared_ptr<const TrackerComms> comms,
                                                                          const boost::urls::url& tracker,
                                                                          HttpTurns& turns) {
    if (auto taken = http_turn_from_recent_failure(*comms, tracker, turns)) {
        co_return std::move(*taken);
    }
    const auto ledger = comms->announcing(tracker.buffer());
    if (!turns.event && ledger && ledger->take_completed(tracker.buffer())) {
        turns.event = AnnounceEvent::Completed;
    }
    auto attempt = co_await announce_http(comms, tracker, turns.event);
    comms->announced(ledger, tracker.buffer(), attempt.has_value());
    if (!attempt) {
        comms->http_client.note_connect_failure(tracker.buffer(), attempt.error(), comms->timer->steady_now());
        co_return failed_turn(*comms, tracker, turns, std::move(attempt.error()));
    }
    comms->http_client.note_reached(tracker.buffer());
    turns.event.reset();
    turns.backoff = Backoff(http_announce_backoff(turns.give_up_after));
    const auto wait = comms->force_interval ? *comms->force_interval : comms->wait_after(tracker, *attempt);
    if (log::enabled(k_target, log::Level::debug)) {
        log::debug(k_target, "sleeping for {} after calling tracker tracker={}", debug_duration(wait),
                   redact_url(tracker.buffer()));
    }
    co_return wait;
}

asio::awaitable<Error> TrackerComms::http_tracker_monitor(std::shared_ptr<const TrackerComms> comms,
                                                          boost::urls::url tracker,
                                                          std::optional<std::uint32_t> give_up_after) {
    log::trace(k_target, "starting monitor url={}", redact_url(tracker.buffer()));
    HttpTurns turns(give_up_after);
    if (const auto wait = comms->first_wait(tracker); wait > std::chrono::nanoseconds(0)) {
        co_await comms->timer->sleep(wait);
    }
    for (;;) {
        auto wait = co_await http_turn(comms, tracker, turns);
        if (!wait) {
            co_return std::move(wait.error());
        }
        co_await comms->timer->sleep(*wait);
    }
}

}  // namespace swarmkeep_tracker_comms::tracker_comms
