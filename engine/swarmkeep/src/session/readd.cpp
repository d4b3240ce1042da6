// Re-adding a torrent: take it out keeping its files, then add it from its
// metainfo bytes; the re-add's record in the session folder spans the two.
#include "session/readd.hpp"

#include <variant>

#include "managed_torrent.hpp"
#include "session/session_impl.hpp"
#include "session_persistence/session_persistence.hpp"
#include "swarmkeep/base/log.hpp"

namespace swarmkeep::session {

namespace {

constexpr std::string_view k_target = "swarmkeep::session";

// Builds the plan that take_out stores before the torrent leaves. Folder and hash are read from
// the live torrent, so this has to run before the removal.
session_persistence::OperationRecord operation_record(TorrentId id, const ManagedTorrent& torrent,
                                                      const ReaddRequest& request) {
    session_persistence::OperationRecord op;
    op.kind = session_persistence::OperationRecord::Kind::readd;
    op.id = id;
    op.info_hash = torrent.info_hash();
    op.from = torrent.shared().output_folder;
    op.operation = request.operation;
    op.to = request.output_folder;
    op.paused = request.paused;
    op.check_when_paused = request.check_when_paused;
    op.only_files = request.only_files;
    op.tracker_tiers = request.tracker_tiers;
    return op;
}

// The add's answer as a torrent, and the re-add's record gone once it is back. A
// refused add keeps the record: the next start puts the torrent back.
boost::asio::awaitable<std::expected<std::shared_ptr<ManagedTorrent>, ReaddError>> landed(
    SessionImpl& session, const TakenOut& taken, base::Result<AddOutcome> added) {
    using Out = std::expected<std::shared_ptr<ManagedTorrent>, ReaddError>;
    if (!added) {
        co_return Out(std::unexpect, ReaddError{ReaddStep::add, std::move(added.error())});
    }
    std::shared_ptr<ManagedTorrent> back;
    // An add that finds the torrent already present is a success too: either way the session has
    // it and the caller gets that handle.
    if (auto* a = std::get_if<AddedTorrent>(&*added)) {
        back = a->handle.managed();
    } else if (auto* p = std::get_if<AlreadyPresent>(&*added)) {
        back = p->handle.managed();
        // Added again meanwhile under another id: the record kept under the old
        // one would come back beside it at the next start.
        if (p->id != taken.id && session.persistence()) {
            if (auto gone = co_await session.persistence()->remove_record(taken.id); !gone) {
                log::warn(k_target, "{} id={}", gone.error().chain(), taken.id);
            }
        }
    } else {
        // An outcome with no torrent in it counts as a failed add and returns before the record is
        // ended, just as a refused one does.
        co_return Out(std::unexpect, ReaddError{ReaddStep::add, base::Error("torrent was only listed")});
    }
    // recorded is empty when the session had no persistence at take_out, and then there is nothing
    // to end. A record that cannot be ended costs a warning, not the result: the torrent is
    // already back.
    if (taken.recorded && session.persistence()) {
        if (auto ended = co_await session.persistence()->end_operation(*taken.recorded, false); !ended) {
            log::warn(k_target, "{} id={}", ended.error().chain(), taken.id);
        }
    }
    co_return back;
}

}  // namespace

namespace {

// Holds the one function of the process in a local static, built on first use, so set_crash_seam
// works even during static initialisation. No lock guards it: set it while no other thread can be
// calling crash_seam.
std::function<void(std::string_view)>& seam() {
    static std::function<void(std::string_view)> held;
    return held;
}

}  // namespace

void set_crash_seam(std::function<void(std::string_view moment)> given) { seam() = std::move(given); }

// Does nothing unless a function was set. That function runs synchronously, so take_out does not
// go on until it returns.
void crash_seam(std::string_view moment) {
    if (const auto& held = seam()) {
        held(moment);
    }
}

bool has_crash_seam() { return static_cast<bool>(seam()); }

namespace {

std::function<bool(std::string_view)>& held_fault_seam() {
    static std::function<bool(std::string_view)> held;
    return held;
}

}  // namespace

void set_fault_seam(std::function<bool(std::string_view step)> given) { held_fault_seam() = std::move(given); }

bool fault_seam(std::string_view step) {
    const auto& held = held_fault_seam();
    return held && held(step);
}

AddParams readd_params(const ReaddRequest& request, std::optional<TorrentId> id) {
    AddParams params;
    params.paused = request.paused;
    // A check is only asked for together with paused: paused false with check_when_paused true
    // gives false here.
    params.check_when_paused = request.paused && request.check_when_paused;
    params.output_folder = request.output_folder.string();
    params.append_default_sub_folder = false;
    // The files are the torrent's own: open them rather than refuse them.
    params.allow_overwrite = true;
    params.preferred_id = id;
    params.only_files = request.only_files;
    // Tiers that are present replace the torrent's trackers, even when the list is empty; absent
    // ones leave all three parameters at their defaults. The tiers [[a, b], [c]] go in twice:
    // flattened to [a, b, c] and with their grouping.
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

// Works in a fixed order: check, copy what the add will need, write the record, remove. A failure
// before the removal leaves the torrent in the session. planned is held by reference across the
// awaits, so the caller must keep it alive until this completes.
boost::asio::awaitable<std::expected<TakenOut, ReaddError>> take_out(SessionImpl& session,
                                                                     std::shared_ptr<ManagedTorrent> handle,
                                                                     const ReaddRequest& planned) {
    using Out = std::expected<TakenOut, ReaddError>;
    auto bytes = handle ? handle->torrent_bytes() : nullptr;
    // A null handle and a torrent without metadata end in the same snapshot error, before anything
    // has been changed.
    if (!bytes || bytes->empty()) {
        co_return Out(std::unexpect, ReaddError{ReaddStep::snapshot, base::Error("torrent has no metadata")});
    }
    std::optional<TorrentId> id;
    // The id is found by comparing pointers, which also turns away a handle that this session does
    // not hold.
    for (const auto& [tid, t] : session.torrents()) {
        if (t == handle) {
            id = tid;
        }
    }
    if (!id) {
        co_return Out(std::unexpect, ReaddError{ReaddStep::snapshot, base::Error("no such torrent in db")});
    }
    // A copy of the bytes: the handle's metadata goes with the delete.
    TakenOut taken{std::make_shared<const swarmkeep_bencode::ByteBuffer>(*bytes), *id, std::nullopt,
                   handle->shared().storage_factory};
    bytes.reset();
    // Recorded before the torrent leaves: from here on a crash leaves the re-add
    // for the next start to finish. Nothing goes ahead unrecorded.
    if (const auto& store = session.persistence()) {
        auto op = operation_record(*id, *handle, planned);
        const auto hash = op.info_hash;
        if (auto begun = co_await store->begin_operation(std::move(op)); !begun) {
            co_return Out(std::unexpect, ReaddError{ReaddStep::remove, std::move(begun.error())});
        }
        // Set only once the record is written, so later steps never try to end one that was not
        // begun.
        taken.recorded = hash;
    }
    // Drops this coroutine's own reference, so that it does not keep the torrent object alive
    // through the removal.
    handle.reset();
    if (auto removed = co_await session.take_out_for_readd(*id); !removed) {
        // The re-add stops here, so its record is withdrawn rather than left for the next start.
        // The caller sees the removal's error, whatever end_operation answers.
        if (taken.recorded) {
            (void)co_await session.persistence()->end_operation(*taken.recorded, false);
        }
        co_return Out(std::unexpect, ReaddError{ReaddStep::remove, std::move(removed.error())});
    }
    crash_seam("taken out");
    co_return taken;
}

boost::asio::awaitable<std::expected<std::shared_ptr<ManagedTorrent>, ReaddError>> put_back(SessionImpl& session,
                                                                                            TakenOut taken,
                                                                                            ReaddRequest request) {
    std::optional<AddParams> params = readd_params(request, taken.id);
    params->storage_factory = taken.storage_factory;
    AddSource source = AddTorrentFileBytes{taken.bytes};
    auto added = co_await session.add_torrent(std::move(source), std::move(params));
    // taken lives in this frame and is lent to landed by reference, so landed has to be awaited
    // here and not handed on.
    co_return co_await landed(session, taken, std::move(added));
}

boost::asio::awaitable<std::expected<std::shared_ptr<ManagedTorrent>, ReaddError>> put_back(SessionImpl& session,
                                                                                            TakenOut taken,
                                                                                            AddSource source,
                                                                                            AddParams params) {
    params.preferred_id = taken.id;
    // A storage factory chosen by the caller wins; the old torrent's is only the fallback. The id
    // above is overwritten in either case.
    if (!params.storage_factory) {
        params.storage_factory = taken.storage_factory;
    }
    std::optional<AddParams> given = std::move(params);
    auto added = co_await session.add_torrent(std::move(source), std::move(given));
    co_return co_await landed(session, taken, std::move(added));
}

boost::asio::awaitable<std::expected<std::shared_ptr<ManagedTorrent>, ReaddError>> readd_torrent(
    SessionImpl& session, std::shared_ptr<ManagedTorrent> handle, ReaddRequest request) {
    using Out = std::expected<std::shared_ptr<ManagedTorrent>, ReaddError>;
    // request is only lent here, because put_back still needs it afterwards. A failure in put_back
    // comes after the removal and does not undo it.
    auto taken = co_await take_out(session, std::move(handle), request);
    if (!taken) {
        co_return Out(std::unexpect, std::move(taken.error()));
    }
    co_return co_await put_back(session, std::move(*taken), std::move(request));
}

}  // namespace swarmkeep::session
