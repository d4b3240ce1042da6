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

// Retries land on tenths of a second of the monotonic clock (see next_delay_on_grid):
// a large collection whose tracker refuses retries in thousands, and one wake-up
// per tenth for hundreds of them costs a fraction of one each. A coarser grid
// gains little more and holds more requests in flight at once.
constexpr std::chrono::nanoseconds k_retry_grid = std::chrono::milliseconds(100);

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
    const AnnounceStats stats = comms->stats->snapshot();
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

asio::awaitable<Error> TrackerComms::http_tracker_monitor(std::shared_ptr<const TrackerComms> comms,
                                                          boost::urls::url tracker,
                                                          std::optional<std::uint32_t> give_up_after) {
    const std::string shown = redact_url(tracker.buffer());
    log::trace(k_target, "starting monitor url={}", shown);
    // Retries of the first announce carry "started" too; later announces no event.
    std::optional<AnnounceEvent> event = AnnounceEvent::Started;
    if (const auto wait = comms->first_wait(tracker); wait > std::chrono::nanoseconds(0)) {
        co_await comms->timer->sleep(wait);
    }
    for (;;) {
        Backoff backoff(http_announce_backoff(give_up_after));
        std::chrono::nanoseconds wait{};
        for (;;) {
            // Thousands of torrents may share a tracker that refuses connections: for
            // a moment after one of them failed to connect, and while one of them
            // tries again, the others take its failure instead of each trying.
            Result<std::chrono::nanoseconds> attempt{std::chrono::nanoseconds{}};
            if (auto failed = comms->http_client.recent_connect_failure(tracker.buffer(), comms->timer->steady_now())) {
                attempt = std::unexpected(std::move(*failed));
            } else {
                attempt = co_await announce_http(comms, tracker, event);
                if (!attempt) {
                    comms->http_client.note_connect_failure(tracker.buffer(), attempt.error(),
                                                            comms->timer->steady_now());
                } else {
                    comms->http_client.note_reached(tracker.buffer());
                }
            }
            if (attempt) {
                event.reset();
                wait = comms->force_interval ? *comms->force_interval : comms->wait_after(tracker, *attempt);
                break;
            }
            const auto delay = backoff.next_delay_on_grid(comms->timer->steady_now().time_since_epoch(), k_retry_grid);
            if (!delay) {
                co_return std::move(attempt.error()).context("giving up on this tracker");
            }
            // Its texts are made only when shown: thousands of torrents may retry together.
            if (log::enabled(k_target, log::Level::debug)) {
                log::debug(k_target, "error calling tracker: {} tracker={} retry_in={}", attempt.error().chain(), shown,
                           debug_duration(*delay));
            }
            comms->tracker_status->record_retry(tracker.buffer(), attempt.error(), *delay, comms->timer->wall_now());
            co_await comms->timer->sleep(*delay);
        }
        log::debug(k_target, "sleeping for {} after calling tracker tracker={}", debug_duration(wait), shown);
        co_await comms->timer->sleep(wait);
    }
}

}  // namespace swarmkeep_tracker_comms::tracker_comms
