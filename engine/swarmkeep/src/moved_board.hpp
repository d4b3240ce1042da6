// The live torrents whose payload counters grew since their one reader last looked:
// a torrent puts itself on the board with its first counted byte of each round, so
// that the reader (the rate sampler, once a second) visits only what moved, however
// many torrents merely wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "swarmkeep/moved_torrent.hpp"

namespace swarmkeep::session_stats {

// Thread-safe: writers are the torrents' connections, on any thread; one reader.
class MovedBoard {
public:
    // Called after the counter grew; `marked` is the torrent's own mark of the round
    // it was last put on the board in (0 before the first). Once per round per
    // torrent it takes the board's lock; otherwise it only reads two atomics.
    void note(std::atomic<std::uint32_t>& marked, const MovedTorrent& entry) {
        const std::uint32_t round = m_round.load(std::memory_order_acquire);
        if (marked.load(std::memory_order_relaxed) == round ||
            marked.exchange(round, std::memory_order_acq_rel) == round) {
            return;
        }
        const std::lock_guard lock(m_lock);
        m_entries.push_back(entry);
    }

    // Hands over what moved since the last take and starts the next round. `out`'s
    // earlier content is dropped and its storage given to the board, so that a
    // reader that keeps its vector allocates nothing once both have grown. A torrent
    // that counted while the round turned may be named in this take and the next,
    // or twice in one.
    void take(std::vector<MovedTorrent>& out) {
        out.clear();
        const std::lock_guard lock(m_lock);
        m_round.fetch_add(1, std::memory_order_acq_rel);
        out.swap(m_entries);
    }

private:
    std::atomic<std::uint32_t> m_round{1};
    std::mutex m_lock;
    std::vector<MovedTorrent> m_entries;  // under m_lock
};

}  // namespace swarmkeep::session_stats
