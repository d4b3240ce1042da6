// Re-adding a torrent from its own metainfo, and the recheck built on it.

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "bittorrent/detail/service.hpp"
#include "bittorrent/engine_options.hpp"
#include "bittorrent/v2_engine.hpp"
#include "bittorrent/webseed_peer.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "swarmkeep/runtime/semaphore.hpp"
#include "swarmkeep/runtime/spawn.hpp"
#include "swarmkeep/session/session.hpp"
#include "swarmkeep/torrent_metadata.hpp"

namespace bittorrent::session {

namespace asio = boost::asio;

std::optional<ReaddSnapshot> Service::readd_snapshot(const std::string& info_hash) const {
    auto torrent = find_torrent(info_hash);
    if (!torrent) {
        return std::nullopt;
    }
    if (!torrent.metadata()) {
        return std::nullopt;
    }
    // Through the handle: a waiting seed's metadata holds no .torrent bytes.
    auto bytes = torrent.torrent_bytes();
    if (!bytes) {
        return std::nullopt;
    }
    ReaddSnapshot snapshot;
    snapshot.info_hash = info_hash;
    snapshot.torrent_bytes = std::move(bytes);
    snapshot.output_folder = torrent.output_folder().string();
    // A paused torrent under a check (a recheck's) reads as checking: it would come back running.
    snapshot.was_paused = held_paused(torrent);
    snapshot.only_files = torrent.only_files();
    snapshot.tracker_tiers = core::configuration::trackers_of(core::Configuration(m_database), info_hash);
    snapshot.handle = std::move(torrent);
    return snapshot;
}

namespace {

asio::awaitable<void> readd_steps(EnginePtr engine, std::shared_ptr<Subscribers> subscribers, asio::thread_pool* pool,
                                  std::shared_ptr<const swarmkeep_http::HttpClient> web_seed_client,
                                  std::shared_ptr<webseed::SeedBoard> seed_board, ReaddSnapshot snapshot,
                                  ReaddRequest request) {
    const auto identity = snapshot.handle.info_hash();
    swarmkeep::session::AddParams params;
    params.output_folder = request.output_folder;
    params.paused = snapshot.was_paused;
    params.check_when_paused = request.check_files;
    params.append_default_sub_folder = false;
    params.allow_overwrite = true;
    // The selection and edited trackers survive; a re-add is no reason to
    // download skipped files or to fall back to the file's own trackers.
    params.only_files = snapshot.only_files;
    use_stored_tiers(snapshot.tracker_tiers, params);
    // The v2 side comes back as a fresh add makes it (hash answers, a v2-only
    // torrent's view), prepared before the torrent leaves the engine.
    auto source = v2::prepare_torrent_add(*snapshot.torrent_bytes, params);
    if (!source) {
        subscribers->report_error(UserMessage::keyed("error_readd_failed", source.error().chain()));
        co_return;
    }
    // The torrent keeps the identity it is known by everywhere, also when that
    // is not the SHA-1 of the info it is added from (a v2 torrent's truncated hash).
    bool same_identity = false;
    if (const auto* file = std::get_if<swarmkeep::session::AddTorrentFileBytes>(&*source)) {
        const auto parsed = swarmkeep_bencode::parse_torrent(*file->bytes);
        same_identity = parsed && parsed->info_hash == identity;
    }
    if (!same_identity) {
        params.info_hash_override = identity;
    }
    // Recorded with the take-out, so that a crash before the add puts it back at
    // the next start, checked as this re-add would have.
    swarmkeep::session::ReaddRequest planned;
    planned.output_folder = request.output_folder;
    planned.paused = snapshot.was_paused;
    planned.check_when_paused = request.check_files;
    planned.only_files = snapshot.only_files;
    planned.operation = request.operation;
    auto handle = std::move(snapshot.handle);
    auto taken = co_await engine->take_out(std::move(handle), std::move(planned));
    if (!taken) {
        if (taken.error().step != swarmkeep::session::ReaddStep::snapshot) {
            subscribers->report_error(UserMessage::keyed(request.failure_key, taken.error().error.chain()));
        }
        co_return;
    }
    if (request.own_step) {
        // File work stays off the network threads.
        auto step = std::move(request.own_step);
        co_await swarmkeep::runtime::spawn_blocking(*pool, std::move(step));
    }
    auto added = co_await engine->put_back(std::move(*taken), std::move(*source), std::move(params));
    if (!added) {
        subscribers->report_error(UserMessage::keyed("error_readd_failed", added.error().error.chain()));
        co_return;
    }
    // The old torrent's web seeds ended with it; the new one gets its own.
    if (web_seed_client) {
        const auto executor = co_await asio::this_coro::executor;
        webseed::start_web_seeds(engine, executor, *added, *snapshot.torrent_bytes, *web_seed_client, seed_board);
    }
}

// The steps, then the end of the re-add however they ended.
asio::awaitable<void> readd_task(std::weak_ptr<Service> weak, std::string info_hash, asio::awaitable<void> steps) {
    std::exception_ptr failed;
    try {
        co_await std::move(steps);
    } catch (...) {
        failed = std::current_exception();
    }
    // What was asked meanwhile is awaited here, so that the task ends once it is done.
    std::optional<asio::awaitable<void>> finish;
    if (const auto self = weak.lock()) {
        finish = self->async_finish_readd(std::move(info_hash));
    }
    if (finish) {
        co_await std::move(*finish);
    }
    if (failed) {
        std::rethrow_exception(failed);
    }
}

}  // namespace

bool Service::claim_readd(const std::string& info_hash, std::function<void()> retry) {
    const bool claimed = [&] {
        const std::lock_guard lock(m_readds->lock);
        return m_readds->map.contains(info_hash);
    }();
    // Taken while the engine still has the torrent: the row the lists show until
    // it is back (a torrent claimed already shows the row of its claim).
    auto row = claimed ? std::nullopt : torrent(info_hash);
    // It reads the lists and the stored trackers before its task starts: off the network threads.
    LaterStep later;
    if (retry) {
        later = [pool = &m_runtime->blocking_pool(), retry = std::move(retry)] {
            return swarmkeep::runtime::spawn_blocking(*pool, retry);
        };
    }
    const std::lock_guard lock(m_readds->lock);
    auto it = m_readds->map.find(info_hash);
    if (it != m_readds->map.end()) {
        if (later) {
            it->second.after.push_back(std::move(later));
        }
        return false;
    }
    if (!later && m_readds->handed_on.contains(info_hash)) {
        return false;
    }
    // Before the caller takes the engine: a rebuild under way keeps the retry
    // for the new engine instead.
    auto hold = m_engine_work->hold(std::move(later));
    if (!hold) {
        return false;
    }
    it = m_readds->map.try_emplace(info_hash).first;
    it->second.row = std::move(row);
    it->second.hold = std::move(hold);
    return true;
}

LaterStep Service::again(asio::awaitable<void> (Service::*operation)(std::string), std::string info_hash) {
    return [weak = weak_from_this(), operation, info_hash = std::move(info_hash)]() -> asio::awaitable<void> {
        if (const auto self = weak.lock()) {
            return ((*self).*operation)(info_hash);
        }
        return already_done();
    };
}

bool Service::defer_while_readding(const std::string& info_hash, LaterStep operation) {
    const std::lock_guard lock(m_readds->lock);
    const auto it = m_readds->map.find(info_hash);
    if (it == m_readds->map.end()) {
        return false;
    }
    it->second.after.push_back(std::move(operation));
    return true;
}

std::shared_ptr<swarmkeep::runtime::AsyncSemaphore> Service::readd_end(const std::string& info_hash) {
    // Given when the step runs, or when the step is dropped unrun, so that nobody
    // waits for good on a re-add that hands nothing on.
    class Permit {
    public:
        explicit Permit(std::shared_ptr<swarmkeep::runtime::AsyncSemaphore> end) : m_end(std::move(end)) {}
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { give(); }
        void give() {
            if (!m_given.exchange(true)) {
                m_end->release();
            }
        }

    private:
        std::shared_ptr<swarmkeep::runtime::AsyncSemaphore> m_end;
        std::atomic<bool> m_given{false};
    };
    auto end = std::make_shared<swarmkeep::runtime::AsyncSemaphore>(0);
    auto permit = std::make_shared<Permit>(end);
    if (!defer_while_readding(info_hash, [permit] {
            permit->give();
            return already_done();
        })) {
        return nullptr;
    }
    swarmkeep::log::debug(log_target, "{} waits for the end of its re-add", info_hash);
    return end;
}

void Service::spawn_readd(std::string name, std::string info_hash, asio::awaitable<void> steps) {
    spawn_operation(std::move(name), readd_task(weak_from_this(), std::move(info_hash), std::move(steps)));
}

void Service::start_readd(ReaddSnapshot snapshot, ReaddRequest request) {
    std::string info_hash = snapshot.info_hash;
    auto* pool = &m_runtime->blocking_pool();
    spawn_readd("readd", std::move(info_hash),
                readd_steps(engine(), m_subscribers, pool, m_http_client, m_seed_board, std::move(snapshot),
                            std::move(request)));
}

std::optional<ReaddsInFlight::Readd> Service::end_readd(const std::string& info_hash) {
    std::optional<ReaddsInFlight::Readd> ended;
    {
        const std::lock_guard lock(m_readds->lock);
        const auto it = m_readds->map.find(info_hash);
        if (it == m_readds->map.end()) {
            return std::nullopt;
        }
        ended = std::move(it->second);
        m_readds->map.erase(it);
        if (!ended->removal && !ended->after.empty()) {
            // Counted under the same lock as the erase: no moment shows the torrent free.
            m_readds->handed_on[info_hash] += ended->after.size();
        }
    }
    // Done with the engine: a rebuild waiting for it may go on, and what follows
    // takes the engine anew.
    ended->hold.reset();
    return ended;
}

void Service::finish_readd(const std::string& info_hash) {
    auto ended = end_readd(info_hash);
    if (ended && (ended->removal || !ended->after.empty())) {
        spawn_operation("after_readd", after_readd_task(weak_from_this(), info_hash, std::move(*ended)));
    }
}

asio::awaitable<void> Service::async_finish_readd(std::string info_hash) {
    auto ended = end_readd(info_hash);
    if (!ended) {
        return already_done();
    }
    return after_readd_task(weak_from_this(), std::move(info_hash), std::move(*ended));
}

asio::awaitable<void> Service::after_readd_task(std::weak_ptr<Service> weak, std::string info_hash,
                                                ReaddsInFlight::Readd ended) {
    if (ended.removal) {
        auto removal = remove_task(weak, std::vector<std::string>{std::move(info_hash)}, *ended.removal);
        co_await std::move(removal);
        co_return;
    }
    // The operations handed on that have not run yet (see ReaddsInFlight::handed_on):
    // one has run once its step is over (claimed, or asked again of the re-add
    // that claimed the torrent meanwhile); those a failed step leaves never will.
    struct HandedOn {
        std::weak_ptr<Service> weak;
        const std::string& info_hash;
        std::size_t left;
        void ran(std::size_t count) {
            left -= count;
            const auto self = weak.lock();
            if (!self) {
                return;
            }
            const std::lock_guard lock(self->m_readds->lock);
            const auto it = self->m_readds->handed_on.find(info_hash);
            if (it != self->m_readds->handed_on.end() && (it->second -= std::min(count, it->second)) == 0) {
                self->m_readds->handed_on.erase(it);
            }
        }
        ~HandedOn() {
            if (left != 0) {
                ran(left);
            }
        }
    } handed_on{weak, info_hash, ended.after.size()};
    // In the order they were asked; one that re-adds the torrent again claims it anew.
    for (auto& operation : ended.after) {
        auto step = operation();
        co_await std::move(step);
        handed_on.ran(1);
    }
}

void Service::recheck(const std::string& info_hash) {
    if (!claim_readd(info_hash, [weak = weak_from_this(), info_hash] {
            if (const auto self = weak.lock()) {
                self->recheck(info_hash);
            }
        })) {
        return;
    }
    auto snapshot = readd_snapshot(info_hash);
    if (!snapshot) {
        finish_readd(info_hash);
        return;
    }
    const std::filesystem::path bitfield = m_session_dir / (info_hash_text(snapshot->handle) + ".bitv");
    ReaddRequest request;
    request.output_folder = snapshot->output_folder;
    request.check_files = true;
    request.failure_key = "error_recheck_failed";
    request.operation = "recheck";
    request.own_step = [bitfield] {
        std::error_code ec;
        std::filesystem::remove(bitfield, ec);
    };
    start_readd(std::move(*snapshot), std::move(request));
}

}  // namespace bittorrent::session
