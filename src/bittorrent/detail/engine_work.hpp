// The operations that take a torrent out of the engine and put it back (a move, a
// new location, a folder rename, a recheck, new trackers) or remove it, held
// against the rebuild that replaces the engine with one of new settings. The
// rebuild lets the operations under way end on the engine they began on before it
// stops that engine, and an operation asked for meanwhile starts once the new
// engine is in place, on that one. Otherwise the old engine, stopped and about to
// go, would take the torrent back into itself or drop it from its own session
// index, and write that index over the one the new engine works from: the torrent
// would be lost from the lists, or come back where it no longer is.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace swarmkeep::runtime {
class AsyncSemaphore;
}  // namespace swarmkeep::runtime

namespace bittorrent::session {

// An operation kept to run later (after a re-add, after an add's rows are
// written, after a rebuild of the engine): called when its turn comes, and
// awaited by whoever runs it, on the runtime.
using LaterStep = std::function<boost::asio::awaitable<void>()>;

// Kept for as long as one operation works on the engine; null when none was given.
using EngineHold = std::shared_ptr<const void>;

class EngineWork : public std::enable_shared_from_this<EngineWork> {
public:
    // A hold on the engine in force, or null while a rebuild is replacing it:
    // `retry` (when given) is then kept to run once the new engine is in place.
    // Take it before the engine the operation works on. Any thread.
    [[nodiscard]] EngineHold hold(LaterStep retry);
    // For the rebuild, which runs one at a time: no hold is handed out from now on,
    // and this completes once every hold handed out before has gone.
    boost::asio::awaitable<void> quiesce();
    // For the rebuild, once the new engine is in place (or none could be made):
    // holds are handed out again. Gives the operations kept meanwhile, in the order
    // they were asked for, for the caller to await one after the other.
    [[nodiscard]] std::vector<LaterStep> reopen();
    [[nodiscard]] bool replacing() const;
    // The holds in force now (what a test waits for to know that work has reached
    // the engine).
    [[nodiscard]] std::size_t held() const;

private:
    struct Held;
    void release();

    mutable std::mutex m_lock;
    std::size_t m_held = 0;
    bool m_replacing = false;
    std::vector<LaterStep> m_waiting;
    // Given a permit by the last hold to go while a rebuild waits for it.
    std::shared_ptr<swarmkeep::runtime::AsyncSemaphore> m_drained;
};

}  // namespace bittorrent::session
