// One torrent inside the engine session, handed out as a shared handle: its
// metadata, its file selection and its state machine (initializing, paused, live,
// error) behind one reader-writer lock that no operation holds across a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "session_persistence/session_persistence.hpp"
#include "swarmkeep/base/error.hpp"
#include "swarmkeep/runtime/cancellation.hpp"
#include "swarmkeep/torrent_handle.hpp"
#include "swarmkeep/torrent_stats.hpp"
#include "torrent_shared.hpp"
#include "torrent_state/torrent_state.hpp"

namespace swarmkeep {

namespace detail {
class WakeAll;
}  // namespace detail

class ManagedTorrent final : public session_persistence::TorrentRecordSource,
                             public std::enable_shared_from_this<ManagedTorrent> {
    // Only create makes one.
    struct Key {
        explicit Key() = default;
    };

public:
    // metadata is null for a magnet whose info is not known yet.
    static std::shared_ptr<ManagedTorrent> create(std::shared_ptr<const ManagedTorrentShared> shared,
                                                  std::shared_ptr<const TorrentMetadata> metadata,
                                                  torrent_state::TorrentState initial,
                                                  std::optional<std::vector<std::size_t>> only_files, bool paused);
    ManagedTorrent(Key /*made by create*/, std::shared_ptr<const ManagedTorrentShared> shared,
                   std::shared_ptr<const TorrentMetadata> metadata, torrent_state::TorrentState initial,
                   std::optional<std::vector<std::size_t>> only_files, bool paused);
    ~ManagedTorrent() override;

    [[nodiscard]] const ManagedTorrentShared& shared() const noexcept { return *m_shared; }
    [[nodiscard]] std::shared_ptr<const TorrentMetadata> metadata() const { return m_metadata.load(); }

    // The live state when live, else null.
    [[nodiscard]] std::shared_ptr<torrent_state::live::LiveState> live() const;
    // The info's name when it decodes to non-empty text, else the add-time name.
    [[nodiscard]] std::optional<std::string> name() const;
    // "initializing", "paused", "live", "error" or "<invalid: none>".
    [[nodiscard]] std::string state_name() const;
    // The progress of a running check (0 outside the initializing state), never
    // above the torrent's length.
    [[nodiscard]] std::uint64_t checked_bytes() const;
    // A snapshot of the torrent's progress. Never fails and never waits on tasks.
    [[nodiscard]] TorrentStats stats() const;
    // The cheap progress snapshot of the lists: state, selected and verified bytes.
    [[nodiscard]] TorrentProgress progress() const;

    // Runs op on (storage, file record) under the read lock, for a paused or live
    // torrent, and returns its result (a base::Result or base::Status). Errors:
    // "invalid file", "with_storage_and_file: invalid state: " + the state's name.
    template <class F>
    std::invoke_result_t<F, const storage::TorrentStorage&, const FileInfo&> with_storage_and_file(
        std::size_t file_index, F&& op) const;

    // Moves the torrent forward: an initializing one starts its check (and goes live
    // after it unless paused), a paused one goes live, one in its error state is
    // checked again. Never waits. Errors: "session is dead, cannot start torrent",
    // "torrent is already live", "no metadata", and the storage's.
    //
    // until_first_peer (not paused): a torrent whose stored bitfield says it is
    // complete stops after reading it, without checking or opening its data, and
    // waits there, announced, until wake(). It counts as live meanwhile (a seed with
    // no peers yet), so a large collection of seeds costs little until peers come.
    // A start of a torrent that waits so fails as "torrent is already live" unless
    // it pauses. A start that does not pause a torrent whose check is already under
    // way, not paused, changes nothing (a wait it was started with stays) and says
    // so: the stream of peers its first start brought serves it.
    base::Result<StartOutcome> start(bool start_paused, bool until_first_peer = false);

    // Pauses: an initializing torrent keeps checking until its next piece and then
    // stops; a live one becomes paused; one in its error state stays there, marked
    // paused (a start re-initializes it). Errors: "torrent is already paused", "bug:
    // torrent is in empty state", or the live state's pause error (the torrent then
    // stays live).
    base::Status pause();
    // Whether it waits for its first peer now (see start).
    [[nodiscard]] bool dormant() const;
    // Has call called once when the wait ends (wake, pause, removal), on the thread
    // that ends it (it must not block), and gives true; gives false without calling
    // it when the torrent does not wait.
    bool when_woken(std::move_only_function<void()> call);
    // Ends the wait: the data is checked as after a pause and the torrent goes
    // live. Does nothing unless dormant.
    base::Status wake();

    // Puts the torrent into its error state, pausing a live state first.
    void stop_with_error(base::Error error);
    // Validates every index before touching anything. Errors: "torrent is not
    // resolved", "only_files contains invalid value " + index, or the tracker's.
    // A torrent still checking takes the list when its check ends.
    base::Status update_only_files(const std::set<std::size_t>& only_files);
    // Blocking. Gives each listed file that is selected and not padding its full
    // length, creating it, as the check does for the files selected at start; a
    // torrent neither paused nor live, or still to be checked, is left alone.
    // Failures are logged per file and skipped.
    void set_selected_file_lengths(std::span<const std::size_t> files) const;
    // Handed to the live state; dropped in every other state.
    void set_file_priority_order(std::span<const std::size_t> order);
    // Grows with every change of state or file selection; read before the progress.
    [[nodiscard]] std::uint64_t state_version() const noexcept {
        return m_state_version.load(std::memory_order_acquire);
    }
    // Grows with state_version and with the trackers' seeder and leecher counts, and
    // starts apart from every other torrent's: see TorrentHandle::status_version().
    [[nodiscard]] std::uint64_t status_version() const noexcept;
    // Completes once the torrent is paused or live; fails with the stored error's
    // outermost message in the error state. Cancellable.
    boost::asio::awaitable<base::Status> wait_until_initialized();

    // A stream on one of the torrent's files, read as its pieces arrive; waits for
    // the initial check first. Errors: the stored error of a failed torrent,
    // "torrent metadata is not resolved", "with_storage_and_file: invalid state: "
    // + the state's name, "invalid file".
    boost::asio::awaitable<base::Result<torrent_state::streaming::FileReadStream>> open_file_reader(
        std::size_t file_id);
    // Whether the piece is verified (paused or live torrents only).
    [[nodiscard]] base::Result<bool> have_piece(std::uint32_t piece) const;
    // The have bit of every piece and the verified bytes of every file, copied from
    // the piece bookkeeping of a paused or live torrent. Errors: "error getting
    // chunks", "no chunk tracker, torrent neither paused nor live".
    [[nodiscard]] base::Result<PieceSnapshot> piece_snapshot() const;
    // The stream registry of a paused or live torrent, or "streams: invalid state X".
    [[nodiscard]] base::Result<std::shared_ptr<torrent_state::streaming::TorrentStreams>> streams() const;

    // The write-locked access that starting the torrent and finishing its check go
    // through: op may replace the state and the pause wish; waiters are woken
    // afterwards.
    template <class F>
    decltype(auto) modify_state(F&& op) {
        struct Notifier {
            const ManagedTorrent& torrent;
            ~Notifier() { torrent.notify_state_change(); }
        } notifier{*this};
        std::unique_lock lock(m_lock);
        return std::forward<F>(op)(m_state, m_paused);
    }

    // TorrentRecordSource
    [[nodiscard]] swarmkeep_bencode::Id20 info_hash() const override { return m_shared->info_hash; }
    [[nodiscard]] std::set<std::string> trackers() const override { return m_shared->trackers.get(); }
    [[nodiscard]] std::filesystem::path output_folder() const override { return m_shared->output_folder; }
    [[nodiscard]] std::optional<std::vector<std::size_t>> only_files() const override;
    [[nodiscard]] bool is_paused() const override;
    [[nodiscard]] session_persistence::TorrentBytes torrent_bytes() const override;
    // False without metadata, as the store wants it; is_private_checked() tells.
    [[nodiscard]] bool is_private() const override;
    [[nodiscard]] const storage::StorageFactory& storage_factory() const override { return *m_shared->storage_factory; }
    // Error: "torrent is not resolved".
    [[nodiscard]] base::Result<bool> is_private_checked() const;

private:
    // The torrent's state_version and the session's count of changes.
    void bump_state_version() const;
    void notify_state_change() const;
    // The torrent has just entered its error state: counted in the session's torrent_errors.
    void count_error() const;
    // Made by a wait and let go by the next change: a torrent of a large collection
    // is waited on only until its first check ends.
    [[nodiscard]] std::shared_ptr<detail::WakeAll> state_change_notify() const;
    // What wait_until_initialized() gives once the state is paused, live or error;
    // none while it initializes.
    [[nodiscard]] std::optional<base::Status> initialized_outcome() const;
    [[nodiscard]] bool dormant_locked() const noexcept;
    [[nodiscard]] std::optional<std::vector<std::size_t>> only_files_locked() const;
    // Under the write lock: the wait for the first peer is over; what its end calls,
    // to be called once the lock is let go.
    using WakeCalls = std::move_only_function<void()>;
    [[nodiscard]] WakeCalls end_dormancy_locked() noexcept;
    static void call_all(WakeCalls calls);
    base::Status start_locked(const std::shared_ptr<const SessionLink>& session);
    // Under the write lock, for a complete seed that has begun to wait: its paused
    // state and metadata without the piece hashes, when that gains enough.
    void put_piece_hashes_aside_locked();
    // Under the write lock, as a check ends: hands the tracker a selection changed
    // while it ran; gives the files newly selected, whose lengths are still to set.
    std::vector<std::size_t> apply_selection_changed_while_checking_locked(const torrent_state::InitializingState& init,
                                                                           torrent_state::PausedState& paused);
    // Under the write lock, before the check of a seed that waited without them.
    void use_whole_metadata_locked(torrent_state::InitializingState& init,
                                   std::shared_ptr<const TorrentMetadata> whole);
    static boost::asio::awaitable<void> initialize_and_start(std::shared_ptr<ManagedTorrent> self,
                                                             std::shared_ptr<torrent_state::InitializingState> init,
                                                             std::shared_ptr<const SessionLink> session);
    [[nodiscard]] static const storage::TorrentStorage* storage_of(const torrent_state::TorrentState& state);

    std::shared_ptr<const ManagedTorrentShared> m_shared;
    std::atomic<std::shared_ptr<const TorrentMetadata>> m_metadata;
    // Null while nobody waits (see state_change_notify()).
    mutable std::atomic<std::shared_ptr<detail::WakeAll>> m_state_change_notify;
    // Grows with every state change (see state_version()).
    mutable std::atomic<std::uint64_t> m_state_version{0};
    // Where this torrent's status_version starts (see there).
    const std::uint64_t m_status_base;
    mutable std::shared_mutex m_lock;
    // Null for every file (as most torrents of a large collection have it).
    std::unique_ptr<const std::vector<std::size_t>> m_only_files;
    // The file order set last, also while not live: every live state starts with
    // it, before its first peer reserves pieces in the default order. Behind a
    // pointer: most torrents never have one.
    std::unique_ptr<const std::vector<std::size_t>> m_file_priority_order;
    torrent_state::TorrentState m_state;
    // In the error state after running: the counts of what it had verified.
    std::optional<chunk_tracker::ByteCounts> m_counts_at_error;
    bool m_paused;
    // Asked to wait for its first peer; the wait holds while the state is paused
    // with m_paused unset.
    bool m_dormant = false;
    // Called when the wait ends (several calls are chained into one): a plain call,
    // as a token of its own per waiting seed (with its lock, its lists and its place
    // in the session token's) cost a large collection of seeds a few hundred bytes
    // each.
    WakeCalls m_wake_calls;
};

template <class F>
std::invoke_result_t<F, const storage::TorrentStorage&, const FileInfo&> ManagedTorrent::with_storage_and_file(
    std::size_t file_index, F&& op) const {
    std::shared_lock lock(m_lock);
    const storage::TorrentStorage* storage = storage_of(m_state);
    if (storage == nullptr) {
        return base::fail("with_storage_and_file: invalid state: " + std::string(torrent_state::state_name(m_state)));
    }
    const auto meta = m_metadata.load();
    if (!meta || file_index >= meta->files().size()) {
        return base::fail("invalid file");
    }
    return std::forward<F>(op)(*storage, meta->files()[file_index]);
}

}  // namespace swarmkeep
