// The service's start-up, engine handle, record upkeep and shut-down.
#include "bittorrent/detail/service.hpp"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string_view>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "bittorrent/engine_options.hpp"
#include "bittorrent/file_priority.hpp"
#include "bittorrent/http_client.hpp"
#include "bittorrent/torrent_watcher.hpp"
#include "bittorrent/webseed_peer.hpp"
#include "core/profile.hpp"
#include "core/records.hpp"
#include "core/stream_links.hpp"
#include "core/torrent_records.hpp"
#include "platform/folders.hpp"
#include "platform/private_files.hpp"
#include "platform/program.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/spawn.hpp"
#include "swarmkeep/session/session.hpp"
#include "swarmkeep/torrent_metadata.hpp"

namespace bittorrent::session {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace log = swarmkeep::log;
namespace db = core::database;
using swarmkeep::base::Error;
using swarmkeep::base::Result;

struct Service::Parts {
    std::unique_ptr<swarmkeep::runtime::Runtime> runtime;
    EnginePtr engine;
    core::DatabaseHandle database;
    fs::path session_dir;
    fs::path profile_folder;
    std::shared_ptr<const swarmkeep_http::HttpClient> http_client;
    std::shared_ptr<WatcherWake> watcher_wake;
};

Service::Service(Parts parts)
    : m_runtime(std::move(parts.runtime)),
      m_engine(std::make_shared<EngineCell>(std::move(parts.engine))),
      m_database(std::move(parts.database)),
      m_records(std::make_shared<Records>()),
      m_subscribers(std::make_shared<Subscribers>()),
      m_watcher_wake(std::move(parts.watcher_wake)),
      m_pending(std::make_shared<PendingMagnets>()),
      m_session_dir(std::move(parts.session_dir)),
      m_own_files(std::make_shared<const OwnFiles>(parts.profile_folder, platform::exe_dir())),
      m_http_client(std::move(parts.http_client)),
      m_seed_board(std::make_shared<webseed::SeedBoard>()),
      m_rebuild_gate(std::make_shared<swarmkeep::runtime::AsyncSemaphore>(1)) {}

void Service::wake_watcher() const { m_watcher_wake->wake(); }

void Service::watch_added(const swarmkeep::TorrentHandle& torrent) const { m_watcher_wake->added(torrent); }

Service::~Service() {
    m_tasks.cancel();
    if (swarmkeep::runtime::on_runtime_thread() ||
        (m_runtime && m_runtime->blocking_pool().get_executor().running_in_this_thread())) {
        // A worker, or a thread of the blocking pool, cannot join itself: the
        // runtime is left to end with the process.
        (void)m_runtime.release();
        return;
    }
    // The service's tasks end and the engine goes while the workers still run,
    // so that every task unwinds on its own executor; only then do the workers stop.
    if (m_engine) {
        auto engine = m_engine->replace(nullptr);
        if (engine && !m_engine_stopped.exchange(true)) {
            swarmkeep::runtime::block_on(*m_runtime, engine->stop());
        }
    }
    if (m_runtime) {
        m_runtime->stop();
    }
}

bool fold_uploaded(TorrentRecord& record, std::uint64_t engine_counter) {
    if (engine_counter == record.engine_uploaded_seen) {
        return false;
    }
    if (engine_counter < record.engine_uploaded_seen) {
        record.engine_uploaded_seen = 0;
    }
    record.uploaded_bytes += static_cast<std::int64_t>(engine_counter - record.engine_uploaded_seen);
    record.engine_uploaded_seen = engine_counter;
    return true;
}

std::string info_hash_text(const swarmkeep::TorrentHandle& torrent) { return torrent.info_hash().to_hex(); }

std::string torrent_name(const swarmkeep::TorrentHandle& torrent) {
    auto name = torrent.name();
    return name && !name->empty() ? std::move(*name) : info_hash_text(torrent);
}

bool is_info_hash_text(std::string_view text) {
    return text.size() == 40 && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

TorrentStats torrent_stats(const swarmkeep::TorrentHandle& torrent) { return torrent.progress(); }

bool held_paused(const swarmkeep::TorrentHandle& torrent) {
    return torrent.is_paused() || torrent_stats(torrent).state == TorrentStats::State::paused;
}

bool is_still(const TorrentStats& stats, bool has_live_state) {
    using State = TorrentStats::State;
    return stats.state == State::paused || stats.state == State::error ||
           (stats.state == State::live && !has_live_state);
}

namespace {

std::string local_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

bool is_one_json_value(std::string_view text) {
    boost::system::error_code ec;
    (void)boost::json::parse(text, ec);
    return !ec;
}

enum class IndexCheck : unsigned char { fine, unreadable, moved_aside };

// A corrupt index is moved aside so that the engine starts; its torrents' rows
// are kept (see rows_not_in), since they are the only record left of labels,
// totals and trackers. Given the text of an index the engine could not read:
// whether it was moved aside. An index that is one JSON value but not one the
// engine takes stays where it is, and the start fails, as the user may still
// mend it.
IndexCheck move_corrupt_index(const fs::path& session_dir, std::string_view text) {
    if (is_one_json_value(text)) {
        return IndexCheck::fine;
    }
    const fs::path index = session_dir / "session.json";
    const fs::path moved = session_dir / ("session.json.corrupt-" + local_stamp());
    std::error_code ec;
    fs::rename(index, moved, ec);
    if (ec) {
        log::error(log_target, "cannot move the corrupt session index aside: {}", ec.message());
        return IndexCheck::unreadable;
    }
    std::size_t count = 0;
    for (fs::directory_iterator it(session_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".torrent") {
            ++count;
        }
    }
    log::error(log_target,
               "the session index was corrupt (a truncated write, usually an unclean shutdown) and has been moved to "
               "{}. Starting with an empty session. {} torrent(s) remain in {} and can be re-added - their data is "
               "intact, but their save paths were only recorded in the index.",
               moved.string(), count, session_dir.string());
    return IndexCheck::moved_aside;
}

void repair_dht_file(const fs::path& profile_folder) {
    const fs::path file = profile_folder / "dht.json";
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return;
    }
    std::stringstream buf;
    buf << in.rdbuf();
    boost::system::error_code ec;
    auto value = boost::json::parse(buf.str(), ec);
    if (ec || !value.is_object()) {
        return;
    }
    value.as_object()["addr"] = "0.0.0.0:0";
    in.close();
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << boost::json::serialize(value);
}

Result<EnginePtr> start_engine(swarmkeep::runtime::Runtime& rt, const fs::path& output_folder,
                               swarmkeep::session::SessionOptions options) {
    return swarmkeep::runtime::block_on(rt, EngineSession::create(rt, output_folder, std::move(options)));
}

// Builds the options and starts the engine; an unreadable block list is dropped
// (and logged) and the start tried again without it.
// The engine reads the session index once: only one it cannot read is looked
// at again here (index tells what became of it).
Result<EnginePtr> build_engine(swarmkeep::runtime::Runtime& rt, const core::Configuration& config,
                               const fs::path& profile_folder, const fs::path& output_folder,
                               const std::shared_ptr<WatcherWake>& wake, swarmkeep::session::SessionOptions& options,
                               const std::shared_ptr<std::atomic<IndexCheck>>& index) {
    auto restrictions = strict_network_restrictions(config);
    if (!restrictions) {
        return std::unexpected(std::move(restrictions.error()));
    }
    options = engine_options(config, profile_folder, *restrictions);
    WatcherWake::hook_engine(options, wake);
    if (options.persistence && options.persistence->folder) {
        options.persistence->on_unreadable_index = [folder = *options.persistence->folder,
                                                    index](std::string_view text) {
            const IndexCheck check = move_corrupt_index(folder, text);
            index->store(check);
            return check == IndexCheck::moved_aside;
        };
    }
    auto engine = start_engine(rt, output_folder, options);
    if (!engine && drop_unreadable_block_list(options, engine.error())) {
        engine = start_engine(rt, output_folder, options);
    }
    if (options.persistence) {
        // A rebuild of a running engine keeps to the index as it stands.
        options.persistence->on_unreadable_index = nullptr;
    }
    return engine;
}

fs::path default_save_folder(const core::Configuration& config) { return core::settings::save_folder(config); }

std::vector<std::pair<std::string, bool>> read_pending_entries(const core::DatabaseHandle& database) {
    std::vector<std::pair<std::string, bool>> entries;
    auto stored = db::get_persistent_object(database, "session.pending_magnets");
    if (!stored || !*stored) {
        return entries;
    }
    std::string_view text = **stored;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view piece = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        const auto colon = piece.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            continue;
        }
        entries.emplace_back(std::string(piece.substr(0, colon)), piece.substr(colon + 1) != "0");
    }
    return entries;
}

std::chrono::sys_seconds from_unix(std::int64_t seconds) {
    return std::chrono::sys_seconds(std::chrono::seconds(seconds));
}

}  // namespace

std::vector<std::string> rows_not_in(const std::vector<db::TorrentRow>& rows,
                                     const std::vector<std::pair<std::string, std::string>>& in_engine,
                                     const std::vector<std::pair<std::string, bool>>& pending) {
    std::unordered_set<std::string_view> known;
    known.reserve(in_engine.size() + pending.size());
    for (const auto& entry : in_engine) {
        known.insert(entry.first);
    }
    for (const auto& entry : pending) {
        known.insert(entry.first);
    }
    std::vector<std::string> gone;
    for (const auto& row : rows) {
        if (!known.contains(row.info_hash)) {
            gone.push_back(row.info_hash);
        }
    }
    return gone;
}

void RunningState::restore(const std::set<std::string>& info_hashes) {
    if (info_hashes.empty()) {
        return;
    }
    const std::lock_guard guard(lock);
    for (const auto& hash : info_hashes) {
        ++restoring[hash];
    }
    ++restoring_changes;
}

bool RunningState::listed(const std::string& info_hash) {
    const std::lock_guard guard(lock);
    return restoring.contains(info_hash);
}

void RunningState::forget(const std::string& info_hash) {
    const std::lock_guard guard(lock);
    if (restoring.erase(info_hash) != 0) {
        ++restoring_changes;
    }
}

void RunningState::restored(const std::string& info_hash) { restored(std::set<std::string>{info_hash}); }

void RunningState::restored(const std::set<std::string>& info_hashes) {
    const std::lock_guard guard(lock);
    for (const auto& hash : info_hashes) {
        if (const auto it = restoring.find(hash); it != restoring.end()) {
            if (--it->second == 0) {
                restoring.erase(it);
            }
            ++restoring_changes;
        }
    }
}

std::vector<std::string> running_hashes(const EngineSession& engine) {
    std::vector<std::string> running;
    for (const auto& [id, torrent] : engine.torrents()) {
        if (!held_paused(torrent)) {
            running.push_back(info_hash_text(torrent));
        }
    }
    return running;
}

asio::awaitable<void> restore_running_torrents(EnginePtr engine, std::set<std::string> pending,
                                               swarmkeep::runtime::CancellationToken token,
                                               std::shared_ptr<const swarmkeep_http::HttpClient> web_seed_client,
                                               std::shared_ptr<webseed::SeedBoard> seed_board,
                                               std::shared_ptr<RunningState> running) {
    using namespace boost::asio::experimental::awaitable_operators;
    // However the task ends, what it did not resume is no longer its to resume.
    struct Unlist {
        const std::shared_ptr<RunningState>& running;
        const std::set<std::string>& pending;
        ~Unlist() {
            if (running) {
                running->restored(pending);
            }
        }
    } unlist{running, pending};
    auto executor = co_await asio::this_coro::executor;
    for (int pass = 0; pass < 20 && !pending.empty() && !token.is_cancelled(); ++pass) {
        asio::steady_timer timer(executor, std::chrono::milliseconds(500));
        auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto cancelled = token.cancelled();
        if ((co_await (std::move(tick) || std::move(cancelled))).index() == 1) {
            co_return;
        }
        std::vector<std::pair<std::string, swarmkeep::TorrentHandle>> found;
        for (const auto& hash : pending) {
            auto ref = swarmkeep::TorrentIdOrHash::parse(hash);
            if (!ref || !ref->info_hash()) {
                continue;
            }
            if (auto torrent = engine->get(*ref)) {
                found.emplace_back(hash, std::move(torrent));
            }
        }
        for (auto& [hash, torrent] : found) {
            // Paused by the user meanwhile: theirs is the last word.
            if (running && !running->listed(hash)) {
                pending.erase(hash);
                continue;
            }
            // The engine restores most of them running already: nothing to resume,
            // and a line each would flood the console of a large collection.
            if (torrent.progress().state != swarmkeep::TorrentProgress::State::live) {
                auto resumed = co_await engine->unpause(torrent);
                if (!resumed) {
                    log::debug(log_target, "could not resume restored torrent {}: {}", hash, resumed.error().chain());
                }
            }
            // Also when the engine restored it running already.
            if (web_seed_client) {
                // The file's own keys, which a waiting seed keeps without reading
                // the file again.
                if (const auto meta = torrent.metadata(); meta && !meta->bytes_without_piece_hashes().empty()) {
                    webseed::start_web_seeds(engine, executor, torrent, meta->bytes_without_piece_hashes(),
                                             *web_seed_client, seed_board);
                }
            }
            pending.erase(hash);
            if (running) {
                running->restored(hash);
            }
        }
    }
}

Result<std::shared_ptr<Service>> Service::start(const core::Profile& profile, core::DatabaseHandle database,
                                                const core::Configuration& config) {
    auto runtime = std::make_unique<swarmkeep::runtime::Runtime>(2, 4, "wr-session");
    const fs::path profile_folder = profile.folder();
    const fs::path save_folder = default_save_folder(config);
    const fs::path session_dir = profile_folder / "session";
    // Save paths and .torrent files are the user's business alone.
    if (auto made = platform::create_private_folder(session_dir); !made) {
        log::warn(log_target, "could not make {} private: {}", session_dir.string(), made.error().chain());
    }

    // Strict network mode refuses before any engine is tried.
    if (auto restrictions = strict_network_restrictions(config); !restrictions) {
        return std::unexpected(std::move(restrictions.error()));
    }
    auto wake = std::make_shared<WatcherWake>(*runtime);
    swarmkeep::session::SessionOptions options;
    const auto index_check = std::make_shared<std::atomic<IndexCheck>>(IndexCheck::fine);
    auto engine = build_engine(*runtime, config, profile_folder, save_folder, wake, options, index_check);
    if (!engine) {
        log::warn(log_target, "session startup failed ({}) - retrying on a fresh DHT port", engine.error().chain());
        repair_dht_file(profile_folder);
        engine = build_engine(*runtime, config, profile_folder, save_folder, wake, options, index_check);
        if (!engine) {
            return std::unexpected(std::move(engine.error()));
        }
    }
    auto http = build_http_client(config, runtime->executor());
    if (!http) {
        swarmkeep::runtime::block_on(*runtime, (*engine)->stop());
        return std::unexpected(std::move(http.error()));
    }

    Parts parts{.runtime = std::move(runtime),
                .engine = *engine,
                .database = database,
                .session_dir = session_dir,
                .profile_folder = profile_folder,
                .http_client = std::make_shared<const swarmkeep_http::HttpClient>(std::move(*http)),
                .watcher_wake = wake};
    std::shared_ptr<Service> service(new Service(std::move(parts)));
    service->m_recipe =
        std::make_shared<EngineRecipe>(EngineRecipe{std::move(options), save_folder, engine_inputs(config)});

    // One look at the engine's torrents serves both the check for rows it no
    // longer has and the watcher's start: each look at a torrent of a large
    // collection is a walk through cold memory.
    std::vector<std::pair<std::string, std::string>> in_engine;  // (info hash, name)
    std::vector<std::pair<std::string, swarmkeep::TorrentHandle>> with_selection;
    {
        const auto torrents = (*engine)->torrents();
        in_engine.reserve(torrents.size());
        for (const auto& [id, torrent] : torrents) {
            in_engine.emplace_back(info_hash_text(torrent), torrent_name(torrent));
            if (torrent.only_files()) {
                with_selection.emplace_back(in_engine.back().first, torrent);
            }
        }
    }
    // A row goes only with a removal: the engine finished the ones a crash had cut
    // short. A row whose torrent the engine did not bring back is kept (with its
    // label, limits, names and place), since the torrent may come back: a failed
    // restore or re-add, an index that could not be used.
    const auto pending_entries = read_pending_entries(database);
    auto rows = db::list_torrents(database);
    if (const auto removed = (*engine)->removed_at_start(); !removed.empty() && rows) {
        std::unordered_set<std::string> forgotten;
        for (const auto& hash : removed) {
            forgotten.insert(hash.to_hex());
        }
        for (const auto& hash : forgotten) {
            service->forget_torrent(hash);
        }
        std::erase_if(*rows, [&](const db::TorrentRow& row) { return forgotten.contains(row.info_hash); });
    }
    if (rows) {
        // A torrent the engine restored without a row was added by a run that ended
        // between the engine's store and the service's rows, so its add was never
        // acknowledged. It gets its row now, dated by the engine's store of it, so
        // that its added-on time stays from one start to the next and a label,
        // tags or limits given again (a client retrying the add) have a place.
        std::vector<std::string> unrecorded;
        {
            std::unordered_set<std::string_view> recorded;
            for (const auto& row : *rows) {
                recorded.insert(row.info_hash);
            }
            for (const auto& [hash, name] : in_engine) {
                if (!recorded.contains(hash)) {
                    unrecorded.push_back(hash);
                }
            }
        }
        // What such an add was to give its torrent (label, tags, limits) was
        // stored before the engine's store: the rows come back whole.
        const auto stored_intents = db::get_persistent_object(database, add_intents_key);
        const auto intents =
            stored_intents && *stored_intents ? read_add_intents(**stored_intents) : std::map<std::string, AddIntent>{};
        std::size_t made = 0;
        std::size_t whole = 0;
        for (const auto& hash : unrecorded) {
            const auto id = swarmkeep_bencode::Id20::from_hex(hash);
            const auto since = id ? (*engine)->stored_since(*id) : std::nullopt;
            const auto added = since ? std::chrono::system_clock::time_point(*since) : std::chrono::system_clock::now();
            if (const auto intent = intents.find(hash); intent != intents.end()) {
                db::AddedTorrentRows rows_of_add{.info_hash = hash,
                                                 .label_id = intent->second.label_id,
                                                 .added = added,
                                                 .at_top = false,
                                                 .queue_positions = {},
                                                 .completed = false,
                                                 .file_priorities = {},
                                                 .magnet = std::nullopt,
                                                 .tag_ids = intent->second.tag_ids,
                                                 .ratio_limit = intent->second.ratio_limit,
                                                 .seed_time_limit = intent->second.seed_time_limit};
                const auto stored = db::store_added_torrents(database, {rows_of_add});
                core::log_write_failure("torrent", hash, stored);
                if (stored) {
                    ++made;
                    ++whole;
                    continue;
                }
                // A label or tag removed since: a row of its own at least.
            }
            const auto inserted = db::insert_torrent(database, hash, std::nullopt, added, false);
            core::log_write_failure("torrent", hash, inserted);
            made += inserted ? 1 : 0;
        }
        if (made > 0) {
            log::info(log_target,
                      "gave {} torrent(s) the engine restored without a stored row a row of their own ({} with the "
                      "label, tags and limits their add gave them)",
                      made, whole);
            rows = db::list_torrents(database);
        }
        if (stored_intents && *stored_intents && !(*stored_intents)->empty()) {
            core::log_write_failure("persistent_object", std::string(add_intents_key),
                                    db::put_persistent_object(database, add_intents_key, ""));
        }
    }
    if (rows) {
        if (const auto kept = rows_not_in(*rows, in_engine, pending_entries); !kept.empty()) {
            log::warn(log_target, "keeping the records of {} stored torrent(s) the engine did not restore",
                      kept.size());
        }
    }
    if (index_check->load() != IndexCheck::fine) {
        log::warn(log_target, "keeping every stored torrent row: the session index could not be used");
    }

    if (rows) {
        // Files left out at add time by an earlier version were kept only in the
        // engine: the stored priorities take them over before any change is made.
        if (!with_selection.empty()) {
            std::unordered_set<std::string_view> recorded;
            for (const auto& row : *rows) {
                recorded.insert(row.info_hash);
            }
            for (const auto& [hash, torrent] : with_selection) {
                if (recorded.contains(hash)) {
                    store_engine_selection(database, hash, torrent);
                }
            }
        }
        service->load_records(std::move(*rows));
    }
    service->restore_pending_magnets(pending_entries);

    start_torrent_watcher(service->runtime(), std::move(in_engine), service->m_records, service->m_engine, database,
                          service->m_subscribers, service->m_watcher_wake, service->m_readds, service->m_tasks);
    service->start_background_tasks(config);

    const auto stored_text = [&database](std::string_view key) {
        auto stored = db::get_persistent_object(database, key);
        return stored && *stored ? std::move(**stored) : std::string();
    };
    const auto stored_hashes = [&stored_text](std::string_view key) {
        std::set<std::string> hashes;
        if (const std::string stored = stored_text(key); !stored.empty()) {
            std::string_view text = stored;
            while (!text.empty()) {
                const auto comma = text.find(',');
                if (const auto piece = text.substr(0, comma); !piece.empty()) {
                    hashes.emplace(piece);
                }
                text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
            }
        }
        return hashes;
    };
    std::set<std::string> hashes = stored_hashes("session.running");
    {
        // Held back by the queue when the last run ended: they wait for their slot
        // again, stopped and without costing anything, or run when no limit is set.
        auto queued = stored_hashes("session.queued");
        // One in both was let go by the queue, and the last run ended before the
        // set of those held back caught up with its resume: it runs.
        for (const auto& hash : hashes) {
            queued.erase(hash);
        }
        namespace lt = core::settings::libtorrent;
        if (lt::active_limit.get(config) > 0 || lt::active_downloads.get(config) > 0 ||
            lt::active_seeds.get(config) > 0) {
            const std::lock_guard lock(service->m_queue_paused->lock);
            service->m_queue_paused->set.insert(queued.begin(), queued.end());
            ++service->m_queue_paused->changes;
            // What is stored is this set already.
            service->m_queue_paused->stored = service->m_queue_paused->changes;
        } else {
            hashes.merge(queued);
        }
    }
    // What is stored is the set this start resumes (see RunningState).
    service->m_running->stored = stored_text("session.running");
    if (!hashes.empty()) {
        service->m_running->restore(hashes);
        service->spawn_background(
            "restore_running_torrents",
            restore_running_torrents(*engine, std::move(hashes), service->m_tasks, service->m_http_client,
                                     service->m_seed_board, service->m_running));
    }
    // The rows and lists just read filled the database's page cache.
    db::release_cache(database);
    return service;
}

void Service::load_records(std::vector<db::TorrentRow> rows) {
    {
        const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
        const std::lock_guard lock(m_records->lock);
        m_records->map.reserve(m_records->map.size() + rows.size());
        for (auto& row : rows) {
            TorrentRecord record;
            record.display_name = std::move(row.display_name);
            record.label_id = row.label_id;
            record.queue_position = row.queue_position;
            record.added_on = row.added_on ? from_unix(*row.added_on) : now;
            if (row.completed_on) {
                record.completed_on = from_unix(*row.completed_on);
            }
            record.uploaded_bytes = row.uploaded_bytes;
            record.uploaded_bytes_stored = row.uploaded_bytes;
            m_records->map.insert_or_assign(std::move(row.info_hash), std::move(record));
        }
        ++m_records->changes;
    }
    // What the rows hold already is not written again: most starts move no torrent.
    renumber_queue(true);
}

void Service::restore_pending_magnets(const std::vector<std::pair<std::string, bool>>& entries) {
    const auto engine = this->engine();
    std::vector<std::string> to_start;
    for (const auto& [hash, active] : entries) {
        auto ref = swarmkeep::TorrentIdOrHash::parse(hash);
        if (!ref || !ref->info_hash() || engine->get(*ref)) {
            continue;
        }
        auto row = db::get_torrent_magnet(m_database, hash);
        if (!row || !*row) {
            continue;
        }
        // Unread, the link would lose the checks a plugin's add gave it: it waits
        // for the next start instead.
        auto confinement = db::torrent_confinement(m_database, hash);
        if (!confinement) {
            log::warn(log_target, "not restoring the magnet link of {}: {}", hash, confinement.error().chain());
            continue;
        }
        std::optional<std::int32_t> label;
        {
            const std::lock_guard lock(m_records->lock);
            if (auto it = m_records->map.find(hash); it != m_records->map.end()) {
                label = it->second.label_id;
            }
        }
        PendingMagnet entry;
        entry.link = (*row)->magnet_uri;
        entry.name = magnet_display_name(entry.link).value_or(hash);
        entry.options.save_path =
            (*row)->save_path.empty() ? std::nullopt : std::optional<std::string>((*row)->save_path);
        entry.options.label_id = label;
        // A plugin's link stays kept to the folders of its add until its metadata comes.
        if (*confinement) {
            entry.options.confined_to.emplace((*confinement)->folders.begin(), (*confinement)->folders.end());
            entry.options.refuse_unverified_files = (*confinement)->refuse_unverified_files;
        }
        {
            const std::lock_guard lock(m_pending->lock);
            m_pending->map.insert_or_assign(hash, std::move(entry));
        }
        if (active) {
            to_start.push_back(hash);
        }
    }
    for (const auto& hash : to_start) {
        start_pending_magnet(hash);
    }
    save_pending_magnets();
}

namespace {

std::string joined(const std::vector<std::string>& hashes) {
    std::string text;
    for (const auto& hash : hashes) {
        if (!text.empty()) {
            text += ',';
        }
        text += hash;
    }
    return text;
}

}  // namespace

void Service::store_running() {
    RunningState& state = *m_running;
    const std::lock_guard writing(state.store_lock);
    const auto engine = this->engine();
    if (state.ended || !engine) {
        return;
    }
    // Read before the torrents, so that a change in between is seen by the next call.
    const std::uint64_t version = engine->torrents_version();
    std::uint64_t restoring_changes = 0;
    {
        const std::lock_guard lock(state.lock);
        restoring_changes = state.restoring_changes;
    }
    if (state.engine == engine.get() && state.torrents_version == version &&
        state.restoring_seen == restoring_changes) {
        return;
    }
    std::vector<std::string> running = running_hashes(*engine);
    {
        const std::unordered_set<std::string_view> listed(running.begin(), running.end());
        std::vector<std::string> waiting;
        const std::lock_guard lock(state.lock);
        restoring_changes = state.restoring_changes;
        for (const auto& [hash, tasks] : state.restoring) {
            if (!listed.contains(hash)) {
                waiting.push_back(hash);
            }
        }
        running.insert(running.end(), std::make_move_iterator(waiting.begin()), std::make_move_iterator(waiting.end()));
    }
    std::string text = joined(running);
    if (text != state.stored) {
        const auto stored = db::put_persistent_object(m_database, "session.running", text);
        core::log_write_failure("persistent_object", "session.running", stored);
        if (!stored) {
            // Tried again by the next call.
            return;
        }
        state.stored = std::move(text);
    }
    state.engine = engine.get();
    state.torrents_version = version;
    state.restoring_seen = restoring_changes;
}

void Service::save_running_state() {
    {
        // The last store of the set: the engine stops next, pausing every torrent.
        const std::lock_guard writing(m_running->store_lock);
        m_running->ended = true;
        core::log_write_failure(
            "persistent_object", "session.running",
            db::put_persistent_object(m_database, "session.running", joined(running_hashes(*engine()))));
    }
    // The torrents the queue holds back are wanted running too: the next start
    // gives them back to the queue instead of leaving them paused for good.
    store_queued();
    flush_uploaded_bytes(engine());
    auto engine = this->engine();
    // The background tasks end first, so that none of them works on a stopping engine.
    m_tasks.cancel();
    m_engine_stopped = true;
    block_on(engine->stop());
}

void Service::flush_uploaded_bytes(const EnginePtr& engine) {
    // Only a torrent with a live state moves its counter, and the session's total
    // with it: while the total stays, only the torrents that counted something
    // before are looked at (their live state may have ended or started again from
    // zero). A large collection is mostly neither, and its torrents are not named
    // one by one every flush.
    bool moved = true;
    {
        std::uint64_t folds = 0;
        {
            const std::lock_guard lock(m_records->lock);
            folds = m_records->upload_folds;
        }
        // Read before the counters, so that an upload in between is seen next time.
        const std::uint64_t total = engine->stats_snapshot().uploaded_bytes;
        const std::lock_guard lock(m_flushed_uploads->lock);
        const bool same_engine = m_flushed_uploads->engine == engine.get();
        // An engine's counters start at zero and grow with its total: an engine not
        // seen before that has uploaded nothing has no counter to read.
        moved = same_engine ? m_flushed_uploads->total != total : total != 0;
        // No fold since a flush left every record settled (or since they were
        // loaded): none counts uploads and none has anything to store, so the
        // first flush after a start looks at nothing either.
        const bool records_settled =
            folds == m_flushed_uploads->folds && (m_flushed_uploads->settled || m_flushed_uploads->engine == nullptr);
        if (!moved && records_settled) {
            m_flushed_uploads->engine = engine.get();
            m_flushed_uploads->total = total;
            m_flushed_uploads->settled = true;
            return;
        }
        m_flushed_uploads->engine = engine.get();
        m_flushed_uploads->total = total;
        m_flushed_uploads->settled = false;
    }
    std::vector<std::pair<std::string, std::uint64_t>> counters;
    if (moved) {
        for (const auto& [id, torrent] : engine->torrents()) {
            if (const auto live = torrent.live()) {
                counters.emplace_back(info_hash_text(torrent), live->uploaded_bytes);
            }
        }
    }
    std::vector<std::string> left_live;
    {
        std::unordered_set<std::string_view> counted;
        for (const auto& [hash, counter] : counters) {
            counted.insert(hash);
        }
        const std::lock_guard lock(m_records->lock);
        for (const auto& [hash, record] : m_records->map) {
            if (record.engine_uploaded_seen != 0 && !counted.contains(hash)) {
                left_live.push_back(hash);
            }
        }
    }
    for (auto& hash : left_live) {
        // A torrent out of the engine (removed, or between the two halves of a
        // re-add) keeps what it saw.
        const auto parsed = swarmkeep_bencode::Id20::from_hex(hash);
        if (const auto torrent = parsed ? engine->get(*parsed) : swarmkeep::TorrentHandle{}) {
            const auto live = torrent.live();
            counters.emplace_back(std::move(hash), live ? live->uploaded_bytes : 0);
        }
    }
    std::vector<std::pair<std::string, std::int64_t>> changed;
    bool counting = false;
    std::uint64_t folds = 0;
    {
        const std::lock_guard lock(m_records->lock);
        for (const auto& [hash, counter] : counters) {
            if (auto it = m_records->map.find(hash); it != m_records->map.end()) {
                m_records->upload_folds += fold_uploaded(it->second, counter) ? 1 : 0;
            }
        }
        folds = m_records->upload_folds;
        for (const auto& [hash, record] : m_records->map) {
            counting = counting || record.engine_uploaded_seen != 0;
            if (record.uploaded_bytes != record.uploaded_bytes_stored) {
                changed.emplace_back(hash, record.uploaded_bytes);
            }
        }
    }
    // Nothing counted and nothing left to store: until the session uploads again,
    // a flush has nothing to look at.
    const auto settle = [&] {
        const std::lock_guard lock(m_flushed_uploads->lock);
        m_flushed_uploads->settled = !counting && m_flushed_uploads->engine == engine.get();
        m_flushed_uploads->folds = folds;
    };
    if (changed.empty()) {
        settle();
        return;
    }
    // Counted as stored only once the write went through, so a failed write is
    // tried again by the next flush.
    const auto stored = db::store_uploaded_bytes(m_database, changed);
    core::log_write_failure("torrent uploaded bytes", stored);
    if (stored) {
        {
            const std::lock_guard lock(m_records->lock);
            for (const auto& [hash, total] : changed) {
                if (auto it = m_records->map.find(hash); it != m_records->map.end()) {
                    it->second.uploaded_bytes_stored = total;
                }
            }
        }
        settle();
    }
}

void Service::forget_torrent(const std::string& info_hash) {
    {
        const std::lock_guard lock(m_records->lock);
        if (m_records->map.erase(info_hash) != 0) {
            ++m_records->erasures;
        }
    }
    core::log_write_failure("torrent", info_hash, db::delete_torrent(m_database, info_hash));
    // Its stream links end with it.
    core::stream_links::revoke_torrent(info_hash);
}

}  // namespace bittorrent::session
