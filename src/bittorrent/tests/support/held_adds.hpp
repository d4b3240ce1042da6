// The service's step that records an add (its rows and the files left out),
// held on a thread of the blocking pool until released: the engine has stored
// the torrent, and the add has not ended. Each add held takes one of the pool's
// threads, so a few of them stall the engine's file work as a slow disk does.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "bittorrent/session.hpp"

namespace bittorrent::testing {

class HeldAddRecords {
public:
    // Holds every add, or only the add of the torrent `only` names (its info hash).
    explicit HeldAddRecords(bittorrent::session::Session& service, std::optional<std::string> only = std::nullopt);
    // Released however the test ends, so that no blocking thread stays held.
    ~HeldAddRecords();
    HeldAddRecords(const HeldAddRecords&) = delete;
    HeldAddRecords& operator=(const HeldAddRecords&) = delete;

    // Whether an add has reached the hold.
    [[nodiscard]] bool holding() const { return *m_holding; }
    // How many adds have reached it so far.
    [[nodiscard]] int held() const { return *m_held; }
    void release();

private:
    std::shared_ptr<std::atomic<bool>> m_holding = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> m_held = std::make_shared<std::atomic<int>>(0);
    std::promise<void> m_release;
    bool m_released = false;
};

// The service's operations working on the engine now: a removal or move counts
// from the moment it holds the engine until it is done.
[[nodiscard]] std::size_t engine_work_held(bittorrent::session::Session& service);

}  // namespace bittorrent::testing
