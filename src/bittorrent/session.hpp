// The torrent service: the one facade over the engine session that every front
// end calls (the window controller, the web remote, the compatibility API, the
// plugin host, the command line and the headless run). It exposes service types
// only; the engine behind it, its torrents and the service's own bookkeeping stay
// behind the facade.
//
// Per-torrent operations take the torrent's info hash as 40 hexadecimal digits,
// block the calling thread for one engine operation and report failures as
// event::Error to the subscribers. They may be called from any thread except a
// runtime thread.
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
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bittorrent/file_stream.hpp"
#include "bittorrent/migrate.hpp"
#include "bittorrent/session_events.hpp"
#include "bittorrent/torrent_details.hpp"
#include "bittorrent/torrent_summary.hpp"
#include "bittorrent/trackers.hpp"
#include "core/configuration.hpp"
#include "core/database.hpp"
#include "core/i18n.hpp"
#include "swarmkeep/base/error.hpp"
#include "swarmkeep/runtime/cancellation.hpp"
#include "swarmkeep/session/stats_snapshot.hpp"

namespace core {
class Profile;
}

namespace swarmkeep::runtime {
class Runtime;
}

namespace bittorrent::torrent_create {
struct TorrentCreateOptions;
}

namespace bittorrent::session {

class Service;

// One step in the download queue.
enum class QueueMove : std::uint8_t { Top = 0, Up = 1, Down = 2, Bottom = 3 };

// When a started torrent stops by itself.
enum class StopCondition : std::uint8_t {
    None = 0,
    MetadataReceived = 1,
    FilesChecked = 2,
};

// How to add a torrent; every caller fills the first six fields. Whoever asks,
// no file of the torrent is saved among the client's own files (the profile's
// database, key, session, plugins and logs, the program's folder): such an add
// is refused and reported.
struct AddTorrentOptions {
    std::optional<std::string> save_path;
    std::optional<std::vector<std::uint64_t>> only_files;
    std::optional<std::int32_t> label_id;
    bool start = true;
    bool top_of_queue = false;
    StopCondition stop_condition = StopCondition::None;
    // Refuses the add when one of its files lies on disk already and is not all
    // its data: what is there is kept, never written over (a plugin's add).
    bool refuse_unverified_files = false;
    // A plugin's add: every file must lie, links resolved, inside one of these
    // folders, checked once the files are known and again before each file is
    // first created; otherwise the add is refused and nothing is created.
    std::optional<std::vector<std::filesystem::path>> confined_to;
    // Tags (ids of stored tags) and share limits of the torrent's own, for a
    // front end that gives them with the add (the compatibility API's form):
    // written with the torrent's row in one transaction, so that no crash or
    // reader finds the torrent without them.
    std::vector<std::int32_t> tag_ids;
    std::optional<double> ratio_limit;
    std::optional<std::int64_t> seed_time_limit;  // minutes
};

// What to add: the bytes of a .torrent file, or a magnet link.
struct ParsedTorrentFile;

struct TorrentFile {
    std::vector<std::byte> bytes;
    // The file as a front end read it already (bytes may then be left empty);
    // the add reads bytes itself when this is not given.
    std::shared_ptr<const ParsedTorrentFile> parsed;
};
struct Magnet {
    std::string text;
};
using TorrentSource = std::variant<TorrentFile, Magnet>;

// True for exactly 40 hexadecimal digits: the only way callers name torrents.
[[nodiscard]] bool is_info_hash_text(std::string_view text);

// "magnet:?xt=urn:btih:" + hash + "&dn=" + the name percent-encoded.
[[nodiscard]] std::string magnet_uri(std::string_view info_hash, std::string_view name);
// The decoded first `dn` of a "magnet:?" link when it is not blank.
[[nodiscard]] std::optional<std::string> magnet_display_name(std::string_view text);
// The display name, else the identifier text, else the text itself.
[[nodiscard]] std::string magnet_label(std::string_view text);
// Why an add of this text as a magnet link would be refused at once (the add's
// own reason), or none: it is not one (no "magnet:" in front) or the service
// takes it. So that a front end can say so before the add.
[[nodiscard]] std::optional<std::string> magnet_refusal(std::string_view text);
// The link as the engine gets it: a bare v1 topic first when the link lacks one
// for its identifier.
[[nodiscard]] std::string normalize_magnet(std::string_view link, std::string_view identifier);

// What an add ended in once its torrent was stored or refused.
struct StoredAdd {
    enum class Outcome : std::uint8_t {
        // New: the engine has written it to its session folder and the service its
        // rows (a magnet link waiting for metadata: its row and the stored list of
        // waiting magnets), so a restart finds it.
        stored,
        // The service held it already.
        already_present,
        // Not added, or not stored whole: `error` says why.
        refused,
    };
    Outcome outcome = Outcome::stored;
    std::string info_hash;  // stored, already_present: the torrent as the service names it
    std::string error;      // refused: the reason with its causes
    // refused: the service has shown the reason to the user itself (its error
    // event), so the caller need not say it again.
    bool reported = false;
};

// --- For the add and create dialogs.

// One answer of a magnet metadata fetch: the dialog's text, and the torrent's
// metainfo as .torrent bytes, none when the fetch failed.
struct MagnetMetadataResult {
    std::string text;
    std::optional<std::vector<std::byte>> torrent_bytes;
};
// The dialog's result list, shared with the fetch tasks it started.
struct MagnetMetadataResults {
    std::mutex lock;
    std::vector<MagnetMetadataResult> list;
};

// What creating a .torrent file ends in: its bytes, or the error text with its causes.
using CreateTorrentOutcome = std::expected<std::vector<std::byte>, std::string>;

// --- end of the dialog types

// --- For the import from another client.

// How far an import got: a stage with its done and total counts.
struct ImportProgress {
    enum class Stage : std::uint8_t { Scanning = 0, Purging = 1, Adding = 2, Undoing = 3, Finished = 4 };
    Stage stage = Stage::Scanning;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};
// Called on the import thread at each step; the window posts it to its own loop.
using ImportProgressSink = std::function<void(const ImportProgress&)>;

struct ImportOutcome {
    enum class Status : std::uint8_t { Finished, Cancelled, Failed };
    Status status = Status::Finished;
    // Torrents the engine took (0 after an undo).
    std::uint64_t added = 0;
    // Already in the list before the import.
    std::uint64_t skipped = 0;
    // Entries that could not be read or were refused: one problem each.
    std::uint64_t failed = 0;
    // Torrents the undo of a cancelled import removed again.
    std::uint64_t undone = 0;
    std::uint64_t settings_copied = 0;
    // For Failed: the reader's error with its causes.
    std::string error;
    // Per torrent (or setting) that did not come over: what and why.
    std::vector<migrate::Problem> problems;
    // The predecessor's settings that are never taken over (see wren_import).
    std::vector<std::string> settings_held_back;
};

// The import's progress as the progress window shows it: the text, and the
// detail (done " / " total; empty when the total is 0).
struct ImportProgressText {
    std::string text;
    std::string detail;
};
[[nodiscard]] ImportProgressText import_progress_text(const ImportProgress& progress, migrate::MigrationSource source,
                                                      const i18n::Translations& translations);
// The one line the user reads at the end of an import.
[[nodiscard]] std::string import_outcome_text(const ImportOutcome& outcome, const i18n::Translations& translations);

// --- end of the import types

// The engine's session-wide figures, for status bars and statistics views.
struct EngineStats {
    swarmkeep::session::SessionStatsSnapshot totals;
    // The session's transfer rates: the sum of the torrents' rates, from the same
    // samples as the torrent rows (the engine's own speeds in totals are not shown).
    TransferRates rates;
    // None when no DHT node runs.
    std::optional<std::size_t> dht_nodes;
    // The port incoming peers connect to; none when the engine does not listen.
    std::optional<std::uint16_t> listen_port;
};

class Session {
public:
    // Builds the runtime, starts the engine session on the profile's folder and
    // restores the service's records, pending magnets and running torrents. Called
    // once, from the main thread.
    static swarmkeep::base::Result<std::shared_ptr<Session>> start(const core::Profile& profile,
                                                                   core::DatabaseHandle database,
                                                                   const core::Configuration& config);
    // For the service itself, which wraps its own object.
    explicit Session(std::shared_ptr<Service> service) noexcept;
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Events: every subscriber receives every event from now on; with a bound,
    // at most that many wait unread (the oldest go first).
    [[nodiscard]] EventReceiver subscribe(std::size_t bound = 0);

    // Shut-down: stores the running torrents, writes the upload totals and stops
    // the engine, blocking until it has stopped. Called once, by the run loop.
    void save_running_state();

    // Adding. False only when a .torrent file cannot be read.
    bool add_torrent(TorrentSource source, AddTorrentOptions options);
    // The same add for callers that acknowledge it: `stored` gets the outcome once
    // the torrent is stored or refused, exactly once, before this returns when no
    // engine work is needed, else on a runtime thread (so it must not block). The
    // checks and database writes that need no engine run on the calling thread:
    // not from a runtime thread.
    void add_torrent_stored(TorrentSource source, AddTorrentOptions options, std::function<void(StoredAdd)> stored);
    // Creates the .torrent on the blocking pool and writes it to output (only
    // after the creator succeeded, replacing the file whole). Returns at once;
    // done is called exactly once, on a runtime worker thread, with the outcome.
    // The request's progress, when it has one, counts the hashing, and its stop
    // request ends it with "creation cancelled" and nothing written.
    void create_torrent_file(const torrent_create::TorrentCreateOptions& request, std::filesystem::path output,
                             std::function<void(CreateTorrentOutcome)> done);
    // Resolves a magnet link's metadata without adding the torrent, and appends
    // one result to results when done. Returns at once; cancelling the returned
    // token aborts the fetch (no result is appended then).
    swarmkeep::runtime::CancellationToken fetch_magnet_metadata(const std::string& text,
                                                                std::shared_ptr<MagnetMetadataResults> results);
    // Imports the torrents of another client from the location picked in the
    // import dialog (or its default one): optionally removes every torrent first
    // (files kept), adds each torrent the list lacks with its save folder and
    // label, and, for the predecessor client, optionally copies its settings.
    // Setting cancel stops the adding and takes back what this run added.
    // Blocking; runs on the import thread.
    ImportOutcome import_from_client(migrate::MigrationSource source, const std::filesystem::path& location, bool purge,
                                     bool copy_settings, const std::shared_ptr<std::atomic<bool>>& cancel,
                                     const ImportProgressSink& progress);
    // Starts resolving a pending magnet link again.
    void start_pending_magnet(const std::string& info_hash);

    // Snapshots: they only read.
    [[nodiscard]] std::map<std::int32_t, std::string> labels() const;
    [[nodiscard]] std::optional<std::int32_t> label_id_by_name(std::string_view name) const;
    // Every torrent and pending magnet, in queue order.
    [[nodiscard]] std::vector<TorrentSummary> torrents(const std::map<std::int32_t, std::string>& labels) const;
    // The same rows, shared: an unchanged row is the same object, with the same
    // revision, as in the last listing; no row is copied.
    [[nodiscard]] TorrentList shared_torrents(const std::map<std::int32_t, std::string>& labels) const;
    [[nodiscard]] std::optional<TorrentSummary> torrent(std::string_view info_hash) const;
    [[nodiscard]] bool contains(std::string_view info_hash) const;
    [[nodiscard]] EngineStats engine_stats() const;

    // Commands.
    void pause(const std::string& info_hash);
    void resume(const std::string& info_hash);
    // Each as resume does, the engine's part of all of them in one step (which
    // stores the session's index once, not once per torrent); one that runs
    // already is left as it is, unreported.
    void resume(const std::vector<std::string>& info_hashes);
    // Each as pause does, likewise in one step; one paused already (by hand or by
    // the queue) is left as it is, unreported.
    void pause(const std::vector<std::string>& info_hashes);
    void reannounce(const std::string& info_hash);
    // Takes the torrent out, deletes its piece bitfield and adds it back, so that
    // every byte on disk is checked again. Returns at once.
    void recheck(const std::string& info_hash);
    void remove_torrents(const std::vector<std::string>& info_hashes, bool delete_files);
    void remove_torrent(const std::string& info_hash, bool delete_files);

    // Queue.
    void queue_move(const std::string& info_hash, QueueMove move);
    // A selection moved by one step as one change, stored together: after a kill
    // all of it has moved or none. The selection keeps its order and a block of
    // neighbours moves as one (at the head, "up" leaves a block where it is).
    void queue_move(const std::vector<std::string>& info_hashes, QueueMove move);
    void enforce_queue_limits(const std::vector<TorrentSummary>& summaries, std::int64_t active_limit,
                              std::int64_t active_downloads, std::int64_t active_seeds);
    // The same over the shared rows: nothing while the rows' hashes, places and
    // statuses, the limits and the torrents they hold back stay as at the last call.
    void enforce_queue_limits(const TorrentList& rows, std::int64_t active_limit, std::int64_t active_downloads,
                              std::int64_t active_seeds);
    // The same without a list at hand: reads only what the limits need, and
    // nothing while none of it changed since the last call.
    void enforce_queue_limits(std::int64_t active_limit, std::int64_t active_downloads, std::int64_t active_seeds);
    // The same as a task of the service, for a loop that must never wait for the
    // engine (the headless one, which also waits for a stop): returns at once,
    // and does nothing while the pass it started last still runs.
    void start_queue_pass(std::int64_t active_limit, std::int64_t active_downloads, std::int64_t active_seeds);

    // Rebuilds the engine from the current settings, keeping every torrent and its
    // running state. Returns at once; rebuilds run one after another, and a
    // rebuild whose new engine fails to start brings the previous settings' engine back.
    void apply_settings(const std::filesystem::path& profile_folder, const core::Configuration& config);

    // Trackers: the stored list when it has a row, else the engine's, else (while
    // the engine has no torrent yet) its magnet link's, else empty.
    [[nodiscard]] TrackerList trackers(std::string_view info_hash) const;
    // The engine's list (else the magnet link's) alone, for a caller that read
    // the stored lists already.
    [[nodiscard]] TrackerList live_trackers(std::string_view info_hash) const;
    // Empty when neither the engine, the stored lists nor a magnet link know
    // trackers of the torrent.
    [[nodiscard]] std::vector<TrackerRow> tracker_rows(std::string_view info_hash, const i18n::Translations& tr) const;
    // False when the URL is no tracker URL.
    bool add_tracker(std::string_view info_hash, std::string_view url, std::size_t tier);
    // Each tracker URL into a new tier of its own after the others, as one change
    // (stored whole and pushed once); false when none of them is a tracker URL.
    bool add_trackers(std::string_view info_hash, const std::vector<std::string>& urls);
    // True when at least one entry was replaced.
    bool edit_tracker(std::string_view info_hash, std::string_view old_url, std::string_view new_url);
    void remove_tracker(std::string_view info_hash, std::string_view url);
    // Every entry equal to one of them, as one change.
    void remove_trackers(std::string_view info_hash, const std::vector<std::string>& urls);
    // Starts re-adding the torrent with the stored list; returns at once.
    void update_trackers(std::string_view info_hash);

    // Blocks until the engine took the new selection.
    void set_file_priority(std::string_view info_hash, std::size_t file_index, std::int64_t priority);
    // The same for several files (file index, priority): stored at once and
    // handed to the engine once, so that a folder of many files is one change.
    void set_file_priorities(std::string_view info_hash, std::vector<std::pair<std::size_t, std::int64_t>> priorities);
    // Each stores one value of the torrent's row. A write the database refuses is
    // the answer's error (and logged), and the lists keep showing what is stored.
    swarmkeep::base::Status set_ratio_limit(std::string_view info_hash, std::optional<double> ratio);
    swarmkeep::base::Status set_seed_time_limit(std::string_view info_hash, std::optional<std::int64_t> minutes);
    swarmkeep::base::Status set_label(std::string_view info_hash, std::optional<std::int32_t> label_id);
    // Blank clears the display name.
    swarmkeep::base::Status set_display_name(std::string_view info_hash, std::string_view text);

    // Moving: start their task and return at once.
    void move_storage(std::string_view info_hash, const std::string& target);
    // Why move_storage to target would move nothing (target is no folder, or a
    // file there is taken), checked now on the caller's thread; none when it may
    // go ahead. The move itself still checks again.
    [[nodiscard]] std::optional<std::string> move_refusal(std::string_view info_hash, const std::string& target) const;
    void set_location(std::string_view info_hash, std::string_view folder);
    [[nodiscard]] std::optional<std::filesystem::path> own_folder(std::string_view info_hash) const;
    // Blocks until the rename and the re-add are over.
    [[nodiscard]] std::expected<std::filesystem::path, std::string> rename_folder(std::string_view info_hash,
                                                                                  std::string_view new_name);

    // Details; empty or none when the torrent or its data is not there.
    [[nodiscard]] std::vector<FileSummary> files(std::string_view info_hash) const;
    // The same with "ui.show_padding_files" given: a list of many torrents reads it once.
    [[nodiscard]] std::vector<FileSummary> files(std::string_view info_hash, bool show_padding) const;
    [[nodiscard]] std::optional<std::filesystem::path> file_path(std::string_view info_hash, std::size_t index) const;
    [[nodiscard]] std::vector<PeerSummary> peers(std::string_view info_hash) const;
    [[nodiscard]] PieceMap piece_map(std::string_view info_hash, std::uint64_t cells) const;
    [[nodiscard]] std::optional<StreamedFile> open_file_stream(
        std::string_view info_hash, std::size_t file_index,
        std::optional<std::pair<std::uint64_t, std::uint64_t>> range) const;

    // Strict mode's watchdog over the bound interface: false while it is missing;
    // the first miss pauses everything and reports it. Blocks while pausing.
    bool check_bound_interface(const core::Configuration& config);

    // Starts the "fw-manager" thread; it ends once the service is gone.
    bool start_housekeeping(const core::Configuration& config,
                            std::chrono::milliseconds interval = std::chrono::seconds(2));

    // The runtime the service runs on (for signal handlers and the like).
    [[nodiscard]] swarmkeep::runtime::Runtime& runtime() const noexcept;

    // The service's own object: complete only inside the service, opaque elsewhere.
    [[nodiscard]] const std::shared_ptr<Service>& service() const noexcept { return m_service; }

private:
    std::shared_ptr<Service> m_service;
};

// The queue limits as the settings give them (a missing or unreadable limit
// counts as 0), applied to the snapshot in queue order. The headless loop and
// the window's refresh both call this once per round, so both runs keep the
// same limits.
void enforce_configured_queue_limits(Session& service, const std::vector<TorrentSummary>& summaries,
                                     const core::Configuration& config);
// The same over the shared rows (the window's), skipped while nothing the limits read changed.
void enforce_configured_queue_limits(Session& service, const TorrentList& rows, const core::Configuration& config);
// The same for a caller without a list of its own (the headless loop).
void enforce_configured_queue_limits(Session& service, const core::Configuration& config);

}  // namespace bittorrent::session
