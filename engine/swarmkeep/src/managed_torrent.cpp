// The managed torrent's state machine and operations, except starting it.
#include "managed_torrent.hpp"

#include <cerrno>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "detail/wake_all.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/base/quote.hpp"
#include "swarmkeep/tracker/records.hpp"
#include "torrent_state/live/live_state.hpp"
#include "torrent_state/queries.hpp"
#include "torrent_state/streaming.hpp"

namespace swarmkeep {

namespace {

constexpr std::string_view k_target = "swarmkeep::torrent_state";
// No change goes unseen (see WakeAll); the bound only keeps a waiter from hanging
// should a change ever come without its signal. Short bounds cost a wake-up of
// every waiting torrent each time: thousands while a large restore checks them.
constexpr std::chrono::milliseconds k_wait_bound{1000};

using torrent_state::InitializingState;
using torrent_state::NoneState;
using torrent_state::PausedState;
using LivePtr = std::shared_ptr<torrent_state::live::LiveState>;
using InitPtr = std::shared_ptr<InitializingState>;

// Each torrent's status versions start 2^32 above the last one's, so that a torrent
// added again under the same id never shows a number its predecessor showed.
std::uint64_t next_status_base() {
    static std::atomic<std::uint64_t> bases{0};
    return bases.fetch_add(std::uint64_t{1} << 32, std::memory_order_relaxed);
}

// The bytes of the torrent's files, padding left out: its size while no chunk
// tracker counts the selected pieces.
std::uint64_t content_length(const TorrentMetadata& metadata) {
    std::uint64_t total = 0;
    for (const FileInfo& f : metadata.files()) {
        if (!f.padding()) {
            total += f.length;
        }
    }
    return total;
}

}  // namespace

ManagedTorrent::ManagedTorrent(Key /*made by create*/, std::shared_ptr<const ManagedTorrentShared> shared,
                               std::shared_ptr<const TorrentMetadata> metadata, torrent_state::TorrentState initial,
                               std::optional<std::vector<std::size_t>> only_files, bool paused)
    : m_shared(std::move(shared)),
      m_metadata(std::move(metadata)),
      m_status_base(next_status_base()),
      m_only_files(only_files ? std::make_unique<const std::vector<std::size_t>>(std::move(*only_files)) : nullptr),
      m_state(std::move(initial)),
      m_paused(paused) {}

ManagedTorrent::~ManagedTorrent() {
    // Ends the announcing of a torrent removed while it waited for its first peer.
    call_all(std::move(m_wake_calls));
}

std::shared_ptr<ManagedTorrent> ManagedTorrent::create(std::shared_ptr<const ManagedTorrentShared> shared,
                                                       std::shared_ptr<const TorrentMetadata> metadata,
                                                       torrent_state::TorrentState initial,
                                                       std::optional<std::vector<std::size_t>> only_files,
                                                       bool paused) {
    // One block for the torrent and its count.
    return std::make_shared<ManagedTorrent>(Key{}, std::move(shared), std::move(metadata), std::move(initial),
                                            std::move(only_files), paused);
}

void ManagedTorrent::bump_state_version() const {
    m_state_version.fetch_add(1, std::memory_order_acq_rel);
    if (const auto link = m_shared->session.lock()) {
        link->torrent_changes.fetch_add(1, std::memory_order_acq_rel);
    }
}

void ManagedTorrent::count_error() const {
    if (const auto link = m_shared->session.lock()) {
        link->torrent_errors.fetch_add(1, std::memory_order_acq_rel);
    }
}

std::uint64_t ManagedTorrent::status_version() const noexcept {
    const auto& table = m_shared->tracker_status;
    return m_status_base + state_version() + (table ? table->counts_version() : 0);
}

void ManagedTorrent::notify_state_change() const {
    bump_state_version();
    // Every waiter wakes and looks again, on a new one should it still wait.
    if (const auto notify = m_state_change_notify.exchange(nullptr)) {
        notify->notify();
    }
}

std::shared_ptr<detail::WakeAll> ManagedTorrent::state_change_notify() const {
    auto current = m_state_change_notify.load();
    if (current) {
        return current;
    }
    auto made = std::make_shared<detail::WakeAll>();
    if (m_state_change_notify.compare_exchange_strong(current, made)) {
        return made;
    }
    return current;  // another waiter made one first
}

const storage::TorrentStorage* ManagedTorrent::storage_of(const torrent_state::TorrentState& state) {
    if (const auto* paused = std::get_if<PausedState>(&state)) {
        return paused->storage.get();
    }
    if (const auto* live = std::get_if<LivePtr>(&state)) {
        return &(*live)->storage();
    }
    return nullptr;
}

LivePtr ManagedTorrent::live() const {
    std::shared_lock lock(m_lock);
    if (const auto* live = std::get_if<LivePtr>(&m_state)) {
        return *live;
    }
    return nullptr;
}

std::optional<std::string> ManagedTorrent::name() const {
    if (const auto meta = m_metadata.load()) {
        if (auto name = meta->name()) {
            return name;
        }
    }
    return m_shared->name;
}

std::string ManagedTorrent::state_name() const {
    std::shared_lock lock(m_lock);
    return std::string(torrent_state::state_name(m_state));
}

std::uint64_t ManagedTorrent::checked_bytes() const {
    std::shared_lock lock(m_lock);
    if (const auto* init = std::get_if<InitPtr>(&m_state)) {
        return (*init)->checked_bytes();
    }
    return 0;
}

TorrentStats ManagedTorrent::stats() const {
    const auto metadata = m_metadata.load();
    const std::uint64_t total_length = metadata ? content_length(*metadata) : 0;
    TorrentStats out;
    const auto from_tracker = [&out](const chunk_tracker::ChunkTracker& chunks) {
        const auto counts = chunks.counts();
        out.total_bytes = counts.shown_total();
        out.progress_bytes = counts.shown_done();
        out.finished = counts.needed_bytes == 0;
        out.file_progress = chunks.per_file_have_bytes();
    };
    std::shared_lock lock(m_lock);
    if (const auto* init = std::get_if<InitPtr>(&m_state)) {
        out.state = m_paused ? TorrentStatsState::InitializingPaused : TorrentStatsState::Initializing;
        // What the check found so far, not what it read: a torrent without data
        // must not look complete once its check has read past every piece.
        out.progress_bytes = (*init)->verified_bytes();
        out.total_bytes = total_length;
    } else if (const auto* paused = std::get_if<PausedState>(&m_state)) {
        out.state = TorrentStatsState::Paused;
        from_tracker(paused->chunk_tracker);
        if (dormant_locked()) {
            out.state = TorrentStatsState::Live;
            out.live = LiveStats{};
        }
    } else if (const auto* live = std::get_if<LivePtr>(&m_state)) {
        const auto& l = **live;
        out.state = TorrentStatsState::Live;
        LiveStats s;
        s.downloaded_and_checked_bytes = l.verified_bytes.load(std::memory_order_relaxed);
        s.fetched_bytes = l.received_bytes.load(std::memory_order_relaxed);
        s.uploaded_bytes = l.uploaded_bytes.load(std::memory_order_relaxed);
        s.downloaded_and_checked_pieces = l.verified_pieces.load(std::memory_order_relaxed);
        s.total_piece_download_ms = l.piece_download_ms_total.load(std::memory_order_relaxed);
        s.peer_stats = l.peers().counters().snapshot();
        s.download_speed = l.down_speed_estimator().mbps();
        s.upload_speed = l.up_speed_estimator().mbps();
        if (s.downloaded_and_checked_pieces != 0) {
            s.average_piece_download_time =
                std::chrono::duration<double>(static_cast<double>(s.total_piece_download_ms) /
                                              static_cast<double>(s.downloaded_and_checked_pieces) / 1000.0);
        }
        if (const auto left = l.down_speed_estimator().time_remaining(); left && left->count() != 0) {
            s.time_remaining = *left;
        }
        out.uploaded_bytes = s.uploaded_bytes;
        out.live = s;
        (void)l.with_chunk_tracker([&](const chunk_tracker::ChunkTracker& chunks) {
            from_tracker(chunks);
            return 0;
        });
    } else if (const auto* error = std::get_if<base::Error>(&m_state)) {
        out.state = TorrentStatsState::Error;
        out.error = error->message();
        out.total_bytes = total_length;
    } else {
        out.state = TorrentStatsState::Error;
        out.error = "bug: torrent in broken \"None\" state";
        out.total_bytes = total_length;
    }
    return out;
}

TorrentProgress ManagedTorrent::progress() const {
    using State = TorrentProgress::State;
    const auto meta = m_metadata.load();
    TorrentProgress out;
    out.has_metadata = meta != nullptr;
    const auto from_counts = [&out](const chunk_tracker::ByteCounts& counts) {
        out.total_bytes = counts.shown_total();
        out.progress_bytes = counts.shown_done();
        out.finished = counts.needed_bytes == 0;
    };
    LivePtr live;
    {
        std::shared_lock lock(m_lock);
        if (const auto* l = std::get_if<LivePtr>(&m_state)) {
            live = *l;
        } else if (const auto* init = std::get_if<InitPtr>(&m_state)) {
            // A check stopped by a pause reads nothing until the next start, which
            // checks again from the start: the torrent is paused, its check unfinished.
            out.check_unfinished = m_paused && !(*init)->initializer_running.load();
            out.state = out.check_unfinished ? State::paused : State::initializing;
            out.total_bytes = meta ? content_length(*meta) : 0;
            out.progress_bytes = (*init)->verified_bytes();
        } else if (const auto* paused = std::get_if<PausedState>(&m_state)) {
            out.state = dormant_locked() ? State::live : State::paused;
            from_counts(paused->chunk_tracker.counts());
        } else if (const auto* error = std::get_if<base::Error>(&m_state)) {
            out.state = State::error;
            out.error = error->chain();
            out.total_bytes = meta ? content_length(*meta) : 0;
            if (m_counts_at_error) {
                from_counts(*m_counts_at_error);
            }
            const base::Error* os = error->find(base::ErrorKind::system);
            out.out_of_space = os != nullptr && (os->code() == ENOSPC || os->code() == EDQUOT);
        } else {
            out.state = State::error;
            out.error = "bug: torrent state is None";
            out.total_bytes = meta ? content_length(*meta) : 0;
        }
    }
    if (live) {
        out.state = State::live;
        if (auto counts = live->have_needed_selected()) {
            from_counts(*counts);
        }
        out.uploaded_bytes = live->uploaded_bytes.load(std::memory_order_relaxed);
        out.live_peers = live->peers().counters().live.load(std::memory_order_relaxed);
        out.seed_peers = live->peers().counters().seeders.load(std::memory_order_relaxed);
    }
    return out;
}

std::optional<std::vector<std::size_t>> ManagedTorrent::only_files() const {
    std::shared_lock lock(m_lock);
    return only_files_locked();
}

std::optional<std::vector<std::size_t>> ManagedTorrent::only_files_locked() const {
    if (!m_only_files) {
        return std::nullopt;
    }
    return *m_only_files;
}

bool ManagedTorrent::is_paused() const {
    std::shared_lock lock(m_lock);
    return m_paused;
}

session_persistence::TorrentBytes ManagedTorrent::torrent_bytes() const {
    const auto meta = m_metadata.load();
    if (!meta) {
        return nullptr;
    }
    if (meta->piece_hashes_dropped()) {
        // Put aside while the torrent waits: read again, and handed out only when
        // they are still this torrent's.
        const auto session = m_shared->session.lock();
        if (!session || !session->read_stored_torrent) {
            return nullptr;
        }
        auto bytes = session->read_stored_torrent(m_shared->info_hash);
        auto full = bytes ? meta->with_piece_hashes(std::move(*bytes))
                          : base::Result<std::shared_ptr<const TorrentMetadata>>(std::unexpected(bytes.error()));
        if (!full) {
            log::warn(k_target, "cannot read the torrent file of {}: {}", m_shared->info_hash.to_hex(),
                      full.error().chain());
            return nullptr;
        }
        return session_persistence::TorrentBytes(*full, &(*full)->torrent_bytes());
    }
    // Shares the metadata's ownership rather than copying the bytes.
    return session_persistence::TorrentBytes(meta, &meta->torrent_bytes());
}

bool ManagedTorrent::is_private() const {
    const auto result = is_private_checked();
    return result && *result;
}

base::Result<bool> ManagedTorrent::is_private_checked() const {
    const auto meta = m_metadata.load();
    if (!meta) {
        return base::fail("torrent is not resolved");
    }
    return meta->info().is_private;
}

base::Status ManagedTorrent::pause() {
    std::unique_lock lock(m_lock);
    if (dormant_locked()) {
        auto ended = end_dormancy_locked();
        m_paused = true;
        lock.unlock();
        call_all(std::move(ended));
        notify_state_change();
        return {};
    }
    // A later start asks again whether to wait for a first peer.
    m_dormant = false;
    if (const auto* init = std::get_if<InitPtr>(&m_state)) {
        m_paused = true;
        (*init)->pause_requested.store(true);
        lock.unlock();
        notify_state_change();
        return {};
    }
    if (std::holds_alternative<PausedState>(m_state)) {
        return base::fail("torrent is already paused");
    }
    if (const auto* live = std::get_if<LivePtr>(&m_state)) {
        auto paused = (*live)->pause();
        if (!paused) {
            return base::fail(std::move(paused.error()));
        }
        m_state = std::move(*paused);
        m_paused = true;
        lock.unlock();
        notify_state_change();
        return {};
    }
    if (std::holds_alternative<base::Error>(m_state)) {
        // Stopped already: only the wish is kept, so that a full disk's error and
        // a pause of everything (the low disk space guard) agree, and the torrent
        // stays stopped across a restart until it is resumed.
        if (m_paused) {
            return base::fail("torrent is already paused");
        }
        m_paused = true;
        lock.unlock();
        notify_state_change();
        return {};
    }
    return base::fail("bug: torrent is in empty state");
}

void ManagedTorrent::stop_with_error(base::Error error) {
    std::unique_lock lock(m_lock);
    call_all(end_dormancy_locked());
    torrent_state::TorrentState taken = std::exchange(m_state, NoneState{});
    const auto fields = [this] {
        return fmt::format(" id={} info_hash={}", m_shared->id, m_shared->info_hash.to_hex());
    };
    m_counts_at_error.reset();
    if (auto* live = std::get_if<LivePtr>(&taken)) {
        if (auto paused = (*live)->pause(); !paused) {
            log::warn(k_target, "error pausing live torrent during fatal error handling: {}{}", paused.error().chain(),
                      fields());
        } else {
            // What it had verified stays shown while it is stopped.
            m_counts_at_error = paused->chunk_tracker.counts();
        }
    } else if (const auto* previous = std::get_if<base::Error>(&taken)) {
        log::warn(k_target, "bug: torrent already was in error state when trying to stop it. Previous error was: {}{}",
                  previous->chain(), fields());
    } else if (std::holds_alternative<NoneState>(taken)) {
        log::warn(k_target, "bug: torrent encountered in None state during fatal error handling{}", fields());
    }
    taken = NoneState{};
    count_error();
    notify_state_change();
    m_state = std::move(error);
}

base::Status ManagedTorrent::update_only_files(const std::set<std::size_t>& only_files) {
    const auto meta = m_metadata.load();
    if (!meta) {
        return base::fail("torrent is not resolved");
    }
    for (const std::size_t index : only_files) {
        if (index >= meta->files().size()) {
            return base::fail("only_files contains invalid value " + std::to_string(index));
        }
    }
    std::vector<std::size_t> list(only_files.begin(), only_files.end());
    bool needs_data = false;
    {
        std::unique_lock lock(m_lock);
        // A torrent still checking keeps the selection it started with; the new
        // list is handed to its tracker when the check ends.
        if (auto* paused = std::get_if<PausedState>(&m_state)) {
            paused->chunk_tracker.update_only_files(list, meta->files());
            needs_data = dormant_locked() && paused->chunk_tracker.counts().needed_bytes != 0;
        } else if (const auto* live = std::get_if<LivePtr>(&m_state)) {
            if (auto updated = (*live)->update_only_files(list); !updated) {
                return base::fail(updated.error().to_base());
            }
        }
        m_only_files = std::make_unique<const std::vector<std::size_t>>(std::move(list));
    }
    // A paused torrent's counts changed without a change of state.
    bump_state_version();
    // A seed waiting for peers that now lacks pieces has to fetch them.
    if (needs_data) {
        return wake();
    }
    return {};
}

void ManagedTorrent::set_selected_file_lengths(std::span<const std::size_t> files) const {
    const auto meta = m_metadata.load();
    if (!meta) {
        return;
    }
    std::shared_lock lock(m_lock);
    const auto* paused = std::get_if<PausedState>(&m_state);
    const storage::TorrentStorage* storage = storage_of(m_state);
    // A torrent still to be checked has opened no file yet; its check sets the lengths.
    if (storage == nullptr || (paused != nullptr && paused->check_pending)) {
        return;
    }
    for (const std::size_t i : files) {
        const bool selected =
            !m_only_files || std::find(m_only_files->begin(), m_only_files->end(), i) != m_only_files->end();
        if (i >= meta->files().size() || !selected || meta->files()[i].padding()) {
            continue;
        }
        (void)torrent_state::give_file_length(*storage, i, meta->files()[i], *m_shared);
    }
}

void ManagedTorrent::set_file_priority_order(std::span<const std::size_t> order) {
    std::unique_lock lock(m_lock);
    m_file_priority_order = std::make_unique<const std::vector<std::size_t>>(order.begin(), order.end());
    if (const auto* live = std::get_if<LivePtr>(&m_state)) {
        (*live)->set_file_priority_order(order);
    }
}

std::optional<base::Status> ManagedTorrent::initialized_outcome() const {
    std::shared_lock lock(m_lock);
    if (std::holds_alternative<PausedState>(m_state) || std::holds_alternative<LivePtr>(m_state)) {
        return base::Status{};
    }
    if (const auto* error = std::get_if<base::Error>(&m_state)) {
        return base::fail(error->message());
    }
    if (std::holds_alternative<NoneState>(m_state)) {
        return base::fail("bug: torrent state is None");
    }
    return std::nullopt;
}

boost::asio::awaitable<base::Status> ManagedTorrent::wait_until_initialized() {
    // Keeps the torrent alive across the waits.
    const auto self = shared_from_this();
    for (;;) {
        // Looked at first without a wake-up: one made for a wait that is not needed
        // would stay until the torrent next changes.
        if (auto outcome = initialized_outcome()) {
            co_return std::move(*outcome);
        }
        // Read before the state is looked at again: a change after this wakes the wait.
        const auto notify = state_change_notify();
        const std::uint64_t seen = notify->generation();
        if (auto outcome = initialized_outcome()) {
            co_return std::move(*outcome);
        }
        co_await notify->wait_for(k_wait_bound, seen);
    }
}

namespace {

// What a file stream reads of its torrent, whatever state the torrent is in.
class TorrentStreamSource final : public torrent_state::streaming::StreamSource {
public:
    explicit TorrentStreamSource(std::weak_ptr<const ManagedTorrent> torrent) : m_torrent(std::move(torrent)) {}

    [[nodiscard]] base::Result<bool> have_piece(std::uint32_t piece) const override {
        const auto torrent = m_torrent.lock();
        if (!torrent) {
            return base::fail("no chunk tracker, torrent neither paused nor live");
        }
        return torrent->have_piece(piece);
    }
    [[nodiscard]] base::Status read(std::size_t file_id, std::uint64_t offset,
                                    std::span<std::byte> buffer) const override {
        const auto torrent = m_torrent.lock();
        if (!torrent) {
            return base::fail("with_storage_and_file: invalid state: <invalid: none>");
        }
        return torrent->with_storage_and_file(file_id, [&](const storage::TorrentStorage& storage, const FileInfo&) {
            return storage.pread_exact(file_id, offset, buffer);
        });
    }

private:
    std::weak_ptr<const ManagedTorrent> m_torrent;
};

}  // namespace

base::Result<bool> ManagedTorrent::have_piece(std::uint32_t piece) const {
    std::shared_lock lock(m_lock);
    return torrent_state::have_piece_in(m_state, piece);
}

base::Result<std::shared_ptr<torrent_state::streaming::TorrentStreams>> ManagedTorrent::streams() const {
    std::shared_lock lock(m_lock);
    std::shared_ptr<torrent_state::streaming::TorrentStreams> registry;
    if (const auto* paused = std::get_if<torrent_state::PausedState>(&m_state)) {
        // None until a stream opens: no stream is open.
        return paused->streams;
    }
    if (const auto* live = std::get_if<std::shared_ptr<torrent_state::live::LiveState>>(&m_state)) {
        registry = (*live)->streams();
    }
    return torrent_state::streams_or_error(registry, torrent_state::state_name(m_state));
}

boost::asio::awaitable<base::Result<torrent_state::streaming::FileReadStream>> ManagedTorrent::open_file_reader(
    std::size_t file_id) {
    namespace streaming = torrent_state::streaming;
    if (auto ready = co_await wait_until_initialized(); !ready) {
        co_return std::unexpected(std::move(ready.error()));
    }
    const auto meta = metadata();
    if (!meta) {
        co_return base::fail("torrent metadata is not resolved");
    }
    std::shared_ptr<streaming::TorrentStreams> registry;
    streaming::StreamFile file;
    std::optional<base::Result<bool>> complete;
    {
        // Exclusive: the first stream of a paused torrent makes its registry.
        std::unique_lock lock(m_lock);
        if (auto* paused = std::get_if<torrent_state::PausedState>(&m_state)) {
            if (!paused->streams) {
                paused->streams = streaming::TorrentStreams::create();
            }
            registry = paused->streams;
        } else if (const auto* live = std::get_if<std::shared_ptr<torrent_state::live::LiveState>>(&m_state)) {
            registry = (*live)->streams();
        } else {
            co_return base::fail("with_storage_and_file: invalid state: " +
                                 std::string(torrent_state::state_name(m_state)));
        }
        if (file_id >= meta->files().size()) {
            co_return base::fail("invalid file");
        }
        const auto& info = meta->files()[file_id];
        file = streaming::StreamFile{file_id, info.offset, info.length};
        complete = torrent_state::is_file_complete_in(m_state, info);
    }
    std::shared_ptr<const streaming::StreamPermits> permits;
    if (const auto link = m_shared->session.lock()) {
        permits = link->stream_permits;
    }
    if (!permits) {
        permits = std::make_shared<const streaming::StreamPermits>(m_shared->spawner, 8);
    }
    auto source = std::make_shared<const TorrentStreamSource>(weak_from_this());
    auto stream = co_await registry->open(std::move(source), streaming::PieceLengths::of(meta->lengths()), file,
                                          std::move(permits));
    // Peers set aside as not needed may have the pieces this file needs.
    (void)torrent_state::reconnect_peers_for_file(complete, [this] {
        if (const auto live_state = live()) {
            (void)live_state->requeue_peers();
        }
    });
    co_return stream;
}

}  // namespace swarmkeep
