// The torrent watcher: once a second it compares the engine's torrents with the
// previous look and tells the subscribers which torrents appeared, finished and
// left, and re-applies a torrent's stored file order whenever it goes live. A
// torrent that finishes wakes it for a pass at once, so that its completion is
// told when it happens rather than up to a second later.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/database.hpp"
#include "swarmkeep/runtime/cancellation.hpp"
#include "swarmkeep/session/options.hpp"
#include "swarmkeep/torrent_handle.hpp"

namespace swarmkeep::runtime {
class Runtime;
}

namespace bittorrent::session {

class EngineCell;
class Subscribers;
struct ReaddsInFlight;
struct Records;

// The files sorted by stored priority, highest first; files without a row
// count as priority 1 and equal priorities keep index order.
[[nodiscard]] std::vector<std::size_t> file_priority_order(std::size_t file_count,
                                                           const std::map<std::int64_t, std::int64_t>& priorities);

// Asks the watcher for a pass now. Outlives engine rebuilds: every engine the
// service builds is given its hook (see hook_engine). Wakes that come while a
// pass runs fold into one more pass.
class WatcherWake {
public:
    explicit WatcherWake(swarmkeep::runtime::Runtime& runtime);
    ~WatcherWake();
    WatcherWake(const WatcherWake&) = delete;
    WatcherWake& operator=(const WatcherWake&) = delete;

    // Any thread; never blocks.
    void wake() noexcept;
    // Asks for a look at a torrent the service has just added, told as added at
    // once: a wake with only such asks looks at those torrents alone, and the
    // others wait for the next whole pass (the next beat or any other wake).
    // Any thread.
    void added(swarmkeep::TorrentHandle torrent);
    // What was asked since the last take: a whole pass, and the torrents added.
    struct Asked {
        bool whole = false;
        std::vector<swarmkeep::TorrentHandle> added;
    };
    [[nodiscard]] Asked take();
    // Makes the engine built from these options wake the watcher whenever one of
    // its torrents verifies its last wanted piece.
    static void hook_engine(swarmkeep::session::SessionOptions& options, const std::shared_ptr<WatcherWake>& wake);

    struct Bell;
    [[nodiscard]] Bell& bell() const noexcept { return *m_bell; }

private:
    std::unique_ptr<Bell> m_bell;
    std::atomic<bool> m_whole{false};
    std::mutex m_added_lock;
    std::vector<swarmkeep::TorrentHandle> m_added;  // guarded by m_added_lock
};

// The engine's torrents (info hash, name) when the service started.
using StartupList = std::vector<std::pair<std::string, std::string>>;

// Spawns the watcher on the runtime; it runs as long as the runtime does.
// startup: the engine's torrents when the service started.
// A torrent that a re-add took out of the engine (readds) has not left: it is
// neither told as removed nor, once back, as added.
void start_torrent_watcher(swarmkeep::runtime::Runtime& runtime, StartupList startup, std::shared_ptr<Records> records,
                           std::shared_ptr<EngineCell> engine, core::DatabaseHandle database,
                           std::shared_ptr<Subscribers> subscribers, std::shared_ptr<WatcherWake> wake,
                           std::shared_ptr<ReaddsInFlight> readds, swarmkeep::runtime::CancellationToken token);

}  // namespace bittorrent::session
