// Re-adding a torrent: delete keeping the files, then add from the metainfo bytes.
#include "session/readd.hpp"

#include <variant>

#include "managed_torrent.hpp"
#include "session/session_impl.hpp"

namespace swarmkeep::session {

AddParams readd_params(const ReaddRequest& request, std::optional<TorrentId> id) {
    AddParams params;
    params.paused = request.paused;
    params.check_when_paused = request.paused && request.check_when_paused;
    params.output_folder = request.output_folder.string();
    params.append_default_sub_folder = false;
    // The files are the torrent's own: open them rather than refuse them.
    params.allow_overwrite = true;
    params.preferred_id = id;
    params.only_files = request.only_files;
    if (request.tracker_tiers) {
        std::vector<std::string> flat;
        for (const auto& tier : *request.tracker_tiers) {
            flat.insert(flat.end(), tier.begin(), tier.end());
        }
        params.trackers = std::move(flat);
        params.replace_trackers = true;
        params.tracker_tiers = *request.tracker_tiers;
    }
    return params;
}

boost::asio::awaitable<std::expected<TakenOut, ReaddError>> take_out(SessionImpl& session,
                                                                     std::shared_ptr<ManagedTorrent> handle) {
    using Out = std::expected<TakenOut, ReaddError>;
    auto bytes = handle ? handle->torrent_bytes() : nullptr;
    if (!bytes || bytes->empty()) {
        co_return Out(std::unexpect, ReaddError{ReaddStep::snapshot, base::Error("torrent has no metadata")});
    }
    std::optional<TorrentId> id;
    for (const auto& [tid, t] : session.torrents()) {
        if (t == handle) {
            id = tid;
        }
    }
    if (!id) {
        co_return Out(std::unexpect, ReaddError{ReaddStep::snapshot, base::Error("no such torrent in db")});
    }
    // A copy of the bytes: the handle's metadata goes with the delete.
    TakenOut taken{std::make_shared<const swarmkeep_bencode::ByteBuffer>(*bytes), *id};
    bytes.reset();
    handle.reset();
    // Named, not temporaries: g++ 12 destroys temporaries of a co_await expression twice.
    TorrentIdOrHash which(*id);
    if (auto removed = co_await session.delete_torrent(std::move(which), false); !removed) {
        co_return Out(std::unexpect, ReaddError{ReaddStep::remove, std::move(removed.error())});
    }
    co_return taken;
}

boost::asio::awaitable<std::expected<std::shared_ptr<ManagedTorrent>, ReaddError>> put_back(SessionImpl& session,
                                                                                            TakenOut taken,
                                                                                            ReaddRequest request) {
    using Out = std::expected<std::shared_ptr<ManagedTorrent>, ReaddError>;
    std::optional<AddParams> params = readd_params(request, taken.id);
    AddSource source = AddTorrentFileBytes{std::move(taken.bytes)};
    auto added = co_await session.add_torrent(std::move(source), std::move(params));
    if (!added) {
        co_return Out(std::unexpect, ReaddError{ReaddStep::add, std::move(added.error())});
    }
    if (auto* a = std::get_if<AddedTorrent>(&*added)) {
        co_return a->handle.managed();
    }
    if (auto* p = std::get_if<AlreadyPresent>(&*added)) {
        co_return p->handle.managed();
    }
    co_return Out(std::unexpect, ReaddError{ReaddStep::add, base::Error("torrent was only listed")});
}

boost::asio::awaitable<std::expected<std::shared_ptr<ManagedTorrent>, ReaddError>> readd_torrent(
    SessionImpl& session, std::shared_ptr<ManagedTorrent> handle, ReaddRequest request) {
    using Out = std::expected<std::shared_ptr<ManagedTorrent>, ReaddError>;
    auto taken = co_await take_out(session, std::move(handle));
    if (!taken) {
        co_return Out(std::unexpect, std::move(taken.error()));
    }
    co_return co_await put_back(session, std::move(*taken), std::move(request));
}

}  // namespace swarmkeep::session
