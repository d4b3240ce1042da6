// The session folder store: every torrent's record in session.json (rewritten in
// full after every change, through a temporary file that is synced and renamed
// over it), each torrent's .torrent bytes in HASH.torrent and, as the bitfield
// factory, its have-pieces bitfield in HASH.bitv (HASH: the info hash in lower-case
// hex). Every change is on disk, moved into place, when its operation completes.
// An operation that must not be cut short keeps its record in HASH.operation
// while it runs (see OperationRecord). Temporary files a crash left behind are
// removed when the store opens.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>

#include "bitv/pending_writes.hpp"
#include "session_persistence/session_persistence.hpp"
#include "spawn_utils.hpp"

namespace swarmkeep::bitv {
class BitvFolder;
}  // namespace swarmkeep::bitv

namespace swarmkeep::session_persistence {

// The operations of a folder's records as a store found them when it opened.
struct FoundOperations {
    std::vector<OperationRecord> interrupted;
    std::set<TorrentId> busy_elsewhere;  // run by another store of this process
};

class JsonSessionPersistenceStore final : public SessionPersistenceStore,
                                          public std::enable_shared_from_this<JsonSessionPersistenceStore> {
public:
    // Creates the folder with its parents ("couldn't create directory " + folder +
    // " for session storage") and reads session.json when it exists ("error opening
    // session file " + path; "error deserializing session database" around the
    // reader's error). A missing file is an empty database; the id counter starts
    // above the largest stored id. Nothing is written here, so a file that cannot be
    // read is left exactly as it is; but when on_unreadable (run on a blocking
    // thread with the file's text) says it moved the file aside, the store opens
    // empty.
    static boost::asio::awaitable<base::Result<std::shared_ptr<JsonSessionPersistenceStore>>> open(
        std::filesystem::path folder, spawn_utils::BlockingRunner runner,
        std::function<bool(std::string_view text)> on_unreadable = nullptr);

    // "JSON database: " + the quoted folder.
    [[nodiscard]] std::string description() const override;

    boost::asio::awaitable<base::Result<std::unique_ptr<bitv::PieceBitfield>>> open_bitfield(
        TorrentIdOrHash id) override;
    boost::asio::awaitable<base::Status> remove_bitfield(TorrentIdOrHash id) override;
    boost::asio::awaitable<base::Result<std::unique_ptr<bitv::PieceBitfield>>> create_bitfield(TorrentIdOrHash id,
                                                                                               Bitfield bits) override;
    // Removes the folder's running mark once every bitfield write is done.
    boost::asio::awaitable<bool> settle(std::chrono::milliseconds bound) override;
    // After a run that left its running mark behind, once per torrent.
    bool recheck_unmarked(const TorrentIdOrHash& id) override;
    // Whether the run before this store's did not end cleanly.
    [[nodiscard]] bool last_run_unclean() const noexcept { return m_unclean; }

    boost::asio::awaitable<base::Result<TorrentId>> allocate_id() override;
    // A private torrent whose .torrent file cannot be written fails (for any other
    // torrent that is only a warning). When the save fails the record is taken back
    // out, since the session then drops the torrent.
    boost::asio::awaitable<base::Status> put_torrent(TorrentId id, const TorrentRecordSource& torrent) override;
    boost::asio::awaitable<base::Status> remove_torrent(TorrentId id) override;
    boost::asio::awaitable<base::Result<SerializedTorrent>> read_torrent(TorrentId id) override;
    boost::asio::awaitable<base::Status> update_record(TorrentId id, const TorrentRecordSource& torrent) override;
    boost::asio::awaitable<base::Status> update_records(
        const std::vector<std::pair<TorrentId, const TorrentRecordSource*>>& torrents) override;
    boost::asio::awaitable<base::Result<TorrentRecordStream>> read_all_torrents() override;
    boost::asio::awaitable<base::Status> remove_record(TorrentId id) override;
    boost::asio::awaitable<base::Status> put_record(TorrentId id, SerializedTorrent record) override;
    // Written as HASH.operation through a synced temporary file and a rename; the
    // error is "error recording the operation" around the cause.
    boost::asio::awaitable<base::Status> begin_operation(OperationRecord record) override;
    boost::asio::awaitable<base::Status> end_operation(swarmkeep_bencode::Id20 info_hash, bool forget) override;
    [[nodiscard]] std::vector<OperationRecord> interrupted_operations() const override;
    [[nodiscard]] std::optional<std::chrono::sys_seconds> stored_since(
        const swarmkeep_bencode::Id20& info_hash) const override;
    [[nodiscard]] bool operation_elsewhere(TorrentId id) const override { return m_busy_elsewhere.contains(id); }
    // "error reading the stored torrent file" around the open's or the read's error.
    [[nodiscard]] base::Result<swarmkeep_bencode::ByteBuffer> read_torrent_file(
        const swarmkeep_bencode::Id20& info_hash) const override;

    void close() override { m_closed = true; }
    [[nodiscard]] bool closed() const override { return m_closed; }

    // An info hash as given; an id through the records ("not found" without one).
    [[nodiscard]] base::Result<swarmkeep_bencode::Id20> info_hash_of(const TorrentIdOrHash& id) const;

    [[nodiscard]] const std::filesystem::path& folder() const noexcept { return m_folder; }

    ~JsonSessionPersistenceStore() override;
    JsonSessionPersistenceStore(const JsonSessionPersistenceStore&) = delete;
    JsonSessionPersistenceStore& operator=(const JsonSessionPersistenceStore&) = delete;

private:
    JsonSessionPersistenceStore(std::filesystem::path folder, spawn_utils::BlockingRunner runner,
                                SerializedSessionDatabase database, bool unclean, FoundOperations found);
    [[nodiscard]] std::filesystem::path operation_file(const swarmkeep_bencode::Id20& hash) const;

    // Writes the running mark, unless written already, before a bitfield is handed
    // out: from then on flushed bits may lag behind the data until settle.
    boost::asio::awaitable<void> mark_running();

    boost::asio::awaitable<base::Status> write_record(TorrentId id, const TorrentRecordSource& torrent,
                                                      bool write_metainfo);
    boost::asio::awaitable<base::Status> save();
    // A restore's reads: the record of id, its metainfo file read with those of the
    // next few ids in one trip to the blocking pool.
    struct ReadAhead;
    boost::asio::awaitable<base::Result<SerializedTorrent>> read_ahead(TorrentId id, std::shared_ptr<ReadAhead> ahead);
    // Writes session.json, or waits for a write that holds this call's changes;
    // blocking, on a blocking thread.
    // The ticket of a save asked for now: its change is in the records already.
    std::uint64_t next_save_ticket();
    base::Status save_now(std::uint64_t ticket);
    base::Status write_index();

    [[nodiscard]] std::filesystem::path torrent_file(const swarmkeep_bencode::Id20& hash) const;
    [[nodiscard]] static std::string bitv_name(const swarmkeep_bencode::Id20& hash);
    [[nodiscard]] std::filesystem::path bitv_file(const swarmkeep_bencode::Id20& hash) const;
    // The folder record every bitfield opened on this executor shares.
    [[nodiscard]] std::shared_ptr<const bitv::BitvFolder> bitv_folder(const boost::asio::any_io_executor& executor);

    std::filesystem::path m_folder;
    std::filesystem::path m_db_path;
    spawn_utils::BlockingRunner m_runner;
    std::mutex m_bitv_folder_lock;
    std::shared_ptr<const bitv::BitvFolder> m_bitv_folder;
    // Guards m_database and m_changed; held only while records are copied or changed.
    mutable std::shared_mutex m_records_lock;
    SerializedSessionDatabase m_database;
    // The ids whose record was made, changed or removed since the last write took
    // its texts: every change of m_database names its id here.
    std::set<TorrentId> m_changed;
    // Each record's text in session.json as the last write made it, for the write
    // under way alone: a write serialises only the records changed since, so that
    // saves during a large batch of adds cost a copy of the other texts, not a
    // serialisation of every torrent held.
    std::map<TorrentId, std::string> m_texts;
    // Saves never overlap: each writes the records as they stand when it starts, so
    // the last save to finish holds every change made before it began. Calls that
    // arrive while one is writing share the next write instead of queueing one each,
    // so many changes at once (a start that resumes every torrent) cost a few
    // writes, not one per change.
    std::mutex m_save_lock;
    std::condition_variable m_save_done;
    std::uint64_t m_save_requested = 0;  // calls so far
    std::uint64_t m_save_covered = 0;    // calls whose changes the last write holds
    bool m_saving = false;
    base::Status m_last_save;
    std::atomic<TorrentId> m_next_id;
    std::atomic<bool> m_closed{false};
    // Snapshots of this store's bitfields not yet written.
    std::shared_ptr<bitv::PendingWrites> m_pending_writes = std::make_shared<bitv::PendingWrites>();
    // The running mark ("session.active") was found at open.
    bool m_unclean = false;
    // What open found of the operations under way (see interrupted_operations,
    // operation_elsewhere).
    std::vector<OperationRecord> m_interrupted;  // guarded by m_mark_lock
    std::set<TorrentId> m_busy_elsewhere;
    // The records of the operations this store began and has not ended, guarded by
    // the process's lock over every store's operations.
    std::set<std::filesystem::path> m_running;
    mutable std::mutex m_mark_lock;
    bool m_marked = false;                                    // guarded by m_mark_lock
    bool m_unclean_mark = false;                              // the mark found at open is still there; likewise
    std::unordered_set<swarmkeep_bencode::Id20> m_rechecked;  // guarded by m_mark_lock
};

}  // namespace swarmkeep::session_persistence
