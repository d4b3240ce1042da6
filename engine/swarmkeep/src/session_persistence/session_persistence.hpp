// How the engine session keeps its torrents across restarts: the stored record of
// one torrent, the store interface the session talks to, and what the store reads
// of a live torrent when it writes its record.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bitv_factory.hpp"
#include "session_persistence/operation_record.hpp"
#include "shared_path.hpp"
#include "shared_trackers.hpp"
#include "swarmkeep/base/error.hpp"
#include "swarmkeep/bencode/bytes.hpp"
#include "swarmkeep/bencode/id.hpp"
#include "swarmkeep/storage/torrent_storage.hpp"
#include "swarmkeep/torrent_id.hpp"

namespace swarmkeep::session_persistence {

// A torrent's .torrent bytes, shared without copying; null or empty when absent.
using TorrentBytes = std::shared_ptr<const swarmkeep_bencode::ByteBuffer>;

// The stored record of one torrent. The store keeps every torrent's record for as
// long as it runs: a set of trackers that many torrents name is held once.
struct SerializedTorrent {
    swarmkeep_bencode::Id20 info_hash;
    SharedTrackers trackers;
    SharedPath output_folder;
    std::optional<std::vector<std::size_t>> only_files;  // none: every file
    bool is_paused = false;
    // A private torrent (BEP 27) must never be brought back from a magnet link,
    // which would look for peers outside its trackers.
    bool is_private = false;
    // Kept beside the database in a file of its own, never in it.
    TorrentBytes torrent_bytes;

    [[nodiscard]] bool has_torrent_bytes() const noexcept { return torrent_bytes && !torrent_bytes->empty(); }
};

struct SerializedSessionDatabase {
    std::map<TorrentId, SerializedTorrent> torrents;
};

// What adding a stored torrent again starts from: its .torrent bytes, or a magnet
// link built from its info hash, trackers and file selection.
using ReAddSource = std::variant<TorrentBytes, std::string>;

// The source for re-adding a stored record. A private torrent without its .torrent
// bytes is refused rather than turned into a magnet link.
[[nodiscard]] base::Result<ReAddSource> re_add_source(const SerializedTorrent& record);

// What the store reads of a torrent when it writes the torrent's record. The
// managed torrent provides it; is_paused() is read under its state lock.
class TorrentRecordSource {
public:
    virtual ~TorrentRecordSource() = default;
    [[nodiscard]] virtual swarmkeep_bencode::Id20 info_hash() const = 0;
    [[nodiscard]] virtual std::set<std::string> trackers() const = 0;
    [[nodiscard]] virtual std::filesystem::path output_folder() const = 0;
    [[nodiscard]] virtual std::optional<std::vector<std::size_t>> only_files() const = 0;
    [[nodiscard]] virtual bool is_paused() const = 0;
    // The metadata's .torrent bytes; null while the torrent has no metadata.
    [[nodiscard]] virtual TorrentBytes torrent_bytes() const = 0;
    // The info's private flag; false while the torrent has no metadata.
    [[nodiscard]] virtual bool is_private() const = 0;
    [[nodiscard]] virtual const storage::StorageFactory& storage_factory() const = 0;
};

// The stored torrents, one read at a time.
class TorrentRecordStream {
public:
    using Reader = std::function<boost::asio::awaitable<base::Result<SerializedTorrent>>(TorrentId)>;
    TorrentRecordStream(std::vector<TorrentId> ids, Reader reader)
        : m_ids(std::move(ids)), m_reader(std::move(reader)) {}

    // The next id with its record (or why it could not be read); none at the end.
    boost::asio::awaitable<std::optional<std::pair<TorrentId, base::Result<SerializedTorrent>>>> next();

private:
    std::vector<TorrentId> m_ids;
    std::size_t m_next = 0;
    Reader m_reader;
};

// The engine session's persistence interface; it doubles as the bitfield factory
// when fast resume is on. Operations may overlap and run on any worker.
class SessionPersistenceStore : public bitv::BitfieldFactory {
public:
    // For the log.
    [[nodiscard]] virtual std::string description() const = 0;

    virtual boost::asio::awaitable<base::Result<TorrentId>> allocate_id() = 0;
    // Stores a new torrent: its record and its .torrent file. The torrent must stay
    // alive until the operation completes.
    virtual boost::asio::awaitable<base::Status> put_torrent(TorrentId id, const TorrentRecordSource& torrent) = 0;
    virtual boost::asio::awaitable<base::Status> remove_torrent(TorrentId id) = 0;
    // The record with its .torrent bytes (empty when they cannot be read).
    virtual boost::asio::awaitable<base::Result<SerializedTorrent>> read_torrent(TorrentId id) = 0;
    // Rewrites the record after a pause, an unpause or a new file selection.
    virtual boost::asio::awaitable<base::Status> update_record(TorrentId id, const TorrentRecordSource& torrent) = 0;
    // The same for many torrents at once, with one write; each must stay alive
    // until the operation completes.
    virtual boost::asio::awaitable<base::Status> update_records(
        const std::vector<std::pair<TorrentId, const TorrentRecordSource*>>& torrents) = 0;
    virtual boost::asio::awaitable<base::Result<TorrentRecordStream>> read_all_torrents() = 0;
    // Removes the record alone, keeping the torrent's .torrent file, for an
    // operation whose record still needs it (see begin_operation).
    virtual boost::asio::awaitable<base::Status> remove_record(TorrentId id) = 0;
    // Writes a record as given, for a torrent whose .torrent file the folder holds
    // already (a re-add finished at start).
    virtual boost::asio::awaitable<base::Status> put_record(TorrentId id, SerializedTorrent record) = 0;

    // The record of an operation that must not be cut short, on disk when this
    // completes; one per torrent, a later one replacing it.
    virtual boost::asio::awaitable<base::Status> begin_operation(OperationRecord record) = 0;
    // Removes the operation's record once it has ended; with forget, the torrent's
    // .torrent and bitfield files go first (a removal whose data is gone).
    virtual boost::asio::awaitable<base::Status> end_operation(swarmkeep_bencode::Id20 info_hash, bool forget) = 0;
    // The operations that were under way when the last run ended, as the store
    // found them when it opened.
    [[nodiscard]] virtual std::vector<OperationRecord> interrupted_operations() const = 0;
    // Whether another store of this process runs an operation on the torrent now
    // (an engine rebuilt while a move was under way): its restore is left to that one.
    [[nodiscard]] virtual bool operation_elsewhere(TorrentId id) const = 0;

    // Blocking. When the torrent was first stored (its add); none when unknown.
    [[nodiscard]] virtual std::optional<std::chrono::sys_seconds> stored_since(
        const swarmkeep_bencode::Id20& info_hash) const = 0;

    // Refuses every later change of the folder's records, .torrent files and
    // operation records ("the session has stopped"): a stopped session leaves the
    // folder as it is to the session that opens it next (an engine rebuilt with
    // new settings), which would otherwise have it overwritten with this one's view.
    virtual void close() = 0;
    [[nodiscard]] virtual bool closed() const = 0;

    // Blocking. The torrent's stored .torrent bytes, read again: a torrent that put
    // its piece hashes aside while it waited reads them from there when it wakes.
    [[nodiscard]] virtual base::Result<swarmkeep_bencode::ByteBuffer> read_torrent_file(
        const swarmkeep_bencode::Id20& info_hash) const {
        (void)info_hash;
        return base::fail("this session store keeps no torrent files");
    }
};

}  // namespace swarmkeep::session_persistence
