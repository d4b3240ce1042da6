// Finishing, as a session starts, the operations that the last run left under
// way: a torrent taken out of the session goes back, as its re-add asked, once the
// application has finished its own step; a removal with data deletes what is
// left of the data. Each record goes only once its operation is finished.
#include <variant>

#include "session/add_steps.hpp"
#include "session/session_impl.hpp"
#include "session_persistence/session_persistence.hpp"
#include "storage/filesystem/fs.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/base/quote.hpp"
#include "swarmkeep/session/readd.hpp"
#include "swarmkeep/torrent_metadata.hpp"
#include "torrent_shared.hpp"

namespace swarmkeep::session {

namespace {

constexpr std::string_view k_target = "swarmkeep::session";
using session_persistence::OperationRecord;

// The stored torrent's metadata, read from its .torrent file in the session folder.
boost::asio::awaitable<base::Result<PreparedAdd>> stored_metadata(
    const spawn_utils::BlockingRunner& runner, const session_persistence::SessionPersistenceStore& store,
    const swarmkeep_bencode::Id20& info_hash) {
    auto read = [&store, &info_hash]() -> base::Result<PreparedAdd> {
        auto bytes = store.read_torrent_file(info_hash);
        if (!bytes) {
            return std::unexpected(std::move(bytes.error()));
        }
        auto prepared =
            prepare_torrent_file(std::make_shared<const swarmkeep_bencode::ByteBuffer>(std::move(*bytes)), AddParams{});
        if (!prepared) {
            return std::unexpected(std::move(prepared.error()));
        }
        return std::move(prepared->prepared);
    };
    co_return co_await runner.spawn_blocking(std::move(read));
}

std::vector<std::filesystem::path> file_list(const TorrentMetadata& metadata) {
    std::vector<std::filesystem::path> files;
    for (const auto& f : metadata.files()) {
        if (!f.padding()) {
            files.push_back(f.relative_filename);
        }
    }
    return files;
}

ReaddRequest request_of(const OperationRecord& op) {
    ReaddRequest request;
    request.output_folder = op.to;
    request.paused = op.paused;
    request.check_when_paused = op.check_when_paused;
    request.only_files = op.only_files;
    request.tracker_tiers = op.tracker_tiers;
    request.operation = op.operation;
    return request;
}

}  // namespace

boost::asio::awaitable<void> SessionImpl::finish_interrupted(
    const std::function<std::filesystem::path(const InterruptedReadd&)>& finish_readd) {
    if (!m_persistence) {
        co_return;
    }
    for (const OperationRecord& op : m_persistence->interrupted_operations()) {
        try {
            if (op.kind == OperationRecord::Kind::removal) {
                co_await finish_removal(op);
            } else {
                co_await this->finish_readd(op, finish_readd);
            }
        } catch (const std::exception& e) {
            // Its record stays for the next start; the other operations go on.
            log::error(k_target, "error finishing an interrupted operation: {} info_hash={}", e.what(),
                       op.info_hash.to_hex());
        }
    }
}

boost::asio::awaitable<void> SessionImpl::finish_removal(const OperationRecord& op) {
    const std::string hash = op.info_hash.to_hex();
    auto meta = co_await stored_metadata(m_spawner, *m_persistence, op.info_hash);
    if (!op.delete_files) {
        // Only the session folder's files go, with the record.
    } else if (meta) {
        static const storage::filesystem::FilesystemStorageFactory k_files;
        auto storage = k_files.create(op.from);
        if (!storage) {
            log::error(k_target, "cannot finish removing the files of {} in {}: {}", hash,
                       base::debug_quoted_path(op.from), storage.error().chain());
            co_return;
        }
        co_await delete_data(meta->metadata, **storage, op.from, op.id);
    } else {
        // Without its file list nothing can be told apart from other files there.
        log::error(k_target, "cannot tell which files of {} in {} to remove: {}", hash,
                   base::debug_quoted_path(op.from), meta.error().chain());
    }
    if (auto gone = co_await m_persistence->remove_record(op.id); !gone) {
        log::error(k_target, "error deleting torrent from persistence database: {} id={}", gone.error().chain(), op.id);
        co_return;
    }
    if (auto ended = co_await m_persistence->end_operation(op.info_hash, true); !ended) {
        log::warn(k_target, "{} id={}", ended.error().chain(), op.id);
    }
    m_removed_at_start.push_back(op.info_hash);
    if (op.delete_files) {
        log::info(k_target, "finished removing {} and its files, which the last run left half done", hash);
    } else {
        log::info(k_target, "finished removing {}, which the last run left half done", hash);
    }
}

boost::asio::awaitable<void> SessionImpl::finish_readd(
    const OperationRecord& op, const std::function<std::filesystem::path(const InterruptedReadd&)>& finish) {
    const std::string hash = op.info_hash.to_hex();
    auto meta = co_await stored_metadata(m_spawner, *m_persistence, op.info_hash);
    if (!meta) {
        // The record stays: the torrent cannot come back without its metainfo.
        log::error(k_target, "cannot put back {}, taken out for {}: {}", hash, base::debug_quoted(op.operation),
                   meta.error().chain());
        co_return;
    }
    InterruptedReadd readd{op.info_hash, op.from, request_of(op), file_list(*meta->metadata)};
    std::filesystem::path folder = op.to;
    if (finish) {
        auto job = [&finish, &readd] { return finish(readd); };
        folder = co_await m_spawner.spawn_blocking(std::move(job));
    }
    // The torrent's record as the put-back would have written it.
    session_persistence::SerializedTorrent record;
    if (auto stored = co_await m_persistence->read_torrent(op.id); stored && stored->info_hash == op.info_hash) {
        record = std::move(*stored);
    } else {
        record.info_hash = op.info_hash;
        record.trackers = SharedTrackers(std::set<std::string>(meta->trackers.begin(), meta->trackers.end()));
        record.is_private = meta->metadata->info().is_private;
    }
    record.output_folder = folder;
    record.only_files = op.only_files;
    record.is_paused = op.paused;
    if (op.tracker_tiers) {
        std::set<std::string> urls;
        for (const auto& tier : *op.tracker_tiers) {
            urls.insert(tier.begin(), tier.end());
        }
        record.trackers = SharedTrackers(std::move(urls));
    }
    if (auto put = co_await m_persistence->put_record(op.id, std::move(record)); !put) {
        log::error(k_target, "cannot put back {}, taken out for {}: {}", hash, base::debug_quoted(op.operation),
                   put.error().chain());
        co_return;
    }
    // Checked as the put-back would have: a move or a crash may have left any
    // part of the data anywhere.
    if (const auto factory = m_link->bitfield_factory) {
        (void)co_await factory->remove_bitfield(TorrentIdOrHash(op.info_hash));
    }
    if (!op.paused || op.check_when_paused) {
        m_check_at_restore.insert(op.id);
    }
    if (auto ended = co_await m_persistence->end_operation(op.info_hash, false); !ended) {
        log::warn(k_target, "{} id={}", ended.error().chain(), op.id);
    }
    log::info(k_target, "put back {}, whose {} the last run left half done, in {}", hash,
              base::debug_quoted(op.operation), base::debug_quoted_path(folder));
}

}  // namespace swarmkeep::session
