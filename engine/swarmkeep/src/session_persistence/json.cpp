// The session folder store.
#include "session_persistence/json.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <system_error>

#include <fmt/core.h>
#include <boost/asio/this_coro.hpp>

#include "bitv/disk_backed.hpp"
#include "session_persistence/json_database.hpp"
#include "session_persistence/operation_record.hpp"
#include "storage/filesystem/file_handle.hpp"
#include "storage/filesystem/fs.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/base/quote.hpp"

namespace swarmkeep::session_persistence {

namespace {

namespace fs = swarmkeep::storage::filesystem;
using swarmkeep_bencode::ByteBuffer;
using swarmkeep_bencode::Id20;

constexpr std::string_view k_target = "swarmkeep::session_persistence::json";
constexpr std::string_view k_database_name = "session.json";
// Present while a session uses the folder's bitfields, removed once a stop has
// written all of them: found at start, it tells that the last run ended without
// that, and the bitfields may lag behind the data on disk.
constexpr std::string_view k_running_mark = "session.active";

std::filesystem::path with_tmp(const std::filesystem::path& p) { return std::filesystem::path(p.native() + ".tmp"); }

// Runs blocking file work off the network threads; a job that throws is reported as
// "background task failed". Callers pass named jobs: g++ 12 destroys a closure that
// is a temporary of a co_await expression twice.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> file_work(const spawn_utils::BlockingRunner& runner, F job) {
    try {
        co_return co_await runner.spawn_blocking(std::move(job));
    } catch (...) {
    }
    co_return base::fail("background task failed");
}

base::Result<fs::FileHandle> open_file(const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) {
        return base::fail(base::Error::last_system());
    }
    return fs::FileHandle(fd);
}

base::Result<ByteBuffer> read_whole(const fs::FileHandle& file) {
    ByteBuffer out;
    std::byte buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.fd(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return base::fail(base::Error::last_system());
        }
        if (n == 0) {
            return out;
        }
        out.insert(out.end(), buffer, buffer + n);
    }
}

base::Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return base::fail(base::Error::last_system());
    }
    return {};
}

base::Status remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) {
        return base::fail(base::Error::last_system());
    }
    return {};
}

base::Status remove_if_present(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return base::fail(base::Error::last_system());
    }
    return {};
}

// Writes a file through a synced temporary file and a rename, the folder synced
// after, so that a crash leaves the whole old file or the whole new one. With
// keep_time, a file written again keeps the modification time of the one it
// replaces. The error is opening or writing around the cause.
base::Status write_durably(const std::filesystem::path& path, std::span<const std::byte> bytes, bool keep_time,
                           std::string_view opening, std::string_view writing) {
    const std::filesystem::path tmp = with_tmp(path);
    auto file = open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC);
    if (!file) {
        return base::fail(std::move(file.error()).context(std::string(opening)));
    }
    base::Status ok = fs::write_all_at(*file, 0, bytes);
    if (struct stat before{}; ok && keep_time && ::stat(path.c_str(), &before) == 0) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
        (void)::futimens(file->fd(), times);
    }
    if (ok) {
        ok = fs::sync_all(*file);
    }
    if (ok) {
        ok = rename_file(tmp, path);
    }
    if (ok) {
        ok = fs::sync_directory(path.parent_path());
    }
    if (!ok) {
        return base::fail(std::move(ok.error()).context(std::string(writing)));
    }
    return {};
}

// What the stores of this process have under way in each folder. A store opened
// on a folder that another store of the process still has open (an engine
// rebuilt with new settings) must not take that one's temporary files for a
// crash's leftovers, nor its operations for interrupted ones.
struct FolderUse {
    std::mutex lock;
    std::map<std::filesystem::path, std::size_t> open;  // stores per folder
    std::set<std::filesystem::path> operations;         // operation files begun and not ended
};

FolderUse& folder_use() {
    // Never destroyed: a store may go after the statics do, at the end of a run.
    static auto* use = new FolderUse;
    return *use;
}

constexpr std::string_view k_operation_suffix = ".operation";

// Writes a .torrent file through a synced temporary file and a rename, so that a
// crash never leaves a cut-off copy in place of a good one. The error is "error
// opening torrent bytes file" or "error writing torrent bytes" around the cause.
base::Status write_metainfo_file(const std::filesystem::path& path, const ByteBuffer& bytes) {
    // Written again (a re-add), the file keeps the time it was first stored at:
    // that time is the torrent's add time (see stored_since).
    return write_durably(path, bytes, true, "error opening torrent bytes file", "error writing torrent bytes");
}

struct Read {
    ByteBuffer bytes;
    std::optional<base::Error> open_error;
    std::optional<base::Error> read_error;
};

Read read_metainfo_file(const std::filesystem::path& path) {
    Read r;
    auto file = open_file(path, O_RDONLY);
    if (!file) {
        r.open_error = std::move(file.error());
        return r;
    }
    auto bytes = read_whole(*file);
    if (!bytes) {
        r.read_error = std::move(bytes.error());
        return r;
    }
    r.bytes = std::move(*bytes);
    return r;
}

// The .torrent bytes only when they are to be written: the records kept in memory
// never need them, and holding them would keep the torrent's metadata alive.
SerializedTorrent record_of(const TorrentRecordSource& torrent, bool with_bytes) {
    SerializedTorrent record;
    record.info_hash = torrent.info_hash();
    record.trackers = SharedTrackers(torrent.trackers());
    record.output_folder = torrent.output_folder();
    record.only_files = torrent.only_files();
    record.is_paused = torrent.is_paused();
    record.is_private = torrent.is_private();
    if (with_bytes) {
        record.torrent_bytes = torrent.torrent_bytes();
    }
    return record;
}

base::Status refused_when_closed(const SessionPersistenceStore& store) {
    if (store.closed()) {
        return base::fail("the session has stopped");
    }
    return {};
}

}  // namespace

JsonSessionPersistenceStore::JsonSessionPersistenceStore(std::filesystem::path folder,
                                                         spawn_utils::BlockingRunner runner,
                                                         SerializedSessionDatabase database, bool unclean,
                                                         FoundOperations found)
    : m_folder(std::move(folder)),
      m_db_path(m_folder / k_database_name),
      m_runner(std::move(runner)),
      m_database(std::move(database)),
      m_next_id(m_database.torrents.empty() ? 0 : m_database.torrents.rbegin()->first + 1),
      m_unclean(unclean),
      m_interrupted(std::move(found.interrupted)),
      m_busy_elsewhere(std::move(found.busy_elsewhere)) {
    m_unclean_mark = unclean;
    // The first write serialises every record.
    for (const auto& entry : m_database.torrents) {
        m_changed.insert(m_changed.end(), entry.first);
    }
    // An interrupted operation's id stays taken until it is finished.
    for (const auto& op : m_interrupted) {
        if (op.id >= m_next_id.load()) {
            m_next_id = op.id + 1;
        }
    }
}

JsonSessionPersistenceStore::~JsonSessionPersistenceStore() {
    auto& use = folder_use();
    const std::lock_guard lock(use.lock);
    if (const auto it = use.open.find(m_folder); it != use.open.end() && --it->second == 0) {
        use.open.erase(it);
    }
    // What it began and did not end is nobody's now: the next store finishes it.
    for (const auto& path : m_running) {
        use.operations.erase(path);
    }
}

namespace {

// Looks through the folder as a store opens it: removes the temporary files of
// writes a crash cut short (unless another store of this process has the folder
// open) and reads the records of the operations under way. Blocking. The store
// about to open is counted among the folder's stores here.
FoundOperations look_through(const std::filesystem::path& folder) {
    auto& use = folder_use();
    bool shared = false;
    std::set<std::filesystem::path> live;
    {
        const std::lock_guard lock(use.lock);
        shared = use.open[folder]++ > 0;
        live = use.operations;
    }
    FoundOperations found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path& path = it->path();
        const std::string name = path.filename().string();
        if (name.ends_with(".tmp")) {
            if (!shared) {
                if (auto removed = remove_if_present(path); removed) {
                    log::info(k_target, "removed {}, left by a write that did not finish",
                              base::debug_quoted_path(path));
                } else {
                    log::warn(k_target, "error removing {}: {}", base::debug_quoted_path(path),
                              removed.error().chain());
                }
            }
            continue;
        }
        if (!name.ends_with(k_operation_suffix)) {
            continue;
        }
        const Read read = read_metainfo_file(path);
        base::Result<OperationRecord> record =
            read.open_error   ? base::Result<OperationRecord>(std::unexpect, *read.open_error)
            : read.read_error ? base::Result<OperationRecord>(std::unexpect, *read.read_error)
                              : parse_operation(swarmkeep_bencode::as_text(read.bytes));
        if (!record) {
            // Left where it is: the user may still mend it, and nothing is undone on a guess.
            log::error(k_target, "cannot read the record of an unfinished operation {}: {}",
                       base::debug_quoted_path(path), record.error().chain());
            continue;
        }
        if (live.contains(path)) {
            found.busy_elsewhere.insert(record->id);
        } else {
            found.interrupted.push_back(std::move(*record));
        }
    }
    if (ec) {
        log::warn(k_target, "error listing {}: {}", base::debug_quoted_path(folder), ec.message());
    }
    std::ranges::sort(found.interrupted, {}, &OperationRecord::id);
    return found;
}

}  // namespace

boost::asio::awaitable<base::Result<std::shared_ptr<JsonSessionPersistenceStore>>> JsonSessionPersistenceStore::open(
    std::filesystem::path folder, spawn_utils::BlockingRunner runner,
    std::function<bool(std::string_view text)> on_unreadable) {
    const auto make_folder = [&folder]() -> base::Status {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            return base::fail(base::Error::system(ec));
        }
        return {};
    };
    base::Status created = co_await file_work(runner, make_folder);
    if (!created) {
        co_return base::fail(
            std::move(created.error())
                .context("couldn't create directory " + base::debug_quoted_path(folder) + " for session storage"));
    }

    const std::filesystem::path db_path = folder / k_database_name;
    struct Loaded {
        bool missing = false;
        ByteBuffer bytes;
        bool unclean = false;
    };
    const auto load = [&db_path, &folder]() -> base::Result<Loaded> {
        const bool unclean = ::access((folder / k_running_mark).c_str(), F_OK) == 0;
        auto file = open_file(db_path, O_RDONLY);
        if (!file) {
            if (file.error().code() == ENOENT) {
                return Loaded{true, {}, unclean};
            }
            return base::fail(
                std::move(file.error()).context("error opening session file " + base::debug_quoted_path(db_path)));
        }
        auto bytes = read_whole(*file);
        if (!bytes) {
            return std::unexpected(std::move(bytes.error()));
        }
        return Loaded{false, std::move(*bytes), unclean};
    };
    base::Result<Loaded> loaded = co_await file_work(runner, load);
    if (!loaded) {
        co_return std::unexpected(std::move(loaded.error()));
    }

    SerializedSessionDatabase database;
    if (!loaded->missing) {
        auto parsed = parse_database(swarmkeep_bencode::as_text(loaded->bytes));
        if (parsed) {
            database = std::move(*parsed);
        } else {
            // The application may keep what it knows of the torrents and start
            // afresh: only it can tell a cut-off file from one it cannot use.
            const std::string_view text = swarmkeep_bencode::as_text(loaded->bytes);
            base::Result<bool> moved = false;
            if (on_unreadable) {
                const auto ask = [&on_unreadable, text]() -> base::Result<bool> { return on_unreadable(text); };
                moved = co_await file_work(runner, ask);
            }
            if (!moved || !*moved) {
                co_return base::fail(std::move(parsed.error()).context("error deserializing session database"));
            }
        }
    }
    const auto look = [&folder] { return look_through(folder); };
    std::optional<FoundOperations> found;
    try {
        found = co_await runner.spawn_blocking(look);
    } catch (...) {
    }
    if (!found) {
        co_return base::fail("background task failed");
    }
    if (loaded->unclean) {
        log::info(k_target,
                  "the last run did not end cleanly: stored bitfields may miss verified pieces, which are checked "
                  "again folder={}",
                  base::debug_quoted_path(folder));
    }
    co_return std::shared_ptr<JsonSessionPersistenceStore>(new JsonSessionPersistenceStore(
        std::move(folder), std::move(runner), std::move(database), loaded->unclean, std::move(*found)));
}

std::string JsonSessionPersistenceStore::description() const {
    return "JSON database: " + base::debug_quoted_path(m_folder);
}

base::Result<ByteBuffer> JsonSessionPersistenceStore::read_torrent_file(const Id20& info_hash) const {
    Read read = read_metainfo_file(torrent_file(info_hash));
    if (read.open_error || read.read_error) {
        return base::fail(base::Error("error reading the stored torrent file",
                                      std::move(read.open_error ? *read.open_error : *read.read_error)));
    }
    return std::move(read.bytes);
}

std::filesystem::path JsonSessionPersistenceStore::torrent_file(const Id20& hash) const {
    return m_folder / (hash.to_hex() + ".torrent");
}

std::string JsonSessionPersistenceStore::bitv_name(const Id20& hash) {
    // Exactly as long as it is: every torrent's bitfield keeps its name.
    constexpr std::string_view k_suffix = ".bitv";
    const std::string hex = hash.to_hex();
    std::string name;
    name.reserve(hex.size() + k_suffix.size());
    name.append(hex).append(k_suffix);
    return name;
}

std::filesystem::path JsonSessionPersistenceStore::bitv_file(const Id20& hash) const {
    return m_folder / bitv_name(hash);
}

std::shared_ptr<const bitv::BitvFolder> JsonSessionPersistenceStore::bitv_folder(
    const boost::asio::any_io_executor& executor) {
    const std::lock_guard guard(m_bitv_folder_lock);
    // A context that shut down may have left its place to a new one that compares
    // equal: its record would start no flusher there.
    if (!m_bitv_folder || m_bitv_folder->executor() != executor || m_bitv_folder->context_gone()) {
        m_bitv_folder = std::make_shared<const bitv::BitvFolder>(m_folder, m_runner, executor, m_pending_writes);
    }
    return m_bitv_folder;
}

boost::asio::awaitable<void> JsonSessionPersistenceStore::mark_running() {
    {
        const std::lock_guard guard(m_mark_lock);
        if (m_marked) {
            co_return;
        }
    }
    const std::filesystem::path mark = m_folder / k_running_mark;
    const auto write = [this, &mark]() -> base::Status {
        const std::lock_guard guard(m_mark_lock);
        if (m_marked) {
            return {};
        }
        auto file = open_file(mark, O_WRONLY | O_CREAT);
        if (!file) {
            return std::unexpected(std::move(file.error()));
        }
        // Made durable: a crash of the machine must find it as well.
        if (auto ok = fs::sync_directory(m_folder); !ok) {
            return ok;
        }
        m_marked = true;
        return {};
    };
    if (base::Status written = co_await file_work(m_runner, write); !written) {
        // Only the check after an unclean end is lost with it.
        log::warn(k_target, "error writing {}: {}", base::debug_quoted_path(mark), written.error().chain());
    }
}

boost::asio::awaitable<bool> JsonSessionPersistenceStore::settle(std::chrono::milliseconds bound) {
    auto self = shared_from_this();
    if (!co_await m_pending_writes->drained(bound)) {
        log::warn(k_target, "{} bitfield write(s) still pending, the running mark stays folder={}",
                  m_pending_writes->count(), base::debug_quoted_path(m_folder));
        co_return false;
    }
    const std::filesystem::path mark = m_folder / k_running_mark;
    const auto remove = [this, &mark]() -> base::Status {
        const std::lock_guard guard(m_mark_lock);
        // The mark an unclean run left goes too: a run that opened no bitfield (no
        // torrent, or none started) wrote none of its own, and would otherwise
        // report every later start as unclean.
        if (!m_marked && !m_unclean_mark) {
            return {};
        }
        if (auto removed = remove_file(mark); !removed && removed.error().code() != ENOENT) {
            return removed;
        }
        m_marked = false;
        m_unclean_mark = false;
        return {};
    };
    if (base::Status removed = co_await file_work(m_runner, remove); !removed) {
        log::warn(k_target, "error removing {}: {}", base::debug_quoted_path(mark), removed.error().chain());
        co_return false;
    }
    co_return true;
}

bool JsonSessionPersistenceStore::recheck_unmarked(const TorrentIdOrHash& id) {
    if (!m_unclean) {
        return false;
    }
    auto hash = info_hash_of(id);
    if (!hash) {
        return false;
    }
    const std::lock_guard guard(m_mark_lock);
    return m_rechecked.insert(*hash).second;
}

base::Result<Id20> JsonSessionPersistenceStore::info_hash_of(const TorrentIdOrHash& id) const {
    if (const Id20* hash = id.info_hash()) {
        return *hash;
    }
    std::shared_lock lock(m_records_lock);
    const auto it = m_database.torrents.find(*id.id());
    if (it == m_database.torrents.end()) {
        return base::fail("not found");
    }
    return it->second.info_hash;
}

// ---- the database file

std::uint64_t JsonSessionPersistenceStore::next_save_ticket() {
    const std::lock_guard lock(m_save_lock);
    return ++m_save_requested;
}

base::Status JsonSessionPersistenceStore::save_now(std::uint64_t ticket) {
    std::unique_lock lock(m_save_lock);
    // The ticket's change is in the records already: any write that starts from now
    // on holds it.
    for (;;) {
        if (m_save_covered >= ticket) {
            return m_last_save;
        }
        if (!m_saving) {
            break;
        }
        m_save_done.wait(lock);
    }
    m_saving = true;
    const std::uint64_t covers = m_save_requested;
    lock.unlock();
    base::Status written = write_index();
    lock.lock();
    m_saving = false;
    m_save_covered = covers;
    m_last_save = written;
    m_save_done.notify_all();
    return written;
}

base::Status JsonSessionPersistenceStore::write_index() {
    {
        std::unique_lock lock(m_records_lock);
        for (const TorrentId id : m_changed) {
            if (const auto it = m_database.torrents.find(id); it != m_database.torrents.end()) {
                m_texts.insert_or_assign(id, serialize_torrent(id, it->second));
            } else {
                m_texts.erase(id);
            }
        }
        m_changed.clear();
    }
    const std::string json = join_database(m_texts);
    const std::filesystem::path tmp = with_tmp(m_db_path);
    auto file = open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC);
    if (!file) {
        return base::fail(std::move(file.error()).context("error opening " + base::debug_quoted_path(tmp)));
    }
    log::trace(k_target, "opened temp file tmp_filename={}", base::debug_quoted_path(tmp));
    log::trace(k_target, "serialized DB as JSON tmp_filename={}", base::debug_quoted_path(tmp));
    if (auto ok = fs::write_all_at(*file, 0, swarmkeep_bencode::as_bytes(json)); !ok) {
        return base::fail(std::move(ok.error()).context("error writing " + base::debug_quoted_path(tmp)));
    }
    log::trace(k_target, "wrote to temp file tmp_filename={}", base::debug_quoted_path(tmp));
    if (auto ok = fs::sync_all(*file); !ok) {
        return base::fail(std::move(ok.error()).context("error flushing " + base::debug_quoted_path(tmp)));
    }
    if (auto ok = rename_file(tmp, m_db_path); !ok) {
        return base::fail(std::move(ok.error()).context("error renaming persistence file"));
    }
    // The rename itself must survive a power cut before the save counts as done.
    if (auto ok = fs::sync_directory(m_folder); !ok) {
        return base::fail(std::move(ok.error()).context("error flushing " + base::debug_quoted_path(m_folder)));
    }
    log::trace(k_target, "wrote persistence filename={}", base::debug_quoted_path(m_db_path));
    return {};
}

boost::asio::awaitable<base::Status> JsonSessionPersistenceStore::save() {
    auto self = shared_from_this();
    // Taken before the trip to the blocking pool: saves asked for together are then
    // covered by one write, however few threads the pool has.
    const std::uint64_t ticket = next_save_ticket();
    const auto job = [self, ticket] { return self->save_now(ticket); };
    co_return co_await file_work(m_runner, job);
}

// ---- records

boost::asio::awaitable<base::Result<TorrentId>> JsonSessionPersistenceStore::allocate_id() {
    co_return m_next_id.fetch_add(1);
}

boost::asio::awaitable<base::Status> JsonSessionPersistenceStore::write_record(TorrentId id,
                                                                               const TorrentRecordSource& torrent,
                                                                               bool write_metainfo) {
    auto self = shared_from_this();
    if (auto refused = refused_when_closed(*this); !refused) {
        co_return refused;
    }
    if (dynamic_cast<const fs::FilesystemStorageFactory*>(&torrent.storage_factory()) == nullptr) {
        co_return base::fail("storages other than FilesystemStorageFactory are not supported");
    }
    SerializedTorrent record = record_of(torrent, write_metainfo);

    if (write_metainfo) {
        const std::filesystem::path path = torrent_file(record.info_hash);
        if (record.has_torrent_bytes()) {
            const TorrentBytes bytes = record.torrent_bytes;
            const auto job = [&path, bytes] { return write_metainfo_file(path, *bytes); };
            base::Status written = co_await file_work(m_runner, job);
            if (!written) {
                if (record.is_private) {
                    // Without its .torrent file a private torrent could come back only
                    // as a magnet link, which it must not: refuse to store it at all.
                    co_return base::fail(std::move(written.error())
                                             .context("cannot store private torrent " + record.info_hash.to_hex()));
                }
                const base::Error& e = written.error();
                log::warn(k_target, "{} error={} file={}", e.message(),
                          e.cause() != nullptr ? e.cause()->chain() : e.chain(), base::debug_quoted_path(path));
            }
        } else if (record.is_private) {
            co_return base::fail("cannot store private torrent " + record.info_hash.to_hex() + " without its metainfo");
        }
        record.torrent_bytes = nullptr;
    }
    std::optional<SerializedTorrent> previous;
    {
        std::unique_lock lock(m_records_lock);
        if (const auto it = m_database.torrents.find(id); it != m_database.torrents.end()) {
            previous = it->second;
        }
        m_database.torrents.insert_or_assign(id, std::move(record));
        m_changed.insert(id);
    }
    base::Status saved = co_await save();
    if (!saved && write_metainfo) {
        // A failed put makes the session drop the torrent again: its record must not
        // come back with the next successful save.
        std::unique_lock lock(m_records_lock);
        if (previous) {
            m_database.torrents.insert_or_assign(id, std::move(*previous));
        } else {
            m_database.torrents.erase(id);
        }
        m_changed.insert(id);
    }
    co_return saved;
}

boost::asio::awaitable<base::Status> JsonSessionPersistenceStore::put_torrent(TorrentId id,
                                                                              const TorrentRecordSource& torrent) {
    co_return co_await write_record(id, torrent, true);
}

boost::asio::awaitable<base::Status> JsonSessionPersistenceStore::update_record(TorrentId id,
                                                                                const TorrentRecordSource& torrent) {
    co_return co_await write_record(id, torrent, false);
}

boost::asio::awaitable<base::Status> JsonSessionPersistenceStore::update_records(
    const std::vector<std::pair<TorrentId, const TorrentRecordSource*>>& torrents) {
    auto self = shared_from_this();
    if (auto refused = refused_when_closed(*this); !refused) {
        co_return refused;
    }
    for (const auto& [id, torrent] : torrents) {
        if (dynamic_cast<const fs::FilesystemStorageFactory*>(&torrent->storage_factory()) == nullptr) {
            co_return base::fail("storages other than FilesystemStorageFactory are not supported");
        }
    }
    if (torrents.empty()) {
        co_return base::Status{};
    }
    std::vector<std::pair<TorrentId, SerializedTorrent>> records;
    records.reserve(torrents.size());
    for (const auto& [id, torrent] : torrents) {
        records.emplace_back(id, record_of(*torrent, false));
    }
    {
        std::unique_lock lock(m_records_lock);
        for (auto& [id, record] : records) {
            m_database.torrents.insert_or_assign(id, std::move(record));
            m_changed.insert(id);
        }
    }
    co_return co_await save();
}

boost::asio::awaitable<base::Status> JsonSessionPersistenceStore::remove_torrent(TorrentId id) {
    auto self = shared_from_this();
    if (auto refused = refused_when_closed(*this); !refused) {
        co_return refused;
    }
    log::debug(k_target, "attempting to delete id={}", id);
    std::optional<SerializedTorrent> removed;
    {
        std::unique_lock lock(m_records_lock);
        const auto it = m_database.torrents.find(id);
        if (it != m_database.torrents.end()) {
            removed = std::move(it->second);
            m_database.torrents.erase(it);
            m_changed.insert(id);
        }
    }
    if (!removed) {
        co_return base::fail(fmt::format("error deleting: didn't find torrent id={}", id));
    }
    log::debug(k_target, "deleted from in-memory db, flushing id={}", id);
    if (auto saved = co_await save(); !saved) {
        co_return saved;
    }
    for (const std::filesystem::path& path : {torrent_file(removed->info_hash), bitv_file(removed->info_hash)}) {
        const auto job = [&path] { return remove_file(path); };
        base::Status gone = co_await file_work(m_runner, job);
        if (gone) {
            log::debug(k_target, "removed filename={}", base::debug_quoted_path(path));
        } else {
            log::warn(k_target, "error removing error={} filename={}", gone.error().chain(),
                      base::debug_quoted_path(path));
        }
    }
    co_return base::Status();
}

boost::asio::awaitable<base::Status> JsonSessionPersistenceStore::remove_record(TorrentId id) {
    auto self = shared_from_this();
    if (auto refused = refused_when_closed(*this); !refused) {
        co_return refused;
    }
    {
        std::unique_lock lock(m_records_lock);
        if (m_database.torrents.erase(id) == 0) {
            co_return base::Status{};
        }
        m_changed.insert(id);
    }
    co_return co_await save();
}

boost::asio::awaitable<base::Status> JsonSessionPersistenceStore::put_record(TorrentId id, SerializedTorrent record) {
    auto self = shared_from_this();
    if (auto refused = refused_when_closed(*this); !refused) {
        co_return refused;
    }
    record.torrent_bytes = nullptr;
    {
        std::unique_lock lock(m_records_lock);
        m_database.torrents.insert_or_assign(id, std::move(record));
        m_changed.insert(id);
    }
    co_return co_await save();
}

std::optional<std::chrono::sys_seconds> JsonSessionPersistenceStore::stored_since(const Id20& info_hash) const {
    struct stat st {};
    if (::stat(torrent_file(info_hash).c_str(), &st) != 0) {
        return std::nullopt;
    }
    return std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec));
}

std::vector<OperationRecord> JsonSessionPersistenceStore::interrupted_operations() const {
    const std::lock_guard lock(m_mark_lock);
    return m_interrupted;
}

std::filesystem::path JsonSessionPersistenceStore::operation_file(const Id20& hash) const {
    return m_folder / (hash.to_hex() + std::string(k_operation_suffix));
}

boost::asio::awaitable<base::Status> JsonSessionPersistenceStore::begin_operation(OperationRecord record) {
    auto self = shared_from_this();
    if (auto refused = refused_when_closed(*this); !refused) {
        co_return refused;
    }
    const std::filesystem::path path = operation_file(record.info_hash);
    {
        auto& use = folder_use();
        const std::lock_guard lock(use.lock);
        use.operations.insert(path);
        m_running.insert(path);
    }
    const std::string text = serialize_operation(record);
    const auto job = [&path, &text] {
        return write_durably(path, swarmkeep_bencode::as_bytes(text), false, "error recording the operation",
                             "error recording the operation");
    };
    base::Status written = co_await file_work(m_runner, job);
    if (!written) {
        {
            auto& use = folder_use();
            const std::lock_guard lock(use.lock);
            use.operations.erase(path);
            m_running.erase(path);
        }
        co_return written;
    }
    co_return base::Status{};
}

boost::asio::awaitable<base::Status> JsonSessionPersistenceStore::end_operation(Id20 info_hash, bool forget) {
    auto self = shared_from_this();
    if (auto refused = refused_when_closed(*this); !refused) {
        co_return refused;
    }
    const std::filesystem::path path = operation_file(info_hash);
    std::vector<std::filesystem::path> gone;
    if (forget) {
        gone = {torrent_file(info_hash), bitv_file(info_hash)};
    }
    // The record goes last: until it is gone, a crash leaves the operation to finish.
    gone.push_back(path);
    const auto job = [this, &gone]() -> base::Status {
        for (const auto& p : gone) {
            if (auto removed = remove_if_present(p); !removed) {
                return base::fail(std::move(removed.error()).context("error removing " + base::debug_quoted_path(p)));
            }
        }
        return fs::sync_directory(m_folder);
    };
    base::Status ended = co_await file_work(m_runner, job);
    {
        auto& use = folder_use();
        const std::lock_guard lock(use.lock);
        use.operations.erase(path);
        m_running.erase(path);
    }
    {
        const std::lock_guard lock(m_mark_lock);
        std::erase_if(m_interrupted, [&](const OperationRecord& op) { return op.info_hash == info_hash; });
    }
    co_return ended;
}

namespace {

// The record with the bytes read for it; a file that cannot be read leaves the
// record without bytes, as the store promises.
SerializedTorrent with_bytes(SerializedTorrent record, base::Result<Read> read, const std::filesystem::path& path) {
    if (!read) {
        log::warn(k_target, "error reading torrent bytes file error={} filename={}", read.error().chain(),
                  base::debug_quoted_path(path));
        return record;
    }
    if (read->open_error) {
        log::warn(k_target, "error opening torrent bytes file error={} filename={}", read->open_error->chain(),
                  base::debug_quoted_path(path));
        return record;
    }
    if (read->read_error) {
        log::warn(k_target, "error reading torrent bytes file error={} filename={}", read->read_error->chain(),
                  base::debug_quoted_path(path));
        return record;
    }
    record.torrent_bytes = std::make_shared<const ByteBuffer>(std::move(read->bytes));
    return record;
}

// How many metainfo files one trip to the blocking pool reads for a restore: one
// trip each made a large restore wait on thousands of thread hand-offs in a row.
constexpr std::size_t k_restore_batch = 64;

}  // namespace

boost::asio::awaitable<base::Result<SerializedTorrent>> JsonSessionPersistenceStore::read_torrent(TorrentId id) {
    auto self = shared_from_this();
    std::optional<SerializedTorrent> record;
    {
        std::shared_lock lock(m_records_lock);
        const auto it = m_database.torrents.find(id);
        if (it != m_database.torrents.end()) {
            record = it->second;
        }
    }
    if (!record) {
        co_return base::fail("no torrent found");
    }
    const std::filesystem::path path = torrent_file(record->info_hash);
    const auto job = [&path]() -> base::Result<Read> { return read_metainfo_file(path); };
    base::Result<Read> read = co_await file_work(m_runner, job);
    co_return with_bytes(std::move(*record), std::move(read), path);
}

struct JsonSessionPersistenceStore::ReadAhead {
    std::vector<TorrentId> ids;
    std::size_t next = 0;  // the first id not read yet
    std::map<TorrentId, base::Result<SerializedTorrent>> ready;
};

boost::asio::awaitable<base::Result<SerializedTorrent>> JsonSessionPersistenceStore::read_ahead(
    TorrentId id, std::shared_ptr<ReadAhead> ahead) {
    auto self = shared_from_this();
    if (auto it = ahead->ready.find(id); it != ahead->ready.end()) {
        auto out = std::move(it->second);
        ahead->ready.erase(it);
        co_return out;
    }
    // Asked out of order: this one alone.
    if (ahead->next >= ahead->ids.size() || ahead->ids[ahead->next] != id) {
        co_return co_await read_torrent(id);
    }
    struct Item {
        TorrentId id = 0;
        std::optional<SerializedTorrent> record;
        std::filesystem::path path;
        base::Result<Read> read = base::fail("not read");
    };
    std::vector<Item> batch;
    {
        std::shared_lock lock(m_records_lock);
        for (; ahead->next < ahead->ids.size() && batch.size() < k_restore_batch; ++ahead->next) {
            Item item;
            item.id = ahead->ids[ahead->next];
            if (const auto it = m_database.torrents.find(item.id); it != m_database.torrents.end()) {
                item.record = it->second;
                item.path = torrent_file(it->second.info_hash);
            }
            batch.push_back(std::move(item));
        }
    }
    const auto job = [&batch]() -> base::Status {
        for (Item& item : batch) {
            if (item.record) {
                item.read = read_metainfo_file(item.path);
            }
        }
        return {};
    };
    const base::Status done = co_await file_work(m_runner, job);
    for (Item& item : batch) {
        if (!item.record) {
            ahead->ready.emplace(item.id, base::fail("no torrent found"));
        } else if (!done) {
            ahead->ready.emplace(item.id, with_bytes(std::move(*item.record), base::fail(done.error()), item.path));
        } else {
            ahead->ready.emplace(item.id, with_bytes(std::move(*item.record), std::move(item.read), item.path));
        }
    }
    auto it = ahead->ready.find(id);
    auto out = std::move(it->second);
    ahead->ready.erase(it);
    co_return out;
}

boost::asio::awaitable<base::Result<TorrentRecordStream>> JsonSessionPersistenceStore::read_all_torrents() {
    std::vector<TorrentId> ids;
    {
        std::shared_lock lock(m_records_lock);
        ids.reserve(m_database.torrents.size());
        for (const auto& entry : m_database.torrents) {
            ids.push_back(entry.first);
        }
    }
    // The stream asks for the ids in this order: the files of the next ones are
    // read ahead, a batch per trip.
    auto ahead = std::make_shared<ReadAhead>();
    ahead->ids = ids;
    auto self = shared_from_this();
    auto reader = [self, ahead](TorrentId id) { return self->read_ahead(id, ahead); };
    co_return TorrentRecordStream(std::move(ids), std::move(reader));
}

// ---- bitfields

boost::asio::awaitable<base::Result<std::unique_ptr<bitv::PieceBitfield>>> JsonSessionPersistenceStore::open_bitfield(
    TorrentIdOrHash id) {
    auto self = shared_from_this();
    auto hash = info_hash_of(id);
    if (!hash) {
        co_return std::unexpected(std::move(hash.error()));
    }
    co_await mark_running();
    auto opened =
        co_await bitv::DiskBackedBitV::open(bitv_folder(co_await boost::asio::this_coro::executor), bitv_name(*hash));
    if (!opened) {
        const base::Error* os = opened.error().find(base::ErrorKind::system);
        if (os != nullptr && os->code() == ENOENT) {
            co_return std::unique_ptr<bitv::PieceBitfield>();
        }
        co_return std::unexpected(std::move(opened.error()));
    }
    co_return std::unique_ptr<bitv::PieceBitfield>(std::move(*opened));
}

boost::asio::awaitable<base::Status> JsonSessionPersistenceStore::remove_bitfield(TorrentIdOrHash id) {
    auto self = shared_from_this();
    auto hash = info_hash_of(id);
    if (!hash) {
        co_return std::unexpected(std::move(hash.error()));
    }
    const std::filesystem::path path = bitv_file(*hash);
    const auto job = [&path] { return remove_file(path); };
    base::Status removed = co_await file_work(m_runner, job);
    if (!removed) {
        co_return base::fail(std::move(removed.error()).context("error removing " + base::debug_quoted_path(path)));
    }
    co_return base::Status();
}

boost::asio::awaitable<base::Result<std::unique_ptr<bitv::PieceBitfield>>> JsonSessionPersistenceStore::create_bitfield(
    TorrentIdOrHash id, Bitfield bits) {
    auto self = shared_from_this();
    auto hash = info_hash_of(id);
    if (!hash) {
        co_return std::unexpected(std::move(hash.error()));
    }
    co_await mark_running();
    const std::filesystem::path path = bitv_file(*hash);
    const auto store_bits = [&path, &bits, this]() -> base::Status {
        const std::filesystem::path tmp = with_tmp(path);
        auto file = open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC);
        if (!file) {
            return base::fail(std::move(file.error()).context("error opening " + base::debug_quoted_path(tmp)));
        }
        if (auto ok = fs::write_all_at(*file, 0, std::as_bytes(bits.bytes())); !ok) {
            return base::fail(
                std::move(ok.error()).context("error writing bitslice to " + base::debug_quoted_path(path)));
        }
        // Synced before the rename: after a crash the file is the whole old
        // bitfield or the whole new one, never an empty one.
        if (auto ok = fs::sync_all(*file); !ok) {
            return base::fail(std::move(ok.error()).context("error flushing " + base::debug_quoted_path(tmp)));
        }
        if (auto ok = rename_file(tmp, path); !ok) {
            return base::fail(std::move(ok.error())
                                  .context("error renaming " + base::debug_quoted_path(tmp) + " to " +
                                           base::debug_quoted_path(path)));
        }
        if (auto ok = fs::sync_directory(m_folder); !ok) {
            return base::fail(std::move(ok.error()).context("error flushing " + base::debug_quoted_path(m_folder)));
        }
        return {};
    };
    base::Status stored = co_await file_work(m_runner, store_bits);
    if (!stored) {
        co_return std::unexpected(std::move(stored.error()));
    }
    log::trace(k_target, "stored initial check bitfield filename={}", base::debug_quoted_path(path));
    auto opened =
        co_await bitv::DiskBackedBitV::open(bitv_folder(co_await boost::asio::this_coro::executor), bitv_name(*hash));
    if (!opened) {
        co_return base::fail(std::move(opened.error())
                                 .context("error constructing MmapBitV from file " + base::debug_quoted_path(path)));
    }
    co_return std::unique_ptr<bitv::PieceBitfield>(std::move(*opened));
}

}  // namespace swarmkeep::session_persistence
