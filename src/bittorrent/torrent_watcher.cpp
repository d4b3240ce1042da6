// The torrent watcher's passes.
#include "bittorrent/torrent_watcher.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bittorrent/detail/service.hpp"
#include "bittorrent/engine_options.hpp"
#include "core/torrent_records.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/beat.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/runtime/spawn.hpp"
#include "swarmkeep/session/session.hpp"
#include "swarmkeep/torrent_metadata.hpp"

namespace bittorrent::session {

namespace asio = boost::asio;
namespace log = swarmkeep::log;

struct WatcherWake::Bell {
    explicit Bell(const asio::any_io_executor& executor) : channel(executor, 1) {}
    // One slot: a wake that finds it taken is folded into the one waiting.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

WatcherWake::WatcherWake(swarmkeep::runtime::Runtime& runtime) : m_bell(std::make_unique<Bell>(runtime.executor())) {}

WatcherWake::~WatcherWake() = default;

void WatcherWake::wake() noexcept {
    m_whole.store(true, std::memory_order_release);
    (void)m_bell->channel.try_send(boost::system::error_code{});
}

void WatcherWake::added(swarmkeep::TorrentHandle torrent) {
    {
        const std::lock_guard lock(m_added_lock);
        m_added.push_back(std::move(torrent));
    }
    (void)m_bell->channel.try_send(boost::system::error_code{});
}

WatcherWake::Asked WatcherWake::take() {
    Asked asked;
    asked.whole = m_whole.exchange(false, std::memory_order_acq_rel);
    const std::lock_guard lock(m_added_lock);
    asked.added.swap(m_added);
    return asked;
}

void WatcherWake::hook_engine(swarmkeep::session::SessionOptions& options, const std::shared_ptr<WatcherWake>& wake) {
    // Weak: an engine being stopped may still finish a piece after the service went.
    options.on_torrent_finished = [weak = std::weak_ptr<WatcherWake>(wake)](swarmkeep::TorrentId) {
        if (auto strong = weak.lock()) {
            strong->wake();
        }
    };
}

std::vector<std::size_t> file_priority_order(std::size_t file_count,
                                             const std::map<std::int64_t, std::int64_t>& priorities) {
    std::vector<std::size_t> order(file_count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    const auto priority = [&](std::size_t i) {
        const auto it = priorities.find(static_cast<std::int64_t>(i));
        return it == priorities.end() ? std::int64_t{1} : it->second;
    };
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return priority(a) > priority(b); });
    return order;
}

namespace {

// Hashed containers: a pass looks up every torrent once a second.
struct WatcherState {
    // The torrents the last pass saw, by v1 info hash, with what the pass keeps of
    // each: a large collection keeps one of these per torrent for as long as it
    // runs, so the key is the hash's bytes, not its text.
    struct Known {
        // The name a removal is announced by; fixed once the torrent has its metadata.
        std::string name;
        std::uint64_t pass = 0;
        // The live period the torrent's file order was last applied to; 0 for none
        // (live serials start at 1).
        std::uint64_t ordered_serial = 0;
        bool name_settled = false;
        bool finished = false;
        // Among the engine's torrents when the service started.
        bool at_startup = false;
        // Its record was complete when the service started and the torrent has not
        // finished since: a finish is then the end of a check, not of a download.
        bool complete_at_start = false;
        // In the error state at the last look: the user was told of it.
        bool failed = false;
    };
    std::unordered_map<swarmkeep_bencode::Id20, Known> previous;
    // Engine torrents that are paused, failed or waiting for their first peer, by
    // id, with their state version when last looked at: until it moves there is
    // nothing new to see, and a large collection is mostly such torrents.
    struct Still {
        std::uint64_t version = 0;
        std::uint64_t pass = 0;
        Known* known = nullptr;  // stable: the entry stays while its torrent is listed
    };
    std::unordered_map<swarmkeep::TorrentId, Still> still;
    // The torrents the last pass did not find still. While the session's
    // torrents_version stays, no torrent came or went and no still one changed, so
    // a pass looks at these alone: its cost follows the active torrents.
    std::vector<std::pair<swarmkeep::TorrentId, swarmkeep::TorrentHandle>> moving;
    // The records complete at start that no entry of previous carries: those whose
    // torrent the watcher did not know then, and those of torrents that left before
    // they finished again.
    std::unordered_set<std::string> complete_at_start;
    std::uint64_t passes = 0;
    std::uint64_t record_erasures = 0;
    // The session's torrents_version read before the last pass, and whether every
    // torrent was still then: a pass with nothing changed since has nothing to do.
    std::uint64_t torrents_version = 0;
    const void* engine = nullptr;  // the engine that version is of
    bool all_still = false;
    bool first_pass_done = false;
};

// The id an info hash's text names when it is the text info_hash_text gives
// (lower-case hex), so that a text of another spelling matches nothing, as
// before the watcher kept the hashes' bytes.
std::optional<swarmkeep_bencode::Id20> id_of_hash_text(std::string_view text) {
    auto id = swarmkeep_bencode::Id20::from_hex(text);
    if (!id || std::ranges::any_of(text, [](char c) { return c >= 'A' && c <= 'F'; })) {
        return std::nullopt;
    }
    return *id;
}

// Whether the torrent has a live state.
bool apply_file_order(WatcherState::Known& known, const std::string& hash, const swarmkeep::TorrentHandle& torrent,
                      const core::DatabaseHandle& database) {
    const auto serial = torrent.live_serial();
    if (!serial) {
        known.ordered_serial = 0;
        return false;
    }
    if (known.ordered_serial == *serial) {
        return true;
    }
    known.ordered_serial = *serial;
    auto rows = core::database::torrent_file_priorities(database, hash);
    if (!rows || rows->empty()) {
        return true;
    }
    const auto meta = torrent.metadata();
    if (!meta) {
        return true;
    }
    torrent.set_file_priority_order(file_priority_order(meta->files().size(), *rows));
    return true;
}

// Looks at one torrent whose state may have moved: tells what it did, and notes
// whether it is still. Gives whether the look goes to keep_records.
void look_at(WatcherState& st, swarmkeep::TorrentId id, const swarmkeep::TorrentHandle& torrent,
             std::uint64_t this_pass, const core::DatabaseHandle& database, Subscribers& subscribers,
             std::vector<WatchedTorrent>& looks) {
    // Read before the progress, so that a change in between is seen next time.
    const std::uint64_t version = torrent.state_version();
    WatchedTorrent& look = looks.emplace_back(WatchedTorrent{torrent, info_hash_text(torrent), torrent_stats(torrent)});
    const std::string& hash = look.hash;
    const TorrentStats& stats = look.stats;
    const bool finished = stats.finished;
    auto [entry, added] = st.previous.try_emplace(torrent.info_hash());
    WatcherState::Known& known = entry->second;
    const bool live = apply_file_order(known, hash, torrent, database);
    if (added || !known.name_settled) {
        known.name = torrent_name(torrent);
        known.name_settled = stats.has_metadata;
    }
    known.pass = this_pass;
    if (added) {
        subscribers.emit(event::TorrentAdded{hash, known.name});
    }
    if (!st.first_pass_done && known.at_startup) {
        known.finished = finished;
    } else if (!finished) {
        // A check tells nothing of the torrent's completion until it ends: a seed
        // the engine checks again (a new engine after a settings change, a forced
        // recheck) that ends complete has not finished a second time, nor has one
        // paused before its check ended.
        if (stats.state != TorrentStats::State::initializing && !stats.check_unfinished) {
            known.finished = false;
        }
    } else if (!known.finished) {
        const bool was_complete = std::exchange(known.complete_at_start, false) ||
                                  (!st.complete_at_start.empty() && st.complete_at_start.erase(hash) != 0);
        if (was_complete) {
            log::debug(log_target, "{} finished verifying; it was already complete", known.name);
        } else {
            log::info(log_target, "torrent finished: {}", known.name);
            subscribers.emit(event::DownloadComplete{hash, known.name});
        }
        known.finished = true;
    }
    // A torrent that stopped with an error (a full disk, a missing drive) is told
    // of once, as other failures are, so that the user learns why it stands still.
    const bool failed = stats.state == TorrentStats::State::error;
    if (failed && !known.failed) {
        subscribers.report_error(UserMessage::literal(known.name + ": " + stats.error.value_or(std::string())));
    }
    known.failed = failed;
    if (is_still(stats, live)) {
        st.still.insert_or_assign(id, WatcherState::Still{version, this_pass, &known});
    } else {
        st.still.erase(id);
        st.moving.emplace_back(id, torrent);
    }
}

void pass(WatcherState& st, const EnginePtr& engine, const core::DatabaseHandle& database, Subscribers& subscribers,
          Records& records, ReaddsInFlight& readds) {
    const std::uint64_t this_pass = ++st.passes;
    bool records_erased = false;
    {
        // A record forgotten while its torrent stays is made again by keep_records.
        const std::lock_guard lock(records.lock);
        records_erased = std::exchange(st.record_erasures, records.erasures) != records.erasures;
    }
    // Read before the torrents, so that a change in between is seen next time.
    const std::uint64_t torrents_version = engine->torrents_version();
    const bool unchanged =
        st.first_pass_done && !records_erased && st.engine == engine.get() && torrents_version == st.torrents_version;
    if (unchanged && st.all_still) {
        return;
    }
    std::vector<WatchedTorrent> looks;
    if (unchanged) {
        // Nothing came, went or changed its state: only the torrents that were
        // moving can show something new.
        auto moving = std::exchange(st.moving, {});
        for (const auto& [id, torrent] : moving) {
            look_at(st, id, torrent, this_pass, database, subscribers, looks);
        }
        keep_records(records, database, looks);
        st.all_still = st.moving.empty();
        return;
    }
    st.torrents_version = torrents_version;
    if (st.engine != engine.get()) {
        // Ids and state versions are those of the engine a rebuild replaced: the
        // new engine's torrent of the same id may show the same version while it
        // downloads, and would never be looked at again.
        st.still.clear();
    }
    st.engine = engine.get();
    st.all_still = false;
    st.moving.clear();
    const auto torrents = engine->torrents();
    for (const auto& [id, torrent] : torrents) {
        if (const auto it = st.still.find(id); it != st.still.end() && !records_erased && st.first_pass_done &&
                                               it->second.version == torrent.state_version()) {
            it->second.pass = this_pass;
            it->second.known->pass = this_pass;
            continue;
        }
        look_at(st, id, torrent, this_pass, database, subscribers, looks);
    }
    std::erase_if(st.still, [&](const auto& item) { return item.second.pass != this_pass; });
    std::set<std::string> readding;
    {
        const std::lock_guard lock(readds.lock);
        for (const auto& [hash, readd] : readds.map) {
            readding.insert(hash);
        }
    }
    for (auto it = st.previous.begin(); it != st.previous.end();) {
        if (it->second.pass == this_pass) {
            ++it;
            continue;
        }
        const std::string hash = it->first.to_hex();
        if (readding.contains(hash)) {
            // Out of the engine while a re-add runs: still the service's torrent.
            ++it;
            continue;
        }
        bool announced = false;
        {
            const std::lock_guard lock(records.lock);
            announced = records.removal_announced.erase(hash) != 0;
            if (!announced) {
                records.watcher_removal_announced.insert(hash);
            }
        }
        if (!announced) {
            subscribers.emit(event::TorrentRemoved{hash, it->second.name});
        }
        if (it->second.complete_at_start) {
            // Still unfinished since the start: should it come back, its finish
            // is told as before.
            st.complete_at_start.insert(hash);
        }
        it = st.previous.erase(it);
    }
    keep_records(records, database, looks);
    st.all_still = st.still.size() == torrents.size();
    st.first_pass_done = true;
}

// A wake for adds alone: looks at the torrents added that no pass has seen yet,
// which tells them as added, and leaves the others to the next whole pass, which
// compares every torrent as before (the engine's torrents_version it last read
// is older than these adds). Gives false when a whole pass must run instead: no
// whole pass has run yet, or the engine is not the one of the last.
bool look_at_added(WatcherState& st, const EnginePtr& engine, const std::vector<swarmkeep::TorrentHandle>& added,
                   const core::DatabaseHandle& database, Subscribers& subscribers, Records& records) {
    if (!st.first_pass_done || st.engine != engine.get()) {
        return false;
    }
    const std::uint64_t this_pass = ++st.passes;
    std::vector<WatchedTorrent> looks;
    for (const swarmkeep::TorrentHandle& torrent : added) {
        if (!torrent || st.previous.contains(torrent.info_hash())) {
            continue;
        }
        // Removed again meanwhile (or added to an engine since replaced): the
        // next whole pass finds it gone without its add told.
        const swarmkeep::TorrentId id = torrent.id();
        if (const auto held = engine->get(id); !held || held.info_hash() != torrent.info_hash()) {
            continue;
        }
        look_at(st, id, torrent, this_pass, database, subscribers, looks);
    }
    keep_records(records, database, looks);
    return true;
}

asio::awaitable<void> watch_torrents(StartupList startup, std::shared_ptr<Records> records,
                                     std::shared_ptr<EngineCell> engine, core::DatabaseHandle database,
                                     std::shared_ptr<Subscribers> subscribers, std::shared_ptr<WatcherWake> wake,
                                     std::shared_ptr<ReaddsInFlight> readds,
                                     swarmkeep::runtime::CancellationToken token) {
    using namespace boost::asio::experimental::awaitable_operators;
    WatcherState st;
    st.previous.reserve(startup.size());
    for (auto& [hash, name] : startup) {
        if (const auto id = id_of_hash_text(hash)) {
            auto& known = st.previous[*id];
            known.name = std::move(name);
            known.at_startup = true;
        }
    }
    // A parameter lives as long as the coroutine: the list goes now.
    StartupList().swap(startup);
    {
        const std::lock_guard lock(records->lock);
        for (const auto& [hash, record] : records->map) {
            if (!record.completed_on) {
                continue;
            }
            const auto id = id_of_hash_text(hash);
            if (const auto it = id ? st.previous.find(*id) : st.previous.end(); it != st.previous.end()) {
                it->second.complete_at_start = true;
            } else {
                st.complete_at_start.insert(hash);
            }
        }
        st.record_erasures = records->erasures;
    }
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // On the shared beat: the session thread's other periodic work wakes with it.
        asio::steady_timer timer(
            executor, swarmkeep::runtime::next_beat(std::chrono::steady_clock::now(), std::chrono::seconds(1)));
        auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto woken = wake->bell().channel.async_receive(asio::as_tuple(asio::use_awaitable));
        auto cancelled = token.cancelled();
        const std::size_t woke = (co_await (std::move(tick) || std::move(woken) || std::move(cancelled))).index();
        if (woke == 2) {
            co_return;
        }
        auto current = engine->get();
        if (!current) {
            co_return;
        }
        // Taken at every wake: a whole pass sees the torrents added as well.
        const WatcherWake::Asked asked = wake->take();
        try {
            const bool adds_alone = woke == 1 && !asked.whole && !asked.added.empty();
            if (!adds_alone || !look_at_added(st, current, asked.added, database, *subscribers, *records)) {
                pass(st, current, database, *subscribers, *records, *readds);
            }
        } catch (const std::exception& e) {
            log::error(log_target, "torrent watcher pass failed: {}", e.what());
        }
    }
}

}  // namespace

void start_torrent_watcher(swarmkeep::runtime::Runtime& runtime, StartupList startup, std::shared_ptr<Records> records,
                           std::shared_ptr<EngineCell> engine, core::DatabaseHandle database,
                           std::shared_ptr<Subscribers> subscribers, std::shared_ptr<WatcherWake> wake,
                           std::shared_ptr<ReaddsInFlight> readds, swarmkeep::runtime::CancellationToken token) {
    auto owner = token;
    swarmkeep::runtime::spawn_task(
        runtime.executor(), std::move(owner), log_target, "torrent_watcher",
        watch_torrents(std::move(startup), std::move(records), std::move(engine), std::move(database),
                       std::move(subscribers), std::move(wake), std::move(readds), std::move(token)));
}

}  // namespace bittorrent::session
