// One-time announces (completed, stopped), the ledger of one start and the
// session's registry of ledgers.
#include "swarmkeep/tracker/announce_events.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <variant>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "swarmkeep/base/log.hpp"
#include "swarmkeep/http/redact.hpp"
#include "swarmkeep/tracker/tracker_comms.hpp"
#include "swarmkeep/tracker/udp_client.hpp"
#include "swarmkeep/tracker/udp_wire.hpp"

namespace swarmkeep_tracker_comms {

namespace asio = boost::asio;
namespace log = swarmkeep::log;
namespace udp_wire = tracker_comms_udp;
using swarmkeep_http::redact_url;

namespace {

constexpr std::string_view k_target = "swarmkeep_tracker_comms::tracker_comms";

asio::awaitable<Status> announce_http_once(const OneShotContext& context, const std::string& url, AnnounceEvent event,
                                           const AnnounceStats& stats, std::chrono::milliseconds bound) {
    AnnounceQuery query;
    query.info_hash = context.info_hash.bytes();
    query.peer_id = context.peer_id.bytes();
    query.event = event;
    query.port = context.announce_port;
    query.uploaded = stats.uploaded;
    query.downloaded = stats.downloaded;
    query.left = stats.left();
    query.compact = true;
    query.no_peer_id = false;
    query.key = context.key;
    swarmkeep_http::Request request(announce_url(url, query.as_querystring()), max_tracker_response_bytes);
    request.timeout = bound;
    auto response = co_await context.http_client.get(std::move(request));
    if (!response) {
        co_return std::unexpected(response.error());
    }
    if (response->status < 200 || response->status > 299) {
        co_return std::unexpected(Error(fmt::format("tracker responded with {}", response->status)));
    }
    if (auto reason = parse_tracker_error(swarmkeep_bencode::as_bytes(response->body))) {
        co_return std::unexpected(Error("tracker returned failure. Failure reason: " + display_bytes(*reason)));
    }
    co_return Status{};
}

asio::awaitable<Status> announce_udp_once(const OneShotContext& context, const std::string& url, AnnounceEvent event,
                                          const AnnounceStats& stats) {
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed) {
        co_return std::unexpected(Error("invalid tracker URL"));
    }
    const boost::urls::url tracker(*parsed);
    if (auto problem = tracker_comms::udp_url_problem(tracker)) {
        co_return std::unexpected(std::move(*problem));
    }
    if (!context.udp) {
        co_return std::unexpected(Error("no UDP tracker client"));
    }
    auto addrs = co_await udp_wire::resolve_tracker(
        std::string(tracker.host_address()), static_cast<std::uint16_t>(std::stoul(std::string(tracker.port()))));
    if (!addrs) {
        co_return std::unexpected(addrs.error());
    }
    udp_wire::AnnounceRequest request;
    request.downloaded = stats.downloaded;
    request.left = stats.left();
    request.uploaded = stats.uploaded;
    request.info_hash = context.info_hash;
    request.peer_id = context.peer_id;
    request.event = tracker_comms::udp_event_code(event);
    request.key = context.key;
    request.port = context.announce_port;
    // One address is enough for the tracker to hear it; the IPv4 one first, as the
    // regular announces prefer it.
    Status outcome = std::unexpected(Error("zero addresses returned looking up " + std::string(tracker.host())));
    for (const auto& addr : {addrs->v4, addrs->v6}) {
        if (!addr) {
            continue;
        }
        auto answered = co_await context.udp->announce(*addr, request);
        if (answered) {
            co_return Status{};
        }
        outcome = std::unexpected(answered.error());
    }
    co_return outcome;
}

asio::awaitable<Status> announce_any_once(const OneShotContext& context, std::string url, AnnounceEvent event,
                                          AnnounceStats stats, std::chrono::milliseconds bound) {
    std::string scheme = url.substr(0, url.find(':'));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme == "udp") {
        co_return co_await announce_udp_once(context, url, event, stats);
    }
    co_return co_await announce_http_once(context, url, event, stats, bound);
}

asio::awaitable<void> sleep_real(std::chrono::milliseconds bound) {
    asio::steady_timer timer(co_await asio::this_coro::executor, bound);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<Status> announce_once(const OneShotContext& context, std::string url, AnnounceEvent event,
                                      AnnounceStats stats, std::chrono::milliseconds bound) {
    using asio::experimental::awaitable_operators::operator||;
    auto outcome = co_await (announce_any_once(context, std::move(url), event, stats, bound) || sleep_real(bound));
    if (auto* done = std::get_if<0>(&outcome)) {
        co_return std::move(*done);
    }
    co_return std::unexpected(Error("timed out"));
}

// ---------------------------------------------------------------- AnnounceLedger

AnnounceLedger::AnnounceLedger(std::weak_ptr<AnnounceEvents> events, OneShotContext context, bool on_demand)
    : m_events(std::move(events)), m_context(std::move(context)), m_on_demand(on_demand) {}

AnnounceLedger::Entry& AnnounceLedger::entry(std::string_view url) {
    const auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.url == url; });
    if (it != m_entries.end()) {
        return *it;
    }
    return m_entries.emplace_back(Entry{std::string(url)});
}

void AnnounceLedger::answered(std::string_view url) {
    bool tell = false;
    {
        const std::lock_guard lock(m_mutex);
        Entry& e = entry(url);
        e.answered = true;
        // Finished before this tracker first answered: it hears it now rather than
        // with its next regular announce.
        tell = m_finished && !m_stopped && !std::exchange(e.completed_taken, true);
    }
    if (tell) {
        if (const auto events = m_events.lock()) {
            events->send(shared_from_this(), std::string(url), AnnounceEvent::Completed);
        }
    }
}

void AnnounceLedger::attempting(std::string_view url) {
    const std::lock_guard lock(m_mutex);
    ++entry(url).attempts;
}

void AnnounceLedger::attempt_ended(std::string_view url) {
    const std::lock_guard lock(m_mutex);
    Entry& e = entry(url);
    e.attempts -= e.attempts > 0 ? 1 : 0;
}

void AnnounceLedger::remember_stats() {
    if (!m_context.stats) {
        return;
    }
    const AnnounceStats now = m_context.stats->snapshot(m_context.info_hash);
    const std::lock_guard lock(m_mutex);
    if (!m_remembered || now.uploaded >= m_remembered->uploaded) {
        m_remembered = now;
    }
}

AnnounceStats AnnounceLedger::stats_to_report() const {
    AnnounceStats now = m_context.stats ? m_context.stats->snapshot(m_context.info_hash) : AnnounceStats{};
    const std::lock_guard lock(m_mutex);
    if (!m_remembered) {
        return now;
    }
    // All zeros: the session no longer has the torrent.
    if (now.total == 0 && now.downloaded == 0 && now.uploaded == 0) {
        return *m_remembered;
    }
    now.uploaded = std::max(now.uploaded, m_remembered->uploaded);
    return now;
}

bool AnnounceLedger::take_completed(std::string_view url) {
    const std::lock_guard lock(m_mutex);
    if (!m_finished || m_stopped) {
        return false;
    }
    Entry& e = entry(url);
    return !std::exchange(e.completed_taken, true);
}

void AnnounceLedger::give_back_completed(std::string_view url) {
    const std::lock_guard lock(m_mutex);
    entry(url).completed_taken = false;
}

void AnnounceLedger::finished() {
    std::vector<std::string> tell;
    {
        const std::lock_guard lock(m_mutex);
        if (m_finished || m_stopped) {
            return;
        }
        m_finished = true;
        for (Entry& e : m_entries) {
            if (e.answered && !std::exchange(e.completed_taken, true)) {
                tell.push_back(e.url);
            }
        }
    }
    const auto events = m_events.lock();
    if (!events) {
        return;
    }
    for (std::string& url : tell) {
        events->send(shared_from_this(), std::move(url), AnnounceEvent::Completed);
    }
}

bool AnnounceLedger::owes_stop() const {
    const std::lock_guard lock(m_mutex);
    return !m_stopped && std::any_of(m_entries.begin(), m_entries.end(), [](const Entry& e) { return e.knows_us(); });
}

bool AnnounceLedger::idle() const {
    const std::lock_guard lock(m_mutex);
    return !m_finished && !m_remembered &&
           std::none_of(m_entries.begin(), m_entries.end(), [](const Entry& e) { return e.knows_us(); });
}

void AnnounceLedger::on_cancelled() {
    std::vector<std::string> tell;
    {
        const std::lock_guard lock(m_mutex);
        if (std::exchange(m_stopped, true)) {
            return;
        }
        for (const Entry& e : m_entries) {
            if (e.knows_us()) {
                tell.push_back(e.url);
            }
        }
    }
    const auto events = m_events.lock();
    if (!events) {
        return;
    }
    for (std::string& url : tell) {
        events->send(shared_from_this(), std::move(url), AnnounceEvent::Stopped);
    }
    events->told_stop(*this);
}

// ---------------------------------------------------------------- AnnounceEvents

AnnounceEvents::AnnounceEvents(asio::any_io_executor executor, std::chrono::milliseconds bound)
    : m_executor(std::move(executor)), m_bound(bound) {}

std::shared_ptr<AnnounceEvents> AnnounceEvents::create(asio::any_io_executor executor,
                                                       std::chrono::milliseconds bound) {
    return std::make_shared<AnnounceEvents>(std::move(executor), bound);
}

void AnnounceEvents::add(const std::shared_ptr<AnnounceLedger>& ledger) {
    const std::lock_guard lock(m_mutex);
    m_ledgers.emplace(ledger->info_hash(), ledger);
}

std::shared_ptr<AnnounceLedger> AnnounceEvents::attempting(const OneShotContext& context,
                                                           const swarmkeep::runtime::CancellationToken& stream,
                                                           std::string_view url) {
    std::shared_ptr<AnnounceLedger> ledger;
    bool made = false;
    {
        // Found and counted under the registry's lock: an idle ledger is let go under
        // it too, so it is never let go between the two.
        const std::lock_guard lock(m_mutex);
        auto [it, end] = m_ledgers.equal_range(context.info_hash);
        for (; it != end && !ledger; ++it) {
            if (it->second->context().key == context.key) {
                ledger = it->second;
            }
        }
        if (!ledger) {
            // Not made together with its count: the stream's token holds it weakly
            // until it next tidies its listeners, which keeps a shared block alive.
            ledger = std::shared_ptr<AnnounceLedger>(new AnnounceLedger(weak_from_this(), context, true));
            m_ledgers.emplace(context.info_hash, ledger);
            made = true;
        }
        ledger->attempting(url);
    }
    if (made) {
        // A stream that ended meanwhile tells the stop at once.
        stream.listen(ledger);
    }
    return ledger;
}

void AnnounceEvents::attempt_ended_on_demand(const std::shared_ptr<AnnounceLedger>& ledger, std::string_view url) {
    ledger->attempt_ended(url);
    const std::lock_guard lock(m_mutex);
    if (!ledger->idle()) {
        return;
    }
    auto [it, end] = m_ledgers.equal_range(ledger->info_hash());
    for (; it != end; ++it) {
        if (it->second == ledger) {
            m_ledgers.erase(it);
            return;
        }
    }
}

std::size_t AnnounceEvents::ledger_count() const {
    const std::lock_guard lock(m_mutex);
    return m_ledgers.size();
}

void AnnounceEvents::told_stop(const AnnounceLedger& ledger) {
    const std::lock_guard lock(m_mutex);
    auto [it, end] = m_ledgers.equal_range(ledger.info_hash());
    for (; it != end; ++it) {
        if (it->second.get() == &ledger) {
            m_ledgers.erase(it);
            return;
        }
    }
}

std::vector<std::shared_ptr<AnnounceLedger>> AnnounceEvents::ledgers_of(
    const swarmkeep_bencode::Id20& info_hash) const {
    std::vector<std::shared_ptr<AnnounceLedger>> running;
    const std::lock_guard lock(m_mutex);
    auto [it, end] = m_ledgers.equal_range(info_hash);
    for (; it != end; ++it) {
        running.push_back(it->second);
    }
    return running;
}

void AnnounceEvents::finished(const swarmkeep_bencode::Id20& info_hash) {
    for (const auto& ledger : ledgers_of(info_hash)) {
        ledger->finished();
    }
}

void AnnounceEvents::stopping(const swarmkeep_bencode::Id20& info_hash) {
    for (const auto& ledger : ledgers_of(info_hash)) {
        ledger->remember_stats();
    }
}

asio::awaitable<void> AnnounceEvents::run_one_shot(std::shared_ptr<AnnounceEvents> self,
                                                   std::shared_ptr<AnnounceLedger> owner, std::string url,
                                                   AnnounceEvent event) {
    const Status sent = co_await announce_once(owner->context(), url, event, owner->stats_to_report(), self->m_bound);
    if (!sent) {
        log::debug(k_target, "error sending {} announce: {} tracker={}", event_name(event), sent.error().chain(),
                   redact_url(url));
        if (event == AnnounceEvent::Completed) {
            // The regular announce of the tracker tells it instead.
            owner->give_back_completed(url);
        }
    } else {
        log::debug(k_target, "sent {} announce tracker={}", event_name(event), redact_url(url));
    }
    const std::lock_guard lock(self->m_mutex);
    --self->m_in_flight;
}

void AnnounceEvents::send(const std::shared_ptr<AnnounceLedger>& ledger, std::string url, AnnounceEvent event) {
    {
        const std::lock_guard lock(m_mutex);
        ++m_in_flight;
    }
    asio::co_spawn(asio::make_strand(m_executor), run_one_shot(shared_from_this(), ledger, std::move(url), event),
                   [self = shared_from_this()](const std::exception_ptr& error) {
                       if (error) {
                           log::error(k_target, "one-time announce ended with an exception");
                           const std::lock_guard lock(self->m_mutex);
                           --self->m_in_flight;
                       }
                   });
}

bool AnnounceEvents::settled() const {
    const std::lock_guard lock(m_mutex);
    return m_in_flight == 0 && std::none_of(m_ledgers.begin(), m_ledgers.end(),
                                            [](const auto& entry) { return entry.second->owes_stop(); });
}

std::size_t AnnounceEvents::in_flight() const {
    const std::lock_guard lock(m_mutex);
    return m_in_flight;
}

asio::awaitable<void> AnnounceEvents::drain(std::chrono::milliseconds bound) {
    // Polled: the streams that owe a stop go on other strands as the torrents pause,
    // and the wait is short and once per session.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!settled() && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace swarmkeep_tracker_comms
