// Starting a managed torrent: the initial check in the background, then the live
// state, and the way a live torrent's fatal write error reaches the error state.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "managed_torrent.hpp"
#include "swarmkeep/base/log.hpp"
#include "torrent_state/live/live_state.hpp"

namespace swarmkeep {

namespace {

constexpr std::string_view k_target = "swarmkeep::torrent_state";

using torrent_state::InitializingState;
using torrent_state::PausedState;
using LivePtr = std::shared_ptr<torrent_state::live::LiveState>;
using InitPtr = std::shared_ptr<InitializingState>;

// Blocking. The whole metadata of a torrent that put its piece hashes aside, from
// its stored torrent file.
base::Result<std::shared_ptr<const TorrentMetadata>> load_piece_hashes(const TorrentMetadata& slim,
                                                                       const ManagedTorrentShared& shared,
                                                                       const SessionLink& session) {
    if (!session.read_stored_torrent) {
        return base::fail("this session store keeps no torrent files");
    }
    auto bytes = session.read_stored_torrent(shared.info_hash);
    if (!bytes) {
        return base::fail(std::move(bytes.error()));
    }
    return slim.with_piece_hashes(std::move(*bytes));
}

}  // namespace

base::Result<StartOutcome> ManagedTorrent::start(bool start_paused, bool until_first_peer) {
    auto session = m_shared->session.lock();
    if (!session) {
        return base::fail("session is dead, cannot start torrent");
    }
    base::Status result;
    WakeCalls ended;
    {
        std::unique_lock lock(m_lock);
        if (const auto* init = std::get_if<InitPtr>(&m_state);
            init != nullptr && !m_paused && !start_paused && (*init)->initializer_running.load()) {
            // A restore's resume of a seed still reading its bitfield would otherwise
            // drop its wait for the first peer, and the seed would check and open its
            // data at once.
            return StartOutcome::under_way;
        }
        if (dormant_locked()) {
            // It counts as live already; only a start that pauses changes it.
            if (!start_paused) {
                return base::fail("torrent is already live");
            }
            ended = end_dormancy_locked();
            m_paused = true;
        } else {
            m_paused = start_paused;
            m_dormant = until_first_peer && !start_paused;
            result = start_locked(session);
        }
    }
    call_all(std::move(ended));
    notify_state_change();
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    return StartOutcome::started;
}

bool ManagedTorrent::dormant_locked() const noexcept {
    return m_dormant && !m_paused && std::holds_alternative<PausedState>(m_state);
}

ManagedTorrent::WakeCalls ManagedTorrent::end_dormancy_locked() noexcept {
    m_dormant = false;
    return std::exchange(m_wake_calls, {});
}

void ManagedTorrent::call_all(WakeCalls calls) {
    if (calls) {
        calls();
    }
}

bool ManagedTorrent::dormant() const {
    std::shared_lock lock(m_lock);
    return dormant_locked();
}

bool ManagedTorrent::when_woken(std::move_only_function<void()> call) {
    std::unique_lock lock(m_lock);
    if (!dormant_locked()) {
        return false;
    }
    if (m_wake_calls) {
        m_wake_calls = [first = std::move(m_wake_calls), then = std::move(call)]() mutable {
            first();
            then();
        };
    } else {
        m_wake_calls = std::move(call);
    }
    return true;
}

base::Status ManagedTorrent::wake() {
    auto session = m_shared->session.lock();
    if (!session) {
        return base::fail("session is dead, cannot start torrent");
    }
    base::Status result;
    WakeCalls ended;
    {
        std::unique_lock lock(m_lock);
        if (!m_dormant || m_paused) {
            return {};
        }
        // Still reading its bitfield: the check's end sees the wish gone and starts it.
        const bool waiting = dormant_locked();
        ended = end_dormancy_locked();
        if (waiting) {
            result = start_locked(session);
        }
    }
    call_all(std::move(ended));
    notify_state_change();
    return result;
}

void ManagedTorrent::put_piece_hashes_aside_locked() {
    auto& paused = std::get<PausedState>(m_state);
    if (!paused.metadata) {
        return;
    }
    if (auto slim = paused.metadata->without_piece_hashes()) {
        paused.metadata = slim;
        m_metadata.store(std::move(slim));
    }
}

void ManagedTorrent::use_whole_metadata_locked(InitializingState& init, std::shared_ptr<const TorrentMetadata> whole) {
    init.use_metadata(whole);
    m_metadata.store(std::move(whole));
}

base::Status ManagedTorrent::start_locked(const std::shared_ptr<const SessionLink>& session) {
    if (auto* init = std::get_if<InitPtr>(&m_state)) {
        (*init)->pause_requested.store(false);
        if (!(*init)->initializer_running.exchange(true)) {
            // Posted: co_spawn would run the check inline on a runtime thread, and a
            // check that never suspends (nothing to read) would then take this lock,
            // which the caller holds.
            // Held by weak link: the hold is the session's own.
            session->run_or_hold(
                [self = shared_from_this(), init = *init, weak = std::weak_ptr<const SessionLink>(session)] {
                    auto link = weak.lock();
                    if (!link) {
                        return;
                    }
                    boost::asio::post(link->executor, [self, init, link] {
                        boost::asio::co_spawn(link->executor, initialize_and_start(self, init, link),
                                              boost::asio::detached);
                    });
                });
        }
        return {};
    }
    if (std::holds_alternative<base::Error>(m_state)) {
        auto meta = m_metadata.load();
        if (!meta) {
            return base::fail("no metadata");
        }
        m_counts_at_error.reset();
        auto storage = m_shared->storage_factory->create_and_init(m_shared->output_folder, meta->files(), true);
        if (!storage) {
            return base::fail(std::move(storage.error()));
        }
        m_state =
            std::make_shared<InitializingState>(m_shared, meta, std::move(*storage), only_files_locked(), true, false);
        return start_locked(session);
    }
    if (auto* paused = std::get_if<PausedState>(&m_state)) {
        if (m_paused) {
            return {};
        }
        // A state without piece hashes is always checked first (which reads them).
        if (paused->check_pending || (paused->metadata && paused->metadata->piece_hashes_dropped())) {
            auto meta = m_metadata.load();
            if (!meta) {
                return base::fail("no metadata");
            }
            auto storage = m_shared->storage_factory->create_and_init(m_shared->output_folder, meta->files(), true);
            if (!storage) {
                return base::fail(std::move(storage.error()));
            }
            auto checking = std::make_shared<InitializingState>(m_shared, meta, std::move(*storage),
                                                                only_files_locked(), false, false);
            // Streams opened while it was paused read what it gets once it runs.
            checking->streams = std::move(paused->streams);
            m_state = std::move(checking);
            return start_locked(session);
        }
        PausedState taken = std::move(*paused);
        m_state = torrent_state::NoneState{};
        std::weak_ptr<ManagedTorrent> weak = weak_from_this();
        auto executor = session->executor;
        // The first fatal write error moves the torrent to its error state, off the
        // calling thread (which may hold the live state's locks).
        torrent_state::live::FatalErrorSender fatal = [weak, executor](base::Error error) {
            boost::asio::post(executor, [weak, error = std::move(error)]() mutable {
                if (auto self = weak.lock()) {
                    self->stop_with_error(std::move(error));
                }
            });
        };
        auto live = torrent_state::live::LiveState::start(std::move(taken), std::move(fatal),
                                                          session->cancellation_token.child());
        if (!live) {
            m_state = live.error();
            count_error();
            return base::fail(std::move(live.error()));
        }
        if (m_file_priority_order) {
            (*live)->set_file_priority_order(*m_file_priority_order);
        }
        m_state = std::move(*live);
        return {};
    }
    if (std::holds_alternative<LivePtr>(m_state)) {
        return base::fail("torrent is already live");
    }
    return base::fail("bug: torrent is in empty state");
}

boost::asio::awaitable<void> ManagedTorrent::initialize_and_start(std::shared_ptr<ManagedTorrent> self,
                                                                  std::shared_ptr<InitializingState> init,
                                                                  std::shared_ptr<const SessionLink> session) {
    if (init->metadata() && init->metadata()->piece_hashes_dropped() && !init->defer_check()) {
        // A seed that waited without its piece hashes reads them again before it
        // checks anything against them (its metadata changes only below, after this).
        const auto& shared = *self->m_shared;
        // Named: g++ 12 destroys a lambda made inside the awaited call twice.
        auto load = [init, &shared, session] { return load_piece_hashes(*init->metadata(), shared, *session); };
        auto full = co_await shared.spawner.run_blocking_limited(std::move(load));
        {
            std::unique_lock lock(self->m_lock);
            auto* current = std::get_if<InitPtr>(&self->m_state);
            if (current == nullptr || *current != init) {
                init->initializer_running.store(false);
                co_return;
            }
            if (!full) {
                init->initializer_running.store(false);
                base::Error error("cannot load the piece hashes of torrent " + shared.info_hash.to_hex(),
                                  std::move(full.error()));
                log::error(k_target, "error initializing torrent: {}", error.chain());
                self->m_state = std::move(error);
                self->count_error();
            } else {
                self->use_whole_metadata_locked(*init, *full);
            }
        }
        if (!full) {
            self->notify_state_change();
            co_return;
        }
    }
    auto checked = co_await InitializingState::check(init);
    std::vector<std::size_t> added;
    {
        std::unique_lock lock(self->m_lock);
        init->initializer_running.store(false);
        auto* current = std::get_if<InitPtr>(&self->m_state);
        if (current == nullptr || *current != init) {
            co_return;
        }
        if (!checked) {
            if (init->pause_requested.load()) {
                // Paused during the check: it starts over on the next start.
                log::debug(k_target, "initial check paused");
            } else {
                log::error(k_target, "error initializing torrent: {}", checked.error().chain());
                self->m_state = std::move(checked.error());
                self->count_error();
            }
        } else {
            self->m_state = std::move(*checked);
            auto& paused = std::get<PausedState>(self->m_state);
            added = self->apply_selection_changed_while_checking_locked(*init, paused);
            if (self->m_dormant && !self->m_paused && paused.chunk_tracker.counts().needed_bytes == 0) {
                // Complete: it waits for its first peer (see start), and reads its
                // piece hashes again only when it wakes: they are most of what a
                // real torrent holds, and a waiting seed checks nothing.
                if (session->read_stored_torrent) {
                    self->put_piece_hashes_aside_locked();
                }
            } else if (!self->m_paused) {
                self->m_dormant = false;
                if (auto started = self->start_locked(session); !started) {
                    log::error(k_target, "error starting torrent: {}", started.error().chain());
                }
            }
        }
    }
    if (!added.empty()) {
        // As a change after the check does: a file selected now exists even if no
        // piece ever writes to it.
        auto lengths = [self, added = std::move(added)] { self->set_selected_file_lengths(added); };
        co_await self->m_shared->spawner.run_blocking_limited(std::move(lengths));
    }
    self->notify_state_change();
}

std::vector<std::size_t> ManagedTorrent::apply_selection_changed_while_checking_locked(const InitializingState& init,
                                                                                       PausedState& paused) {
    const auto& checked_with = init.only_files();
    if (!m_only_files || (checked_with && *checked_with == *m_only_files)) {
        return {};
    }
    const auto meta = m_metadata.load();
    if (!meta) {
        return {};
    }
    paused.chunk_tracker.update_only_files(*m_only_files, meta->files());
    std::vector<std::size_t> added;
    if (checked_with) {
        std::copy_if(m_only_files->begin(), m_only_files->end(), std::back_inserter(added), [&](std::size_t i) {
            return std::find(checked_with->begin(), checked_with->end(), i) == checked_with->end();
        });
    }
    return added;
}

}  // namespace swarmkeep
