// The torrent service's own state and operations behind the public facade: the
// runtime the engine and the service's tasks run on, the engine handle (replaced
// when settings rebuild the engine), the torrent records mirrored in the settings
// database, the magnet links still waiting for metadata and the event
// subscribers. Each group of operations is defined in its own file
// (session_add.cpp, session_torrents.cpp, session_ops.cpp, ...). Only the service's
// own files and tests include this header.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bittorrent/add_intents.hpp"
#include "bittorrent/session.hpp"

#include "bittorrent/detail/engine_work.hpp"
#include "bittorrent/engine_options.hpp"
#include "bittorrent/file_stream.hpp"
#include "bittorrent/interface_guard.hpp"
#include "bittorrent/manager.hpp"
#include "bittorrent/own_files.hpp"
#include "bittorrent/rate_sampler.hpp"
#include "bittorrent/session_events.hpp"
#include "bittorrent/torrent_details.hpp"
#include "bittorrent/torrent_summary.hpp"
#include "bittorrent/trackers.hpp"
#include "core/configuration.hpp"
#include "core/database.hpp"
#include "core/torrent_records.hpp"
#include "swarmkeep/base/error.hpp"
#include "swarmkeep/bencode/id.hpp"
#include "swarmkeep/http/http_client.hpp"
#include "swarmkeep/runtime/cancellation.hpp"
#include "swarmkeep/runtime/semaphore.hpp"
#include "swarmkeep/session/add_torrent.hpp"
#include "swarmkeep/session/options.hpp"
#include "swarmkeep/session/session.hpp"
#include "swarmkeep/torrent_handle.hpp"

namespace core {
class Profile;
}

namespace swarmkeep::runtime {
class Runtime;
}

namespace bittorrent::torrent_create {
struct TorrentCreateOptions;
}

namespace bittorrent::webseed {
class SeedBoard;
}

namespace bittorrent::session {

using EngineSession = swarmkeep::session::Session;
using EnginePtr = std::shared_ptr<EngineSession>;

// The current engine session behind a read-write lock: read to copy the handle,
// written only to swap in a rebuilt engine.
class WatcherWake;

class EngineCell {
public:
    explicit EngineCell(EnginePtr engine) : m_engine(std::move(engine)) {}
    [[nodiscard]] EnginePtr get() const {
        const std::shared_lock lock(m_lock);
        return m_engine;
    }
    // The engine's address and torrents_version, read under the cell's lock so that
    // no reference to the engine is taken (the last one dropped here would end it
    // on the caller's thread); nothing while a replace holds the lock. Never waits.
    [[nodiscard]] std::optional<std::pair<const void*, std::uint64_t>> try_torrents_version() const {
        const std::shared_lock lock(m_lock, std::try_to_lock);
        if (!lock.owns_lock()) {
            return std::nullopt;
        }
        return std::pair<const void*, std::uint64_t>{m_engine.get(), m_engine ? m_engine->torrents_version() : 0};
    }
    // Returns the engine that was replaced.
    EnginePtr replace(EnginePtr engine) {
        const std::unique_lock lock(m_lock);
        std::swap(m_engine, engine);
        return engine;
    }

private:
    mutable std::shared_mutex m_lock;
    EnginePtr m_engine;
};

// What an operation gives to await when it has nothing left to do.
[[nodiscard]] boost::asio::awaitable<void> already_done();

// The index a move takes a torrent at index j of n to.
[[nodiscard]] std::size_t queue_target(QueueMove move, std::size_t j, std::size_t n);

// The v1 and v2 identities of a torrent with metadata, as its record caches them:
// the digests themselves, whose text only a row needs.
struct RecordIds {
    swarmkeep_bencode::Id20 v1;
    swarmkeep_bencode::Id32 v2;
    bool has_v1 = false;
    bool has_v2 = false;
    [[nodiscard]] std::optional<std::string> v1_text() const {
        return has_v1 ? std::optional(v1.to_hex()) : std::nullopt;
    }
    [[nodiscard]] std::optional<std::string> v2_text() const {
        return has_v2 ? std::optional(v2.to_hex()) : std::nullopt;
    }
};

// A text most records lack, boxed: an empty std::optional<std::string> takes 40
// bytes of every record, an empty box 8.
class BoxedText {
public:
    BoxedText() = default;
    BoxedText(std::optional<std::string> text)  // NOLINT(google-explicit-constructor): stands in for the optional
        : m_text(text ? std::make_unique<std::string>(std::move(*text)) : nullptr) {}
    BoxedText(const BoxedText& other) : m_text(other.m_text ? std::make_unique<std::string>(*other.m_text) : nullptr) {}
    BoxedText(BoxedText&&) noexcept = default;
    BoxedText& operator=(const BoxedText& other) {
        if (this != &other) {
            m_text = other.m_text ? std::make_unique<std::string>(*other.m_text) : nullptr;
        }
        return *this;
    }
    BoxedText& operator=(BoxedText&&) noexcept = default;
    ~BoxedText() = default;

    [[nodiscard]] bool has_value() const noexcept { return m_text != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }
    [[nodiscard]] std::string& operator*() noexcept { return *m_text; }
    [[nodiscard]] const std::string& operator*() const noexcept { return *m_text; }
    [[nodiscard]] std::optional<std::string> get() const { return m_text ? std::optional(*m_text) : std::nullopt; }

private:
    std::unique_ptr<std::string> m_text;
};

// The service's copy of one row of table `torrent`, with its upload counters. A
// large collection keeps one per torrent: its members are ordered so that no
// padding falls between them.
struct TorrentRecord {
    BoxedText display_name;
    std::chrono::sys_seconds added_on{};
    std::optional<std::chrono::sys_seconds> completed_on;
    std::int64_t queue_position = 0;
    std::int64_t uploaded_bytes = 0;
    std::uint64_t engine_uploaded_seen = 0;
    std::int64_t uploaded_bytes_stored = 0;
    std::optional<std::int32_t> label_id;
    // Empty: not worked out yet.
    std::optional<RecordIds> ids;
    // Made by the watcher for a torrent whose add had not recorded it yet: the
    // add's own label, time and queue place replace what the watcher guessed.
    bool made_by_watcher = false;
    // When this run added it: the count of adds asked for up to its own.
    std::optional<std::uint64_t> add_order;
};

// What a re-add starts from, taken before the torrent leaves the engine.
struct ReaddSnapshot {
    std::string info_hash;
    swarmkeep::TorrentHandle handle;
    std::shared_ptr<const std::vector<std::byte>> torrent_bytes;
    std::string output_folder;
    bool was_paused = false;
    // Kept across the re-add: the file selection and the stored (edited) trackers.
    std::optional<std::vector<std::size_t>> only_files;
    std::vector<std::vector<std::string>> tracker_tiers;
};

// How one re-add adds the torrent back.
struct ReaddRequest {
    std::string output_folder;
    bool check_files = true;
    std::string failure_key;
    // Its name in the record of the re-add (see swarmkeep::session::ReaddRequest).
    std::string operation;
    // The operation's own step between taking the torrent out and adding it back.
    std::function<void()> own_step;
};

// Folds the engine's per-run upload counter into the record's all-time total.
// Gives whether the record changed (count it in Records::upload_folds).
bool fold_uploaded(TorrentRecord& record, std::uint64_t engine_counter);

// The info hashes of the rows whose torrent is neither in the engine (in_engine:
// info hash and name) nor a magnet link still waiting for
// its metadata (pending), in the rows' order.
std::vector<std::string> rows_not_in(const std::vector<core::database::TorrentRow>& rows,
                                     const std::vector<std::pair<std::string, std::string>>& in_engine,
                                     const std::vector<std::pair<std::string, bool>>& pending);

// A magnet link kept until the engine has its metadata.
// What the queue limits need of one torrent.
struct QueueEntry {
    std::string info_hash;
    std::int64_t queue_position = 0;
    TorrentStatus state = TorrentStatus::Error;
};
// The same as a view into a list the caller keeps while the limits are applied.
struct QueueView {
    const std::string* info_hash = nullptr;
    std::int64_t queue_position = 0;
    TorrentStatus state = TorrentStatus::Error;
};

struct PendingMagnet {
    std::string link;
    std::string name;
    std::string error;
    AddTorrentOptions options;
    // Present while the add task for this link runs; cancelling it aborts the task.
    std::optional<swarmkeep::runtime::CancellationToken> resolve_task;
};

struct Records {
    std::mutex lock;
    // Held while the queue's positions are read and stored, so that the last
    // write holds the newest order: two moves at once (the window and the web
    // remote) would otherwise store theirs in either order, and a crash bring back
    // the older.
    std::mutex positions_store_lock;
    // Hashed: the once-a-second passes look up every torrent of a large collection.
    std::unordered_map<std::string, TorrentRecord> map;
    // Counts the records forgotten (or made again), so that a pass that skips
    // unchanged torrents still makes a record again for one whose torrent stayed,
    // and a listing looks its records up again.
    std::uint64_t erasures = 0;
    // Grows whenever a record is made or a queue position changes: while it and
    // erasures stay, the queue's order is the same (see enforce_queue_limits).
    std::uint64_t queue_changes = 0;
    // Grows with every fold that changed a record's upload figures (see
    // flush_uploaded_bytes).
    std::uint64_t upload_folds = 0;
    // Grows with every other change of what a row shows of a record (its label,
    // name, identities, completion time, or records loaded): while it and the three
    // counters above stay, every record is as it was (see shared_torrents).
    std::uint64_t changes = 0;
    // The records record_add gave an add_order, by that order, so that an add finds
    // the records of adds asked for after it without a look at every record.
    // Entries whose record went or was made again are dropped where they are met,
    // and all at once when they outnumber the records.
    std::map<std::uint64_t, std::string> by_add_order;
    [[nodiscard]] std::uint64_t generation() const noexcept {
        return changes + erasures + queue_changes + upload_folds;
    }
    // A share-limit removal is announced at once by its task and seen a moment
    // later (or, while the delete runs, earlier) by the watcher: whichever comes
    // second finds the hash here and stays silent.
    std::set<std::string> removal_announced;          // by the share-limit task
    std::set<std::string> watcher_removal_announced;  // by the watcher
};
struct PendingMagnets {
    std::mutex lock;
    std::map<std::string, PendingMagnet> map;
};
// The torrents that a re-add (recheck, move, set location, rename, tracker
// update) has claimed and not yet ended. The service still has them: the lists
// show each with the row it had when its re-add began while the engine lacks it,
// so that no front end sees it leave, and what is asked of it meanwhile waits for
// the re-add's end: a removal (whether it deletes the files) is carried out in
// place of everything else, so that the re-add cannot bring a removed torrent
// back; the other operations run then in the order they were asked, so that
// none finds the torrent missing and does nothing. Each holds the engine it
// began on until it ends (see EngineWork).
struct ReaddsInFlight {
    struct Readd {
        std::optional<bool> removal;
        std::optional<TorrentSummary> row;
        std::vector<LaterStep> after;
        EngineHold hold;
    };
    std::mutex lock;
    std::map<std::string, Readd> map;
    // Per torrent, the operations an ended re-add handed on that have not run
    // yet: between the end and the claim of the next one the torrent is in no
    // map entry, and a rename (which cannot wait its turn) is refused then too,
    // so that it never overtakes what was asked before it.
    std::map<std::string, std::size_t> handed_on;
};
// The adds the engine may have listed already whose rows are not yet written. A
// file-priority change rebuilds the engine's selection from the stored rows, which
// until then lack the files the add left out (and the torrent row a change's own
// row needs), so a change for a torrent without its record waits for these adds;
// so does one for a waiting magnet whose metadata the engine has before its rows
// are written (see record_resolved_magnet).
struct AddsBeingRecorded {
    struct Waiting {
        // Set while a task runs the changes; newer ones join the list.
        bool running = false;
        std::vector<LaterStep> changes;
    };
    std::mutex lock;
    std::size_t adds = 0;
    // By torrent, in the order asked; a torrent leaves once its changes have run.
    std::map<std::string, Waiting> waiting;
};
// The torrents the queue limits paused, so that only those are resumed by them.
struct QueuePaused {
    std::mutex lock;
    // Hashed: every queue pass looks up each stopped torrent of a large collection.
    std::unordered_set<std::string> set;
    // Let go by the queue to take a slot, and not yet stored as running: they stay
    // in the stored set until then, so that a crash in between leaves them waiting
    // for their slot rather than paused for good.
    std::unordered_set<std::string> resuming;
    // Grows with every change of the set.
    std::uint64_t changes = 0;
    // Held while the set is stored, so that the last write holds the newest set;
    // `stored` is the count of changes that write held.
    std::mutex store_lock;
    std::optional<std::uint64_t> stored;
};

// What "session.running" holds while the service runs: stored whenever the set
// changes, not only at shut-down, since a run that ends without one (a crash, a
// kill) would otherwise leave the set of the last shut-down, and the next start
// would resume the torrents paused since. The set is the engine's torrents that
// are not paused, as shut-down stores it, and those a restore task (at start, or
// after a rebuild) is still to resume: the engine may hold them paused until then.
struct RunningState {
    std::mutex lock;
    // Each torrent a restore task still lists, with how many tasks list it.
    std::map<std::string, std::size_t> restoring;
    // Grows with every change of `restoring`.
    std::uint64_t restoring_changes = 0;
    // A restore task lists these.
    void restore(const std::set<std::string>& info_hashes);
    // Whether a restore task still lists the torrent, and is to resume it.
    [[nodiscard]] bool listed(const std::string& info_hash);
    // One restore task is done with the torrent (or with each of them).
    void restored(const std::string& info_hash);
    void restored(const std::set<std::string>& info_hashes);
    // Paused or resumed by the user: no restore task resumes it any more.
    void forget(const std::string& info_hash);

    // Held while the set is worked out and stored, so that the last write holds
    // the newest set.
    std::mutex store_lock;
    std::string stored;
    // What the stored set was worked out from: the engine, its torrents_version
    // and restoring_changes then (while they stay, the set is the same).
    const void* engine = nullptr;
    std::uint64_t torrents_version = 0;
    std::uint64_t restoring_seen = 0;
    // Shut-down stored its own set: nothing is stored after it.
    bool ended = false;
};

// The info hashes of the engine's torrents that are not paused, in its table order.
[[nodiscard]] std::vector<std::string> running_hashes(const swarmkeep::session::Session& engine);

// The queue's last look at each engine torrent, by id: a torrent that is paused,
// failed or waiting for its first peer keeps its status until its state version
// moves, so a pass over a large collection reads only the ones that can change.
struct QueueLooks {
    struct Look {
        std::uint64_t version = 0;
        std::uint64_t pass = 0;
        bool still = false;
        std::string info_hash;
        TorrentStatus state = TorrentStatus::Error;
    };
    std::mutex lock;
    std::unordered_map<swarmkeep::TorrentId, Look> by_id;
    std::uint64_t passes = 0;
    // The torrents the last pass did not find still, with the status it saw.
    std::vector<std::pair<swarmkeep::TorrentHandle, TorrentStatus>> moving;
    // What the last applied limits were worked out from (see enforce_queue_limits):
    // while all of it stays and no moving torrent changed its status, applying
    // them again changes nothing.
    struct Inputs {
        const void* engine = nullptr;
        std::uint64_t torrents_version = 0;
        std::uint64_t record_changes = 0;
        std::size_t records = 0;
        std::uint64_t paused_changes = 0;
        std::int64_t active_limit = 0;
        std::int64_t active_downloads = 0;
        std::int64_t active_seeds = 0;
        std::vector<std::pair<std::string, TorrentStatus>> pending;
        bool operator==(const Inputs&) const = default;
    };
    std::optional<Inputs> applied;
    // The same for the last pass over a listing (the window's): while its rows'
    // hashes, places and statuses, the limits and the torrents they hold back
    // stay, applying them again changes nothing.
    struct Listed {
        TorrentList rows;
        std::uint64_t paused_changes = 0;
        std::int64_t active_limit = 0;
        std::int64_t active_downloads = 0;
        std::int64_t active_seeds = 0;
    };
    std::optional<Listed> listed;
};

// The rows the last listing built, one per engine torrent in the engine's id
// order, so that a listing rebuilds only the rows whose inputs moved: the
// torrent's status version (a still torrent's row changes only with it), its
// record and its label's name.
struct RowCache {
    struct Entry {
        swarmkeep::TorrentId id = 0;
        std::uint64_t version = 0;  // status_version, read before the row was built
        // Still, recorded and not finishing: nothing but the checks below moves it.
        bool reusable = false;
        // Where the name and the v1/v2 identities came from.
        bool named_by_record = false;
        bool ids_from_record = false;
        std::uint64_t engine_uploaded = 0;  // the engine's upload counter the row folded
        std::int64_t uploaded = 0;          // the fold, before it was clamped at zero
        SharedTorrentSummary row;
        // The row's record as a listing found it, while Records::erasures stays
        // what it was then: a record stays where it is until it is forgotten.
        const TorrentRecord* record = nullptr;
        std::uint64_t record_erasures = 0;
    };
    // Held for a whole listing: front ends list from several threads.
    std::mutex lock;
    std::vector<Entry> entries;
    // What the last listing's checks saw: while the engine's status version, the
    // records' generation and the labels stay, no torrent came or went and every
    // reusable row still holds, so a listing looks at the others alone.
    std::weak_ptr<const void> engine;
    std::uint64_t status_version = 0;
    std::uint64_t record_generation = 0;
    std::map<std::int32_t, std::string> labels;
    // The torrents the queue held back as the last listing saw them, and
    // QueuePaused::changes then: a row shows whether its torrent waits for a slot.
    std::shared_ptr<const std::unordered_set<std::string>> queued =
        std::make_shared<const std::unordered_set<std::string>>();
    std::optional<std::uint64_t> queued_changes;
    // The entries that are not reusable, by place, in order.
    std::vector<std::size_t> moving;
    std::uint64_t revisions = 0;
    // The last listing, handed out again while nothing in it changed, and whether
    // it held rows beside the engine's (re-adds, waiting magnets).
    TorrentList last;
    bool had_others = false;
};

// What the engine tells of one torrent for summaries and the watcher.
using TorrentStats = swarmkeep::TorrentProgress;
[[nodiscard]] TorrentStats torrent_stats(const swarmkeep::TorrentHandle& torrent);
// Whether the user or the queue has the torrent paused: also while a check runs
// on it paused (a recheck's), when its progress reads as checking.
[[nodiscard]] bool held_paused(const swarmkeep::TorrentHandle& torrent);
// Whether the torrent's progress can change only with its state version: it is
// paused, failed or waiting for its first peer (live in its progress, without a
// live state); a live or checking torrent moves on its own.
[[nodiscard]] bool is_still(const TorrentStats& stats, bool has_live_state);

// Record upkeep, run by the watcher once a second: a torrent the records lack gets
// one, the engine's upload counters are folded in (and stored every MiB), a
// finished torrent gets its completion time, and the v1 and v2 identities of a
// torrent with metadata are kept.
struct WatchedTorrent {
    swarmkeep::TorrentHandle torrent;
    std::string hash;  // info_hash_text of the torrent
    TorrentStats stats;
};
void keep_records(Records& records, const core::DatabaseHandle& database, const std::vector<WatchedTorrent>& torrents);

// The record of a torrent the service has just added: made, or taken over from
// one the watcher made meanwhile with the add's label, time and queue place; a
// record of an earlier add is kept as it is.
struct AddedRecord {
    bool is_new = false;           // the database row is new too
    bool completed_early = false;  // the watcher's completion time needs the new row
    // Queue places to store beyond the database's own append: set when the new
    // record went before torrents asked for after it.
    std::vector<std::pair<std::string, std::int64_t>> placed;
};
// Adds finish in any order; a record placed at the end goes before every record of
// a torrent whose add was asked for after its own (by add_order), so that the
// queue keeps the order the torrents were added in.
AddedRecord record_add(Records& records, const std::string& info_hash, std::optional<std::int32_t> label_id,
                       bool top_of_queue, std::chrono::sys_seconds now,
                       std::optional<std::uint64_t> add_order = std::nullopt);

// 40 lower-case hex digits of the torrent's engine identity.
[[nodiscard]] std::string info_hash_text(const swarmkeep::TorrentHandle& torrent);
// The engine's name of the torrent, else its info-hash text.
[[nodiscard]] std::string torrent_name(const swarmkeep::TorrentHandle& torrent);
// The engine's add parameters for one add.
[[nodiscard]] swarmkeep::session::AddParams engine_add_params(const core::Configuration& config,
                                                              const AddTorrentOptions& options);

// What became of one add.
struct AddAnswer {
    enum class Kind : std::uint8_t { added, already_present, failed };
    Kind kind = Kind::added;
    std::string error;  // for failed: the reason with its causes
    // For added and already_present: the torrent as the service names it.
    std::string info_hash;
    // For added: why the service's own rows of the torrent were not all
    // written (the engine holds it all the same); empty when they were.
    std::string record_error;
    // For failed: the service has shown the reason to the user already.
    bool reported = false;
};

class Service : public std::enable_shared_from_this<Service>, public manager::HousekeepingService {
public:
    // Builds the runtime, starts the engine session on the profile's folder and
    // restores the service's records, pending magnets and running torrents. Called
    // once, from the main thread.
    static swarmkeep::base::Result<std::shared_ptr<Service>> start(const core::Profile& profile,
                                                                   core::DatabaseHandle database,
                                                                   const core::Configuration& config);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // The current engine session; callers take a fresh one for each operation.
    [[nodiscard]] EnginePtr engine() const { return m_engine->get(); }

    // Events.
    [[nodiscard]] EventReceiver subscribe(std::size_t bound = 0) { return m_subscribers->subscribe(bound); }
    void emit(const SessionEvent& event) { m_subscribers->emit(event); }
    // The watcher looks at the torrents now (an added one is told at once).
    void wake_watcher() const;
    // The watcher looks at a torrent just added now, and at the others on its
    // next whole pass: each add of a large batch does not cost a look at every torrent.
    void watch_added(const swarmkeep::TorrentHandle& torrent) const;
    void report_error(UserMessage message) { m_subscribers->report_error(std::move(message)); }

    // Shut-down: stores the running torrents, writes the upload totals and stops
    // the engine, blocking until it has stopped. Called once, by the run loop.
    void save_running_state();

    // Adding. False only when a .torrent file cannot be read.
    bool add_torrent(TorrentSource source, AddTorrentOptions options);
    // The same add, waiting until the engine has the torrent or refused it (a
    // magnet link until it is kept as a pending magnet), so that the caller knows
    // what it added. Not from a runtime thread.
    AddAnswer add_torrent_settled(TorrentSource source, AddTorrentOptions options);
    // The same add, handing `stored` the answer once the torrent is stored: the
    // engine has written it to its session folder and the service its rows, or a
    // magnet link waiting for its metadata is among the stored pending magnets.
    // Called exactly once: before this returns when no engine work is needed,
    // else on a runtime thread. Not from a runtime thread.
    void add_torrent_stored(TorrentSource source, AddTorrentOptions options, std::function<void(AddAnswer)> stored);
    // Writes the rows of a torrent just added; the first write that failed, or none.
    // add_order: the add's place among the adds asked for (see record_add). added:
    // the torrent the engine answered the add with, whose files the options'
    // selection leaves out are stored as Skip; none for a magnet not yet resolved.
    std::optional<std::string> record_added_torrent(const std::string& info_hash,
                                                    const std::optional<std::string>& magnet,
                                                    const AddTorrentOptions& options,
                                                    std::optional<std::uint64_t> add_order = std::nullopt,
                                                    const swarmkeep::TorrentHandle& added = {});
    // A pending magnet whose metadata arrived: takes it out of the pending magnets
    // and, in the same hold of the adds' lock (see AddsBeingRecorded), records it
    // and stores the files its options leave out (unless `duplicate`: the torrent
    // came in another way and keeps its own). False when it was no longer pending.
    bool record_resolved_magnet(const std::string& info_hash, const std::string& link, const AddTorrentOptions& options,
                                const swarmkeep::TorrentHandle& added, bool duplicate);
    // Runs the file changes that waited for the rows of `recorded`, on blocking
    // threads, as the end of an add does (see end_add_record), without an add to end.
    void run_changes_after_record(const std::optional<std::string>& recorded);
    // Counts the adds asked for, in the order they were asked.
    std::atomic<std::uint64_t> m_adds_asked{0};

    // --- For the add and create dialogs.
    // Creates the .torrent on the blocking pool and writes it to output (only
    // after the creator succeeded, replacing the file whole). Returns at once;
    // done is called exactly once, on a runtime worker thread, with the outcome.
    void create_torrent_file(const torrent_create::TorrentCreateOptions& request, std::filesystem::path output,
                             std::function<void(CreateTorrentOutcome)> done);
    // Resolves a magnet link's metadata without adding the torrent, and appends
    // one result to results when done. Returns at once; cancelling the returned
    // token aborts the fetch (no result is appended then).
    swarmkeep::runtime::CancellationToken fetch_magnet_metadata(const std::string& text,
                                                                std::shared_ptr<MagnetMetadataResults> results);
    // --- end of the dialog operations

    ImportOutcome import_from_client(migrate::MigrationSource source, const std::filesystem::path& location, bool purge,
                                     bool copy_settings, const std::atomic<bool>& cancel,
                                     const ImportProgressSink& progress);

    // Pending magnets. Both answer why the list could not be stored, or none.
    std::optional<std::string> save_pending_magnets();
    std::optional<std::string> start_pending_magnet(const std::string& info_hash);
    // A resolve whose token was cancelled meanwhile (paused, removed or started
    // again) leaves the entry as that left it.
    void fail_pending_magnet(const std::string& info_hash, const std::string& error,
                             const swarmkeep::runtime::CancellationToken& resolve);

    // Snapshots.
    [[nodiscard]] std::map<std::int32_t, std::string> labels() const;
    [[nodiscard]] std::optional<std::int32_t> label_id_by_name(std::string_view name) const;
    [[nodiscard]] std::vector<TorrentSummary> torrents(const std::map<std::int32_t, std::string>& labels) const;
    [[nodiscard]] TorrentList shared_torrents(const std::map<std::int32_t, std::string>& labels) const;
    [[nodiscard]] std::optional<TorrentSummary> torrent(std::string_view info_hash) const;
    // The engine torrent named by 40 hexadecimal digits; anything else finds nothing.
    [[nodiscard]] swarmkeep::TorrentHandle find_torrent(std::string_view info_hash) const;
    [[nodiscard]] bool contains(std::string_view info_hash) const;
    [[nodiscard]] EngineStats engine_stats() const;
    // What one pass of the rate sampler keeps for the next, so that it allocates
    // nothing once grown; it holds no torrent between passes.
    struct RatePass {
        std::vector<swarmkeep::MovedTorrent> moved;
        std::vector<swarmkeep_bencode::Id20> tracked;
        std::vector<RateSample> samples;
    };
    // One pass of the rate sampler now, over the live torrents that moved since
    // the last one and those it still tracks: a torrent that waits costs nothing.
    void sample_rates(RatePass& pass) const;

    // Commands. pause is the user's: a torrent the queue held back is let go by
    // the queue; pause_engine_torrent is the pause alone, which the queue uses.
    // The plain forms block the caller (a thread of its own, see block_on) until
    // the engine has carried the command out; the async_ forms are the same
    // operations as coroutines to be awaited on the runtime, which hold no thread
    // meanwhile: the service's own tasks and the awaited forms of the facade use
    // those.
    void pause(const std::string& info_hash);
    void pause_engine_torrent(const std::string& info_hash);
    void resume(const std::string& info_hash);
    boost::asio::awaitable<void> async_pause(std::string info_hash);
    boost::asio::awaitable<void> async_pause_engine_torrent(std::string info_hash);
    boost::asio::awaitable<void> async_resume(std::string info_hash);
    // pause or resume of each, the engine's part of many at once: each records its
    // change in the session store, and together they share its writes (the queue
    // may stop thousands of torrents of a large collection in one pass).
    void pause_together(const std::vector<std::string>& info_hashes);
    void resume_together(const std::vector<std::string>& info_hashes);
    // The user's resume of many: each torrent being re-added resumes once that is
    // done, as resume does; the others together, but for those running already.
    void resume_torrents(const std::vector<std::string>& info_hashes);
    // The user's pause of many, each as pause does (paused by hand, let go by the
    // queue), the engine's part together; one paused already (by hand or by the
    // queue) is passed over, unreported.
    void pause_torrents(const std::vector<std::string>& info_hashes);
    boost::asio::awaitable<void> async_pause_together(std::vector<std::string> info_hashes);
    boost::asio::awaitable<void> async_resume_together(std::vector<std::string> info_hashes);
    // The engine's torrents among info_hashes; each waiting magnet among them is
    // added to `pending` instead.
    std::vector<swarmkeep::TorrentHandle> engine_torrents_of(const std::vector<std::string>& info_hashes,
                                                             std::vector<std::string>& pending);
    void reannounce(const std::string& info_hash);
    boost::asio::awaitable<void> async_reannounce(std::string info_hash);
    // Takes the torrent out, deletes its piece bitfield and adds it back, so that
    // every byte on disk is checked again. Returns at once.
    void recheck(const std::string& info_hash);

    // Re-adding: none while the engine lacks the torrent or its metadata.
    [[nodiscard]] std::optional<ReaddSnapshot> readd_snapshot(const std::string& info_hash) const;
    // Claims the torrent for a re-add that the caller starts now and that ends
    // with finish_readd (spawn_readd ends it itself), keeping the row it shows
    // meanwhile and holding the engine in force. False while another re-add of it
    // runs, or while a rebuild replaces the engine: `retry` (when given) is then
    // kept to run once that one has ended, or once the new engine is in place, on
    // a blocking thread (it must return at once: it starts its operation again).
    bool claim_readd(const std::string& info_hash, std::function<void()> retry);
    // The operation on the torrent, to run later as long as the service lives.
    [[nodiscard]] LaterStep again(boost::asio::awaitable<void> (Service::*operation)(std::string),
                                  std::string info_hash);
    // While a re-add of the torrent runs, keeps `operation` to run once it has
    // ended, and true; false (nothing kept) otherwise.
    bool defer_while_readding(const std::string& info_hash, LaterStep operation);
    // While a re-add of the torrent runs, a semaphore that gets its one permit once
    // that re-add has ended and what was asked of the torrent before this call has
    // had its turn (or was dropped: a removal asked meanwhile, a failed step, the
    // service gone); null when no re-add runs.
    [[nodiscard]] std::shared_ptr<swarmkeep::runtime::AsyncSemaphore> readd_end(const std::string& info_hash);
    // While an add of the torrent is landing (the engine lists it before it has
    // started it with the add's start flag, which would undo a pause or resume
    // asked meanwhile, and before its rows are written), keeps the pause (or
    // resume) to be asked again once its rows are written, and true; false
    // (nothing kept) otherwise.
    bool defer_until_landed(const std::string& info_hash, bool pause);
    // Runs the steps of the claimed torrent's re-add on the runtime, then finish_readd.
    void spawn_readd(std::string name, std::string info_hash, boost::asio::awaitable<void> steps);
    // Starts the re-add task of a claimed torrent on the runtime with the engine in force now.
    void start_readd(ReaddSnapshot snapshot, ReaddRequest request);
    // The re-add of the torrent has ended: carries out a removal asked for while
    // it ran, else what else was asked meanwhile, in order. finish_readd returns
    // at once and leaves that to a task of the service.
    void finish_readd(const std::string& info_hash);
    boost::asio::awaitable<void> async_finish_readd(std::string info_hash);
    void remove_torrents(const std::vector<std::string>& info_hashes, bool delete_files);
    // Stores the torrents the queue holds back ("session.queued") unless the
    // stored set is the current one: as soon as it changes, since the engine keeps
    // them as paused, and a crash would otherwise leave them paused for good.
    void store_queued();
    // Stores "session.running" (see RunningState) unless the stored set is the
    // current one; after every pause and resume. A database write: a coroutine
    // awaits it on the blocking pool (on_blocking_thread).
    void store_running();
    void remove_torrent(const std::string& info_hash, bool delete_files);
    boost::asio::awaitable<void> async_remove_torrents(std::vector<std::string> info_hashes, bool delete_files);

    // Queue.
    void queue_move(const std::string& info_hash, QueueMove move);
    // Moves the selection by one step as one change, stored in one transaction;
    // it keeps its order and a block of neighbours moves as one.
    void queue_move(const std::vector<std::string>& info_hashes, QueueMove move);
    // Numbers the queue 0..n-1 and stores the positions; with only_moved, only
    // those that differ from the records' positions before (freshly loaded
    // records hold what the database holds).
    void renumber_queue(bool only_moved = false);
    void enforce_queue_limits(const std::vector<TorrentSummary>& summaries, std::int64_t active_limit,
                              std::int64_t active_downloads, std::int64_t active_seeds);
    // The same over a shared listing; does nothing while the listing's hashes,
    // places and statuses, the limits and the torrents they hold back are the
    // same as at the last call.
    void enforce_queue_limits(const TorrentList& rows, std::int64_t active_limit, std::int64_t active_downloads,
                              std::int64_t active_seeds);
    // The same from the few fields the limits need, read here: far cheaper than
    // the whole list with thousands of torrents. Does nothing while nothing the
    // limits depend on changed since they were last applied: no torrent came, went
    // or changed its status, the queue's order, the limits and the torrents they
    // hold back are the same.
    void enforce_queue_limits(std::int64_t active_limit, std::int64_t active_downloads, std::int64_t active_seeds);
    // The same as a task of the service: returns at once, and does nothing while
    // the pass it started last still runs (the caller's next round tries again).
    // Starts none while it can tell on the caller's thread, without waiting for a
    // lock, that the pass would find nothing changed.
    void start_queue_pass(std::int64_t active_limit, std::int64_t active_downloads, std::int64_t active_seeds);
    // Whether the pass start_queue_pass started last still runs (tests).
    [[nodiscard]] bool queue_pass_running() const { return m_queue_pass_running.load(); }
    [[nodiscard]] std::vector<QueueEntry> queue_entries() const;
    // Everything the limits depend on but the moving torrents' statuses.
    [[nodiscard]] QueueLooks::Inputs queue_inputs(std::int64_t active_limit, std::int64_t active_downloads,
                                                  std::int64_t active_seeds) const;

    // Rebuilds the engine from the current settings, keeping every torrent and its
    // running state. Returns at once; rebuilds run one after another, and a
    // rebuild whose new engine fails to start brings the previous settings' engine back.
    void apply_settings(const std::filesystem::path& profile_folder, const core::Configuration& config);

    // Record upkeep.
    void flush_uploaded_bytes(const EnginePtr& engine);
    void forget_torrent(const std::string& info_hash);

    // --- Per-torrent operations and background tasks (session_ops.cpp) ---

    // Trackers: the stored list when it has a row, else the engine's, else (while
    // the engine has no torrent yet) its magnet link's, else empty.
    [[nodiscard]] TrackerList trackers(std::string_view info_hash);
    [[nodiscard]] TrackerList live_trackers(const swarmkeep::TorrentHandle& torrent);
    [[nodiscard]] TrackerList live_trackers(std::string_view info_hash);
    // Empty when neither the engine, the stored lists nor a magnet link know
    // trackers of the torrent.
    [[nodiscard]] std::vector<TrackerRow> tracker_rows(std::string_view info_hash, const i18n::Translations& tr);
    // False when the URL is no tracker URL.
    bool add_tracker(std::string_view info_hash, std::string_view url, std::size_t tier);
    bool add_trackers(std::string_view info_hash, const std::vector<std::string>& urls);
    // True when at least one entry was replaced.
    bool edit_tracker(std::string_view info_hash, std::string_view old_url, std::string_view new_url);
    void remove_tracker(std::string_view info_hash, std::string_view url);
    void remove_trackers(std::string_view info_hash, const std::vector<std::string>& urls);
    // Starts re-adding the torrent with the stored list; returns at once.
    void update_trackers(std::string_view info_hash);

    // Blocks until the engine took the new selection, unless the torrent's add or
    // re-add is still under way: the change then runs once that has ended.
    void set_file_priority(std::string_view info_hash, std::size_t file_index, std::int64_t priority);
    void set_file_priorities(std::string_view info_hash, std::vector<std::pair<std::size_t, std::int64_t>> priorities);
    boost::asio::awaitable<void> async_set_file_priorities(
        std::string info_hash, std::vector<std::pair<std::size_t, std::int64_t>> priorities);
    // Tests only: run on a blocking thread after the engine answered an add (or a
    // waiting magnet's) and before its rows are written, to hold the record step
    // back; it is given the torrent's info hash.
    void hold_add_records(std::function<void(const std::string&)> hold) { m_hold_add_record = std::move(hold); }
    // The operations working on the engine now (tests).
    [[nodiscard]] std::size_t engine_work_held() const { return m_engine_work->held(); }
    [[nodiscard]] const std::function<void(const std::string&)>& add_record_hold() const { return m_hold_add_record; }
    // The engine's add parameters for one add, with the check that keeps its
    // files off the client's own.
    [[nodiscard]] swarmkeep::session::AddParams add_params(const core::Configuration& config,
                                                           const AddTorrentOptions& options) const;

    // A write the database refuses is the error; the record then keeps its value.
    swarmkeep::base::Status set_ratio_limit(std::string_view info_hash, std::optional<double> ratio);
    swarmkeep::base::Status set_seed_time_limit(std::string_view info_hash, std::optional<std::int64_t> minutes);
    swarmkeep::base::Status set_label(std::string_view info_hash, std::optional<std::int32_t> label_id);
    // Blank clears the display name.
    swarmkeep::base::Status set_display_name(std::string_view info_hash, std::string_view text);

    // Moving: start their task and return at once.
    void move_storage(std::string_view info_hash, const std::string& target) override;
    [[nodiscard]] std::optional<std::string> move_refusal(std::string_view info_hash, const std::string& target);
    // Hands the memory freed by a removal back to the system, off the caller's thread.
    void release_freed_memory();
    void set_location(std::string_view info_hash, std::string_view folder);
    [[nodiscard]] std::optional<std::filesystem::path> own_folder(std::string_view info_hash);
    // Blocks until the rename and the re-add are over (the async_ form awaits them).
    [[nodiscard]] std::expected<std::filesystem::path, std::string> rename_folder(std::string_view info_hash,
                                                                                  std::string_view new_name);
    boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> async_rename_folder(std::string info_hash,
                                                                                                  std::string new_name);

    // Details; empty or none when the torrent or its data is not there.
    [[nodiscard]] std::vector<FileSummary> files(std::string_view info_hash);
    [[nodiscard]] std::vector<FileSummary> files(std::string_view info_hash, bool show_padding);
    [[nodiscard]] std::optional<std::filesystem::path> file_path(std::string_view info_hash, std::size_t index);
    [[nodiscard]] std::vector<PeerSummary> peers(std::string_view info_hash);
    [[nodiscard]] PieceMap piece_map(std::string_view info_hash, std::uint64_t cells);
    [[nodiscard]] std::optional<StreamedFile> open_file_stream(
        std::string_view info_hash, std::size_t file_index,
        std::optional<std::pair<std::uint64_t, std::uint64_t>> range);

    // Strict mode's watchdog over the bound interface: false while it is missing;
    // the first miss pauses everything and reports it. Blocks while pausing.
    bool check_bound_interface(const core::Configuration& config);

    // Starts the "fw-manager" thread; it ends once the service is gone.
    bool start_housekeeping(const core::Configuration& config,
                            std::chrono::milliseconds interval = std::chrono::seconds(2));
    // What the housekeeping thread asks of the service.
    std::vector<Completed> take_completed() override;
    std::optional<Summary> summary(std::string_view info_hash) override;
    void add_torrent(WatchedAdd add) override;
    // --- end of session_ops.cpp ---

    [[nodiscard]] swarmkeep::runtime::Runtime& runtime() noexcept { return *m_runtime; }
    [[nodiscard]] const core::DatabaseHandle& database() const noexcept { return m_database; }
    [[nodiscard]] const std::shared_ptr<PendingMagnets>& pending_magnets() const noexcept { return m_pending; }

    // The runtime's helper for synchronous callers.
    template <class T>
    T block_on(boost::asio::awaitable<T> task);

private:
    struct Parts;
    explicit Service(Parts parts);

    // What the queue limits ask of the engine.
    struct QueueChanges {
        std::vector<std::string> to_pause;
        std::vector<std::string> to_resume;
    };
    // Works out which torrents the limits hold back or let go, and records that
    // in the torrents they hold back; the engine's part is left to the caller.
    QueueChanges apply_queue_limits(const std::vector<QueueView>& entries, std::int64_t active_limit,
                                    std::int64_t active_downloads, std::int64_t active_seeds);
    // apply_queue_limits over the fields the limits need, read here, with the
    // inputs the changes were worked out from; none while nothing they depend on
    // changed since they were last applied.
    std::optional<std::pair<QueueChanges, QueueLooks::Inputs>> queue_changes(std::int64_t active_limit,
                                                                             std::int64_t active_downloads,
                                                                             std::int64_t active_seeds);
    boost::asio::awaitable<void> async_carry_out(QueueChanges changes);
    // The queue's resume of these is stored in the running set: they leave the
    // stored set of those held back.
    void resumed_by_queue(const std::vector<std::string>& info_hashes);
    // True only when every input the pass would compare is known, without waiting,
    // to be what the last applied pass saw and no torrent was moving then; false
    // whenever a lock is busy.
    [[nodiscard]] bool queue_pass_needless(std::int64_t active_limit, std::int64_t active_downloads,
                                           std::int64_t active_seeds) const;
    static boost::asio::awaitable<void> queue_pass_task(std::weak_ptr<Service> weak, std::int64_t active_limit,
                                                        std::int64_t active_downloads, std::int64_t active_seeds);
    std::atomic<bool> m_queue_pass_running{false};

    // The coroutines behind the async_ commands. Each holds the service only
    // between its waits, so that a service whose last user let go ends with its
    // runtime, never inside one of its tasks.
    // `landed`: asked again once the torrent's add has landed (see defer_until_landed),
    // and passed over when the torrent is paused (or running) already.
    static boost::asio::awaitable<void> pause_task(std::weak_ptr<Service> weak, std::string info_hash,
                                                   bool landed = false);
    static boost::asio::awaitable<void> resume_task(std::weak_ptr<Service> weak, std::string info_hash,
                                                    bool landed = false);
    static boost::asio::awaitable<void> reannounce_task(std::weak_ptr<Service> weak, std::string info_hash);
    static boost::asio::awaitable<void> together_task(std::weak_ptr<Service> weak, std::vector<std::string> info_hashes,
                                                      bool pause);
    static boost::asio::awaitable<void> remove_task(std::weak_ptr<Service> weak, std::vector<std::string> info_hashes,
                                                    bool delete_files);
    static boost::asio::awaitable<void> after_readd_task(std::weak_ptr<Service> weak, std::string info_hash,
                                                         ReaddsInFlight::Readd ended);
    // What a command of one torrent works on once its bookkeeping is done: the
    // engine's torrent (none when the engine lacks it), the engine, and where a
    // failure is reported, all kept while the service may go.
    struct CommandTarget {
        swarmkeep::TorrentHandle torrent;
        EnginePtr engine;
        std::shared_ptr<Subscribers> subscribers;
    };
    [[nodiscard]] CommandTarget command_target(const std::string& info_hash) const;
    // The entry of a re-add that has ended, taken out of the re-adds; none when
    // the torrent had none.
    std::optional<ReaddsInFlight::Readd> end_readd(const std::string& info_hash);
    // For a waiting magnet: stops its resolve and clears its error; false when
    // info_hash names none.
    bool hold_pending_magnet(const std::string& info_hash);
    // A user's pause: the queue no longer holds the torrent back; whether it
    // held it.
    bool let_go_by_queue(const std::string& info_hash);
    // For a waiting magnet: marks it to start, and true when no resolve of it
    // runs, so that one is to be started; false when info_hash names none.
    bool pending_to_start(const std::string& info_hash);
    // fn(service) on the blocking pool while the service lives: database writes
    // of a coroutine stay off the network threads.
    boost::asio::awaitable<void> on_blocking_thread(std::function<void(Service&)> fn);
    // The same for a member of the service (a store), taking the service only for the call.
    static boost::asio::awaitable<void> on_blocking_thread(std::weak_ptr<Service> weak, void (Service::*fn)());

    // Started by start(): the rate limit updater, the share-limit task and, when
    // enabled, the low disk space guard, each ending with task_token().
    void start_background_tasks(const core::Configuration& config);
    // The service's background work: `background` tasks end when the service does;
    // an `operation` runs to its end (a re-add, a move or a rebuild cut short could
    // leave a torrent out of the engine). Both log how they failed.
    void spawn_background(std::string name, boost::asio::awaitable<void> task);
    void spawn_operation(std::string name, boost::asio::awaitable<void> task);
    // A file selection change: after the torrent's add is recorded (see
    // AddsBeingRecorded) and any re-add of it has ended. Awaiting it waits for
    // the change only when it runs now.
    boost::asio::awaitable<void> change_file_selection(std::string info_hash, LaterStep change);
    static boost::asio::awaitable<void> change_unless_readding(std::weak_ptr<Service> weak, std::string info_hash,
                                                               LaterStep change);
    // Counts an add handed to the engine until record_engine_add or
    // end_add_record ends it.
    void begin_add_record();
    // record_added_torrent for an add begun with begin_add_record, then its end.
    std::optional<std::string> record_engine_add(const std::string& info_hash, const std::optional<std::string>& magnet,
                                                 const AddTorrentOptions& options, std::uint64_t add_order,
                                                 const swarmkeep::TorrentHandle& added);
    // Completes once the torrent's rows are written, when an add of it is still
    // writing them; at once otherwise.
    boost::asio::awaitable<void> wait_for_record(const std::string& info_hash);
    // Ends an add (of the torrent `recorded` names, when it was recorded) and
    // runs the changes that waited for it on blocking threads.
    void end_add_record(const std::optional<std::string>& recorded);
    // Whether the torrent is a pending magnet whose metadata the engine has while
    // its rows are not yet written (see record_resolved_magnet). Under the adds' lock.
    [[nodiscard]] bool resolved_unrecorded(const std::string& info_hash) const;
    // Whether a change or command for the torrent must wait for its add's rows:
    // some wait already, an add is under way and the torrent has no record of its
    // own yet, or a resolved magnet's rows are still to be written. The caller
    // holds m_adds_recording's lock.
    [[nodiscard]] bool waits_for_rows(const std::string& info_hash) const;
    static boost::asio::awaitable<void> run_waiting_changes(std::weak_ptr<Service> weak, std::string info_hash);
    // A pause ends a torrent's web seeds (the engine closes their connections), so
    // whatever goes on after one starts them again.
    void start_web_seeds_again(const swarmkeep::TorrentHandle& torrent);
    [[nodiscard]] ReportError reporter() const;
    InterfaceGuard m_interface_guard;
    std::mutex m_housekeeping_lock;
    std::optional<EventReceiver> m_housekeeping_events;
    // Pushes of edited tracker lists run one after another, so that two quick
    // edits never take the same torrent out of the engine at once.
    std::shared_ptr<swarmkeep::runtime::AsyncSemaphore> m_tracker_gate =
        std::make_shared<swarmkeep::runtime::AsyncSemaphore>(1);
    // Re-adds and removals against rebuilds of the engine.
    std::shared_ptr<EngineWork> m_engine_work = std::make_shared<EngineWork>();

    void load_records(std::vector<core::database::TorrentRow> rows);
    void restore_pending_magnets(const std::vector<std::pair<std::string, bool>>& entries);
    void start_add_task(boost::asio::awaitable<AddAnswer> add);
    static boost::asio::awaitable<AddAnswer> run_add(std::weak_ptr<Service> weak, EnginePtr engine,
                                                     swarmkeep::session::AddSource source, bool from_magnet,
                                                     std::optional<std::string> magnet_text, AddTorrentOptions options,
                                                     swarmkeep::session::AddParams params, std::uint64_t add_order,
                                                     std::string subject,
                                                     std::optional<std::pair<std::string, AddIntent>> intent = {});
    // What add_torrent does with the engine's answer: nothing, wait for it, or
    // hand it to `call` (on a runtime thread, or at once when there is none to wait for).
    struct AddFollowUp {
        enum class Kind : std::uint8_t { forget, wait, call };
        Kind kind = Kind::forget;
        std::function<void(AddAnswer)> call;
    };
    AddAnswer add_torrent(TorrentSource source, AddTorrentOptions options, AddFollowUp follow_up);
    // The engine's part of an add, followed up as asked.
    AddAnswer finish_add(boost::asio::awaitable<AddAnswer> add, AddFollowUp follow_up);

    std::unique_ptr<swarmkeep::runtime::Runtime> m_runtime;
    std::shared_ptr<EngineCell> m_engine;
    core::DatabaseHandle m_database;
    std::shared_ptr<Records> m_records;
    // The engine and its session-wide upload total at the last flush: while the
    // total stays, no torrent's counter moved (see flush_uploaded_bytes).
    struct FlushedUploads {
        std::mutex lock;
        const void* engine = nullptr;
        std::uint64_t total = 0;
        // That flush left no record counting uploads and none to store.
        bool settled = false;
        // Records::upload_folds as that flush left the records.
        std::uint64_t folds = 0;
    };
    std::unique_ptr<FlushedUploads> m_flushed_uploads = std::make_unique<FlushedUploads>();
    std::shared_ptr<Subscribers> m_subscribers;
    // Wakes the torrent watcher when a torrent finishes (every engine is hooked to it).
    std::shared_ptr<WatcherWake> m_watcher_wake;
    std::shared_ptr<PendingMagnets> m_pending;
    std::shared_ptr<ReaddsInFlight> m_readds = std::make_shared<ReaddsInFlight>();
    std::shared_ptr<AddsBeingRecorded> m_adds_recording = std::make_shared<AddsBeingRecorded>();
    std::shared_ptr<AddIntents> m_add_intents = std::make_shared<AddIntents>(m_database);
    std::function<void(const std::string&)> m_hold_add_record;
    std::filesystem::path m_session_dir;
    std::shared_ptr<const OwnFiles> m_own_files;
    std::shared_ptr<QueuePaused> m_queue_paused = std::make_shared<QueuePaused>();
    std::shared_ptr<RunningState> m_running = std::make_shared<RunningState>();
    std::shared_ptr<QueueLooks> m_queue_looks = std::make_shared<QueueLooks>();
    std::shared_ptr<RowCache> m_row_cache = std::make_shared<RowCache>();
    // The transfer rates every row and the session's figure show, fed once a
    // second by the sampling task.
    std::shared_ptr<RateSampler> m_rate_sampler = std::make_shared<RateSampler>();
    std::shared_ptr<const swarmkeep_http::HttpClient> m_http_client;
    // Whether each web seed's server answers, for the peer lists.
    std::shared_ptr<webseed::SeedBoard> m_seed_board;
    // Cancelled when the service goes: ends the watcher and the restore task.
    swarmkeep::runtime::CancellationToken m_tasks;
    std::atomic<bool> m_engine_stopped{false};
    // What the running engine was built from; read and replaced only by a
    // rebuild holding the gate.
    struct EngineRecipe {
        swarmkeep::session::SessionOptions options;
        std::filesystem::path output_folder;
        // The stored settings the options and the folder were made of.
        EngineInputs inputs;
    };
    std::shared_ptr<EngineRecipe> m_recipe;
    std::shared_ptr<swarmkeep::runtime::AsyncSemaphore> m_rebuild_gate;
    struct RebuildPlan;
    static boost::asio::awaitable<void> rebuild_engine(std::weak_ptr<Service> weak, std::shared_ptr<RebuildPlan> plan);
};

// Resumes, within about ten seconds, the listed torrents once the engine holds them.
// With a client, each resumed torrent whose stored .torrent names web seeds gets
// them again: a torrent whose only source is its web seed would otherwise stall
// for good after a restart or an engine rebuild. The seeds mark on the board
// whether their servers answer. With a running state that lists them as
// restoring (RunningState::restore), each is taken off that list once done
// with, and the rest when the task ends.
boost::asio::awaitable<void> restore_running_torrents(
    EnginePtr engine, std::set<std::string> info_hashes, swarmkeep::runtime::CancellationToken token,
    std::shared_ptr<const swarmkeep_http::HttpClient> web_seed_client = nullptr,
    std::shared_ptr<webseed::SeedBoard> seed_board = nullptr, std::shared_ptr<RunningState> running = nullptr);

}  // namespace bittorrent::session

#include "swarmkeep/runtime/runtime.hpp"

template <class T>
T bittorrent::session::Service::block_on(boost::asio::awaitable<T> task) {
    return swarmkeep::runtime::block_on(*m_runtime, std::move(task));
}
