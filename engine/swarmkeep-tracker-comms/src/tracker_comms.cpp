// Tier lists, the start of a tracker client and the tier and tracker tasks.
#include "swarmkeep/tracker/tracker_comms.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <variant>

#include <fmt/core.h>

#include "swarmkeep/base/log.hpp"
#include "swarmkeep/http/redact.hpp"
#include "swarmkeep/tracker/backoff.hpp"
#include "swarmkeep/tracker/udp_client.hpp"

namespace swarmkeep_tracker_comms::tracker_comms {

namespace asio = boost::asio;
namespace log = swarmkeep::log;
using swarmkeep_http::redact_url;

namespace {

constexpr std::string_view k_target = "swarmkeep_tracker_comms::tracker_comms";

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string tiers_debug(const std::vector<std::vector<TrackerUrl>>& tiers) {
    std::string out = "[";
    for (std::size_t i = 0; i < tiers.size(); ++i) {
        out += i == 0 ? "[" : ", [";
        for (std::size_t j = 0; j < tiers[i].size(); ++j) {
            out += fmt::format("{}\"{}\"", j == 0 ? "" : ", ", redact_url(tiers[i][j].text()));
        }
        out += "]";
    }
    return out + "]";
}

// An error as an optional value in multi-line debug form.
std::string pretty_some(const Error& error) { return "Some(\n    " + error.chain() + ",\n)"; }

// Why a tracker of a tier cannot run at all (so it is retired instead of retried).
std::optional<Error> unusable(const TrackerUrl& tracker, const std::shared_ptr<UdpTrackerClient>& udp) {
    if (tracker.kind() != TrackerUrl::Kind::Udp) {
        return std::nullopt;
    }
    if (!udp) {
        return Error("no UDP tracker client");
    }
    return udp_url_problem(tracker.url());
}

asio::awaitable<Error> no_udp_client() { co_return Error("no UDP tracker client"); }

// The order of a tier's trackers, drawn once per start and kept: a tracker that
// works stays where it is.
void shuffle_tier(std::vector<TrackerUrl>& tier) {
    for (std::size_t i = tier.size(); i-- > 1;) {
        const std::uint64_t r = random_u64();
        std::swap(tier[i], tier[static_cast<std::size_t>(r % (i + 1))]);
    }
}

// One tracker of a torrent (flat mode), or one tier with its current tracker, as a
// record: between its announces it waits in the session's announce queue, and a
// task runs only for an announce under way. It keeps its torrent's stream open until
// it gives up for good, and leaves the queue when the stream's token is cancelled.
class TrackerRun final : public AnnounceQueue::Waiter, public std::enable_shared_from_this<TrackerRun> {
public:
    TrackerRun(std::shared_ptr<const TrackerComms> comms, std::shared_ptr<UdpTrackerClient> udp,
               std::vector<TrackerUrl> trackers, bool tier, const PeerProducers& producers,
               std::shared_ptr<AnnounceQueue> queue)
        : m_comms(std::move(comms)),
          m_udp(std::move(udp)),
          m_tier(tier),
          m_producers(producers),
          m_hold(producers.hold()),
          m_queue(std::move(queue)) {
        m_trackers.reserve(trackers.size());
        for (const TrackerUrl& tracker : trackers) {
            m_trackers.push_back(KeptTracker{tracker.kind(), std::string(tracker.text())});
        }
    }

    static void launch(std::shared_ptr<const TrackerComms> comms, std::shared_ptr<UdpTrackerClient> udp,
                       std::vector<TrackerUrl> trackers, bool tier, const PeerProducers& producers,
                       const std::shared_ptr<AnnounceQueue>& queue) {
        auto run =
            std::make_shared<TrackerRun>(std::move(comms), std::move(udp), std::move(trackers), tier, producers, queue);
        // One weak hold only, small enough for the callback to keep in place.
        run->m_cancel = producers.token().on_cancel([weak = std::weak_ptr<TrackerRun>(run)] {
            if (const auto self = weak.lock()) {
                self->m_queue->remove(*self);
            }
        });
        if (!run->cancelled()) {
            run->begin();
        }
    }

    void due() override {
        if (cancelled()) {
            return;
        }
        if (auto* http = std::get_if<HttpTurns>(&m_turns)) {
            if (auto taken = TrackerComms::http_turn_from_recent_failure(*m_comms, current().url(), *http)) {
                after_turn(std::move(*taken));
                return;
            }
        }
        spawn_turn();
    }

    [[nodiscard]] bool cancelled() const override { return m_producers.token().is_cancelled(); }

private:
    // A tracker as the record keeps it between its turns: its text, parsed again for
    // each turn, as a parsed URL costs several times its text, once per tracker of
    // every waiting torrent.
    struct KeptTracker {
        TrackerUrl::Kind kind;
        std::string text;
    };

    [[nodiscard]] TrackerUrl current() const {
        const KeptTracker& kept = m_trackers[m_position];
        return TrackerUrl(kept.kind, boost::urls::url(kept.text));
    }

    // Starts the loop of the current tracker (in a tier, of the next usable one).
    void begin() {
        if (m_tier) {
            while (!m_trackers.empty()) {
                auto problem = unusable(current(), m_udp);
                if (!problem) {
                    break;
                }
                // Its loop would end at once, every turn: retire it rather than spin.
                log::debug(k_target, "tracker gave up, falling through to the next in its tier: {} tier_position={}",
                           pretty_some(*problem), m_position);
                m_trackers.erase(m_trackers.begin() + static_cast<std::ptrdiff_t>(m_position));
                if (!m_trackers.empty()) {
                    m_position %= m_trackers.size();
                }
            }
            if (m_trackers.empty()) {
                log::debug(k_target, "no usable tracker left in its tier");
                m_hold.reset();
                return;
            }
        }
        const std::optional<std::uint32_t> budget =
            m_tier ? std::optional<std::uint32_t>(tier_give_up_after) : std::nullopt;
        const TrackerUrl tracker = current();
        if (tracker.kind() == TrackerUrl::Kind::Http) {
            log::trace(k_target, "starting monitor url={}", redact_url(tracker.text()));
            m_turns.emplace<HttpTurns>(budget);
        } else if (!m_udp) {
            gave_up(Error("no UDP tracker client"));
            return;
        } else if (auto problem = udp_url_problem(tracker.url())) {
            gave_up(std::move(*problem));
            return;
        } else {
            m_turns.emplace<UdpTurns>(budget);
        }
        wait(m_comms->first_wait(tracker.url()));
    }

    void wait(std::chrono::nanoseconds delay) {
        if (delay <= std::chrono::nanoseconds(0)) {
            spawn_turn();
        } else if (!m_queue->add_after(shared_from_this(), delay)) {
            m_hold.reset();
        }
    }

    void spawn_turn() {
        if (!cancelled()) {
            m_producers.spawn(turn(shared_from_this()));
        }
    }

    static asio::awaitable<void> turn(std::shared_ptr<TrackerRun> self) {
        Result<std::chrono::nanoseconds> next{std::chrono::nanoseconds{}};
        // Kept in this frame: the turn holds on to the URL while it runs.
        const TrackerUrl tracker = self->current();
        if (auto* http = std::get_if<HttpTurns>(&self->m_turns)) {
            next = co_await TrackerComms::http_turn(self->m_comms, tracker.url(), *http);
        } else {
            next = co_await TrackerComms::udp_turn(self->m_comms, tracker.url(), self->m_udp,
                                                   std::get<UdpTurns>(self->m_turns));
        }
        self->after_turn(std::move(next));
    }

    void after_turn(Result<std::chrono::nanoseconds> next) {
        if (next) {
            wait(*next);
        } else {
            gave_up(std::move(next.error()));
        }
    }

    void gave_up(Error error) {
        if (!m_tier) {
            log::debug(k_target, "error: {} tracker={}", error.message(), redact_url(m_trackers[m_position].text));
            m_hold.reset();
            return;
        }
        log::debug(k_target, "tracker gave up, falling through to the next in its tier: {} tier_position={}",
                   pretty_some(error), m_position);
        m_position = (m_position + 1) % m_trackers.size();
        begin();
    }

    std::shared_ptr<const TrackerComms> m_comms;
    std::shared_ptr<UdpTrackerClient> m_udp;
    std::vector<KeptTracker> m_trackers;
    std::size_t m_position = 0;
    bool m_tier;
    std::variant<std::monostate, HttpTurns, UdpTurns> m_turns;
    PeerProducers m_producers;
    PeerProducers::Hold m_hold;
    std::shared_ptr<AnnounceQueue> m_queue;
    swarmkeep::runtime::CancellationToken::Registration m_cancel;
};

asio::awaitable<void> run_flat(std::shared_ptr<const TrackerComms> comms, TrackerUrl tracker,
                               std::shared_ptr<UdpTrackerClient> udp) {
    const Error error = co_await TrackerComms::run_tracker(comms, tracker, udp, std::nullopt);
    log::debug(k_target, "error: {} tracker={}", error.message(), redact_url(tracker.text()));
}

}  // namespace

std::vector<std::vector<boost::urls::url>> build_tiers(const std::vector<std::vector<boost::urls::url>>& stored,
                                                       std::span<const boost::urls::url> own) {
    std::set<std::string_view> own_texts;
    for (const auto& u : own) {
        own_texts.insert(u.buffer());
    }
    std::vector<std::vector<boost::urls::url>> tiers;
    std::set<std::string_view> placed;
    for (const auto& tier : stored) {
        std::vector<boost::urls::url> kept;
        for (const auto& u : tier) {
            if (own_texts.contains(u.buffer())) {
                kept.push_back(u);
                placed.insert(u.buffer());
            }
        }
        if (!kept.empty()) {
            tiers.push_back(std::move(kept));
        }
    }
    // The rest, once each, in ascending byte order of their texts.
    std::vector<boost::urls::url> rest;
    std::set<std::string_view> seen;
    for (const auto& u : own) {
        if (!placed.contains(u.buffer()) && seen.insert(u.buffer()).second) {
            rest.push_back(u);
        }
    }
    std::sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.buffer() < b.buffer(); });
    if (!rest.empty()) {
        tiers.push_back(std::move(rest));
    }
    return tiers;
}

std::optional<TrackerUrl> tracker_url_kind(const boost::urls::url& url) {
    const std::string scheme = lower(url.scheme());
    if (scheme == "udp") {
        return TrackerUrl(TrackerUrl::Kind::Udp, url);
    }
    if (scheme == "http" || scheme == "https") {
        return TrackerUrl(TrackerUrl::Kind::Http, url);
    }
    log::debug(k_target, "unsupported tracker URL: {}", redact_url(url.buffer()));
    return std::nullopt;
}

std::optional<Error> udp_url_problem(const boost::urls::url& url) {
    if (lower(url.scheme()) != "udp") {
        return Error("expected UDP scheme in " + redact_url(url.buffer()));
    }
    if (url.host_address().empty()) {
        return Error("missing host");
    }
    if (!url.has_port() || url.port().empty()) {
        return Error("missing port");
    }
    const std::string_view port = url.port();
    unsigned value = 0;
    for (const char c : port) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (c < '0' || c > '9' || value > 65535) {
            return Error(fmt::format("invalid port {}", port));
        }
    }
    return std::nullopt;
}

std::optional<PeerStream> TrackerComms::start(
    Id20 info_hash, Id20 peer_id, const std::vector<std::vector<boost::urls::url>>& tiers,
    std::shared_ptr<const AnnounceStatsSource> stats, std::optional<std::chrono::nanoseconds> force_interval,
    std::uint16_t announce_port, swarmkeep_http::HttpClient http_client, std::shared_ptr<UdpTrackerClient> udp,
    std::shared_ptr<TrackerStatusTable> tracker_status, StartOptions options) {
    std::vector<std::vector<TrackerUrl>> kinds;
    for (const auto& tier : tiers) {
        std::vector<TrackerUrl> usable;
        for (const auto& u : tier) {
            if (auto k = tracker_url_kind(u)) {
                usable.push_back(std::move(*k));
            }
        }
        if (!usable.empty()) {
            kinds.push_back(std::move(usable));
        }
    }
    if (kinds.empty()) {
        log::debug(k_target, "trackers list is empty info_hash={}", info_hash.to_hex());
        return std::nullopt;
    }
    if (log::enabled(k_target, log::Level::trace)) {
        log::trace(k_target, "tiers={}", tiers_debug(kinds));
    }
    std::shared_ptr<Timer> timer = options.timer ? std::move(options.timer) : system_timer();
    std::shared_ptr<AnnounceSchedule> schedule = std::move(options.schedule);
    std::shared_ptr<AnnounceQueue> queue = std::move(options.queue);
    auto start_tasks = [=, kinds = std::move(kinds)](const PeerProducers& producers) {
        auto comms = std::make_shared<const TrackerComms>(TrackerComms{info_hash, peer_id, stats, force_interval,
                                                                       producers.sender(), http_client, tracker_status,
                                                                       random_u32(), announce_port, timer, schedule});
        if (queue) {
            if (kinds.size() == 1) {
                for (const TrackerUrl& tracker : kinds.front()) {
                    TrackerRun::launch(comms, udp, {tracker}, false, producers, queue);
                }
            } else {
                for (auto tier : kinds) {
                    shuffle_tier(tier);
                    TrackerRun::launch(comms, udp, std::move(tier), true, producers, queue);
                }
            }
            return;
        }
        if (kinds.size() == 1) {
            for (const TrackerUrl& tracker : kinds.front()) {
                producers.spawn(run_flat(comms, tracker, udp));
            }
        } else {
            for (const auto& tier : kinds) {
                producers.spawn(run_tier(comms, tier, udp));
            }
        }
    };
    return PeerStream(peer_channel_capacity, std::move(start_tasks), std::move(options.parent));
}

std::chrono::nanoseconds TrackerComms::first_wait(const boost::urls::url& tracker) const {
    if (!schedule) {
        return std::chrono::nanoseconds(0);
    }
    // A torrent without its metadata yet (no total) wants peers as much as one that downloads.
    const AnnounceStats now = stats->snapshot();
    const auto wait = schedule->first(tracker, timer->steady_now(), now.total == 0 || now.left() > 0);
    if (wait > std::chrono::nanoseconds(0)) {
        tracker_status->record_next_announce(tracker.buffer(), wait, timer->wall_now());
    }
    return wait;
}

std::chrono::nanoseconds TrackerComms::wait_after(const boost::urls::url& tracker,
                                                  std::chrono::nanoseconds interval) const {
    if (!schedule) {
        return interval;
    }
    const auto wait = schedule->next(tracker, timer->steady_now(), interval);
    if (wait != interval) {
        tracker_status->record_next_announce(tracker.buffer(), wait, timer->wall_now());
    }
    return wait;
}

asio::awaitable<void> TrackerComms::run_tier(std::shared_ptr<const TrackerComms> comms, std::vector<TrackerUrl> tier,
                                             std::shared_ptr<UdpTrackerClient> udp) {
    shuffle_tier(tier);
    std::size_t position = 0;
    while (!tier.empty()) {
        if (auto problem = unusable(tier[position], udp)) {
            // Its loop would end at once, every turn: retire it rather than spin.
            log::debug(k_target, "tracker gave up, falling through to the next in its tier: {} tier_position={}",
                       pretty_some(*problem), position);
            tier.erase(tier.begin() + static_cast<std::ptrdiff_t>(position));
            if (!tier.empty()) {
                position %= tier.size();
            }
            continue;
        }
        const Error error = co_await run_tracker(comms, tier[position], udp, tier_give_up_after);
        log::debug(k_target, "tracker gave up, falling through to the next in its tier: {} tier_position={}",
                   pretty_some(error), position);
        position = (position + 1) % tier.size();
    }
    log::debug(k_target, "no usable tracker left in its tier");
}

// Not a coroutine itself: a frame of its own around the loop would stay allocated
// for as long as the tracker runs, once per tracker of every torrent.
asio::awaitable<Error> TrackerComms::run_tracker(std::shared_ptr<const TrackerComms> comms, TrackerUrl tracker,
                                                 std::shared_ptr<UdpTrackerClient> udp,
                                                 std::optional<std::uint32_t> give_up_after) {
    if (tracker.kind() == TrackerUrl::Kind::Http) {
        return http_tracker_monitor(std::move(comms), tracker.url(), give_up_after);
    }
    if (!udp) {
        return no_udp_client();
    }
    return udp_tracker_monitor(std::move(comms), tracker.url(), std::move(udp), give_up_after);
}

}  // namespace swarmkeep_tracker_comms::tracker_comms
