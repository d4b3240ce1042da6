// Tier lists, the start of a tracker client and the tier and tracker tasks.
#include "swarmkeep/tracker/tracker_comms.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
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

// What every tracker record of a session shares: the parts of a tracker client that
// are the same for each torrent, held once instead of once per torrent.
struct SharedParts {
    Id20 peer_id;
    std::shared_ptr<const AnnounceStatsSource> stats;
    swarmkeep_http::HttpClient http_client;
    std::shared_ptr<UdpTrackerClient> udp;
    std::shared_ptr<Timer> timer;
    std::shared_ptr<AnnounceSchedule> schedule;
    std::shared_ptr<AnnounceQueue> queue;
    // The registry of the starts' ledgers.
    std::shared_ptr<AnnounceEvents> events;
    std::uint16_t announce_port = 0;

    friend bool operator==(const SharedParts&, const SharedParts&) = default;
};

// The parts given, or the same parts made for an earlier start (the torrents of one
// session all start with the same ones).
std::shared_ptr<const SharedParts> shared_parts(SharedParts parts) {
    static std::mutex mutex;
    static std::weak_ptr<const SharedParts> last;
    const std::lock_guard lock(mutex);
    if (auto kept = last.lock(); kept && *kept == parts) {
        return kept;
    }
    auto made = std::make_shared<const SharedParts>(std::move(parts));
    last = made;
    return made;
}

// The trackers of a record as one text, a URL a line, shared with every record of
// the same trackers (a collection from one tracker names it once per torrent): a
// text and a list entry per tracker of each record would be blocks of their own.
// URLs hold no line breaks.
class TrackerTexts {
public:
    explicit TrackerTexts(const std::vector<TrackerUrl>& trackers) {
        std::string text;
        for (const TrackerUrl& tracker : trackers) {
            text += tracker.text();
            text += '\n';
        }
        m_text = shared_text(text);
    }
    [[nodiscard]] bool empty() const noexcept { return m_text->empty(); }
    [[nodiscard]] std::size_t size() const {
        return static_cast<std::size_t>(std::count(m_text->begin(), m_text->end(), '\n'));
    }
    [[nodiscard]] std::string_view at(std::size_t index) const {
        const auto [begin, length] = span_of(index);
        return std::string_view(*m_text).substr(begin, length);
    }
    void erase(std::size_t index) {
        const auto [begin, length] = span_of(index);
        std::string text = *m_text;
        text.erase(begin, length + 1);
        m_text = shared_text(text);
    }

private:
    [[nodiscard]] std::pair<std::size_t, std::size_t> span_of(std::size_t index) const {
        std::size_t begin = 0;
        for (; index > 0; --index) {
            begin = m_text->find('\n', begin) + 1;
        }
        return {begin, m_text->find('\n', begin) - begin};
    }

    std::shared_ptr<const std::string> m_text;
};

// One tracker of a torrent (flat mode), or one tier with its current tracker, as a
// record: between its announces it waits in the session's announce queue, and a
// task runs only for an announce under way. It keeps its torrent's stream open until
// it gives up for good, and leaves the queue when the stream's token is cancelled.
// Thousands of them wait at once, so a record keeps only what is its torrent's own
// and builds the tracker client's record for each turn.
class TrackerRun final : public AnnounceQueue::Waiter, public swarmkeep::runtime::CancellationToken::Listener {
public:
    TrackerRun(std::shared_ptr<const SharedParts> parts, Id20 info_hash, std::uint32_t key,
               std::optional<std::chrono::nanoseconds> force_interval, std::shared_ptr<TrackerStatusTable> status,
               const std::vector<TrackerUrl>& trackers, bool tier, PeerProducers::Hold hold)
        : m_parts(std::move(parts)),
          m_info_hash(info_hash),
          m_key(key),
          m_tier(tier),
          m_force_interval(force_interval ? *force_interval : k_no_force),
          m_status(std::move(status)),
          m_trackers(trackers),
          m_hold(std::move(hold)) {}

    static void launch(const std::shared_ptr<const SharedParts>& parts, const TrackerComms& comms,
                       const std::vector<TrackerUrl>& trackers, bool tier, const PeerProducers& producers) {
        auto run = std::make_shared<TrackerRun>(parts, comms.info_hash, comms.key, comms.force_interval,
                                                comms.tracker_status, trackers, tier, producers.hold());
        producers.token().listen(run);
        if (!run->cancelled()) {
            run->begin(run);
        }
    }

    void due(const std::shared_ptr<Waiter>& waiter) override {
        if (cancelled()) {
            return;
        }
        const auto self = std::static_pointer_cast<TrackerRun>(waiter);
        if (auto* http = std::get_if<HttpTurns>(&m_turns)) {
            if (auto taken = TrackerComms::http_turn_from_recent_failure(comms(), current().url(), *http)) {
                after_turn(self, std::move(*taken));
                return;
            }
        }
        spawn_turn(self);
    }

    [[nodiscard]] bool cancelled() const override {
        return !m_hold.held() || m_hold.producers().token().is_cancelled();
    }

    void on_cancelled() override { m_parts->queue->remove(*this); }

private:
    static constexpr std::chrono::nanoseconds k_no_force = std::chrono::nanoseconds::min();

    [[nodiscard]] std::optional<std::chrono::nanoseconds> force_interval() const {
        return m_force_interval == k_no_force ? std::nullopt : std::optional(m_force_interval);
    }

    // The tracker client's record for one turn. Its start's ledger is found in the
    // registry (or made there on demand) when an announce goes out: one pointer
    // less in every record.
    [[nodiscard]] TrackerComms comms() const {
        TrackerComms record{
            m_info_hash,          m_parts->peer_id, m_parts->stats, force_interval(),       m_hold.producers().sender(),
            m_parts->http_client, m_status,         m_key,          m_parts->announce_port, m_parts->timer,
            m_parts->schedule};
        if (m_parts->events) {
            record.events = m_parts->events;
            record.stream = m_hold.producers().token();
            record.udp = m_parts->udp;
        }
        return record;
    }

    // Parsed again for each turn: a parsed URL costs several times its text, once per
    // tracker of every waiting torrent.
    [[nodiscard]] TrackerUrl current() const {
        boost::urls::url url(m_trackers.at(m_position));
        // Only URLs of a known kind were kept.
        const auto kind = lower(url.scheme()) == "udp" ? TrackerUrl::Kind::Udp : TrackerUrl::Kind::Http;
        return TrackerUrl(kind, std::move(url));
    }

    // Starts the loop of the current tracker (in a tier, of the next usable one). The
    // record's own owner is handed along, not kept in it: one pointer less per record.
    void begin(const std::shared_ptr<TrackerRun>& self) {
        if (m_tier) {
            while (!m_trackers.empty()) {
                auto problem = unusable(current(), m_parts->udp);
                if (!problem) {
                    break;
                }
                // Its loop would end at once, every turn: retire it rather than spin.
                log::debug(k_target, "tracker gave up, falling through to the next in its tier: {} tier_position={}",
                           pretty_some(*problem), m_position);
                m_trackers.erase(m_position);
                if (!m_trackers.empty()) {
                    m_position %= static_cast<std::uint32_t>(m_trackers.size());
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
        } else if (!m_parts->udp) {
            gave_up(self, Error("no UDP tracker client"));
            return;
        } else if (auto problem = udp_url_problem(tracker.url())) {
            gave_up(self, std::move(*problem));
            return;
        } else {
            m_turns.emplace<std::unique_ptr<UdpTurns>>(std::make_unique<UdpTurns>(budget));
        }
        wait(self, comms().first_wait(tracker.url()));
    }

    void wait(const std::shared_ptr<TrackerRun>& self, std::chrono::nanoseconds delay) {
        if (delay <= std::chrono::nanoseconds(0)) {
            spawn_turn(self);
        } else if (!m_parts->queue->add_after(self, delay)) {
            m_hold.reset();
        }
    }

    void spawn_turn(const std::shared_ptr<TrackerRun>& self) {
        if (!cancelled()) {
            m_hold.producers().spawn(turn(self));
        }
    }

    static asio::awaitable<void> turn(std::shared_ptr<TrackerRun> self) {
        Result<std::chrono::nanoseconds> next{std::chrono::nanoseconds{}};
        // Kept in this frame: the turn holds on to the URL and its client record while it runs.
        const TrackerUrl tracker = self->current();
        const auto comms = std::make_shared<const TrackerComms>(self->comms());
        if (auto* http = std::get_if<HttpTurns>(&self->m_turns)) {
            next = co_await TrackerComms::http_turn(comms, tracker.url(), *http);
        } else {
            next = co_await TrackerComms::udp_turn(comms, tracker.url(), self->m_parts->udp,
                                                   *std::get<std::unique_ptr<UdpTurns>>(self->m_turns));
        }
        self->after_turn(self, std::move(next));
    }

    void after_turn(const std::shared_ptr<TrackerRun>& self, Result<std::chrono::nanoseconds> next) {
        if (next) {
            wait(self, *next);
        } else {
            gave_up(self, std::move(next.error()));
        }
    }

    void gave_up(const std::shared_ptr<TrackerRun>& self, Error error) {
        if (!m_tier) {
            log::debug(k_target, "error: {} tracker={}", error.message(), redact_url(m_trackers.at(m_position)));
            m_hold.reset();
            return;
        }
        log::debug(k_target, "tracker gave up, falling through to the next in its tier: {} tier_position={}",
                   pretty_some(error), m_position);
        m_position = static_cast<std::uint32_t>((m_position + 1) % m_trackers.size());
        begin(self);
    }

    std::shared_ptr<const SharedParts> m_parts;
    Id20 m_info_hash;
    std::uint32_t m_key;
    std::uint32_t m_position = 0;
    bool m_tier;
    // k_no_force for none: half the size of an optional, in every record.
    std::chrono::nanoseconds m_force_interval;
    std::shared_ptr<TrackerStatusTable> m_status;
    TrackerTexts m_trackers;
    // A UDP tracker's turns boxed: HTTP trackers are the common case, and the variant
    // would be as large as its largest.
    std::variant<std::monostate, HttpTurns, std::unique_ptr<UdpTurns>> m_turns;
    PeerProducers::Hold m_hold;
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
    std::shared_ptr<AnnounceEvents> events = std::move(options.events);
    auto start_tasks = [=, kinds = std::move(kinds)](const PeerProducers& producers) {
        TrackerComms record{info_hash,          peer_id,     stats,          force_interval,
                            producers.sender(), http_client, tracker_status, random_u32(),
                            announce_port,      timer,       schedule};
        // Complete as it starts: it never tells "completed", and its queued runs
        // have the registry make its ledger when an announce goes out.
        const bool on_demand = events && queue && stats && [&] {
            const AnnounceStats now = stats->snapshot(info_hash);
            return now.total > 0 && now.left() == 0;
        }();
        if (events && !on_demand) {
            record.ledger = std::make_shared<AnnounceLedger>(
                events, OneShotContext{info_hash, peer_id, record.key, announce_port, stats, http_client, udp});
            events->add(record.ledger);
            // Told when the stream goes: the stopped announces.
            producers.token().listen(record.ledger);
        }
        if (queue) {
            const auto parts = shared_parts(
                SharedParts{peer_id, stats, http_client, udp, timer, schedule, queue, events, announce_port});
            if (kinds.size() == 1) {
                for (const TrackerUrl& tracker : kinds.front()) {
                    TrackerRun::launch(parts, record, {tracker}, false, producers);
                }
            } else {
                for (auto tier : kinds) {
                    shuffle_tier(tier);
                    TrackerRun::launch(parts, record, tier, true, producers);
                }
            }
            return;
        }
        auto comms = std::make_shared<const TrackerComms>(std::move(record));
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
    const AnnounceStats now = stats->snapshot(info_hash);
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

std::shared_ptr<AnnounceLedger> TrackerComms::announcing(std::string_view tracker) const {
    if (ledger) {
        ledger->attempting(tracker);
        return ledger;
    }
    if (events && stream) {
        return events->attempting(OneShotContext{info_hash, peer_id, key, announce_port, stats, http_client, udp},
                                  *stream, tracker);
    }
    return nullptr;
}

void TrackerComms::announced(const std::shared_ptr<AnnounceLedger>& counted, std::string_view tracker,
                             bool answered) const {
    if (!counted) {
        return;
    }
    // Answered first: a tracker that answered keeps knowing of the start throughout.
    if (answered) {
        counted->answered(tracker);
    }
    if (counted->on_demand() && events) {
        events->attempt_ended_on_demand(counted, tracker);
        return;
    }
    counted->attempt_ended(tracker);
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
