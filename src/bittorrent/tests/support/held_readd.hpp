// A re-add of one torrent held between taking the torrent out of the engine and
// adding it back, for the tests of what the service and its front ends show and
// do meanwhile: a long move or a check of a large torrent, made to last.
#pragma once

#include <future>
#include <memory>
#include <string>

#include "bittorrent/session.hpp"

namespace bittorrent::testing {

class HeldReadd {
public:
    // Starts a re-add of the torrent (in its own folder, its data checked) and
    // waits, a bounded time, until the engine no longer has it.
    HeldReadd(bittorrent::session::Session& service, const std::string& info_hash);
    // Lets it go on, when that was not done yet.
    ~HeldReadd();
    HeldReadd(const HeldReadd&) = delete;
    HeldReadd& operator=(const HeldReadd&) = delete;

    // Whether the torrent is out of the engine and held there.
    [[nodiscard]] bool held() const { return m_held; }
    // Lets the re-add add the torrent back.
    void release();

private:
    std::shared_ptr<std::promise<void>> m_release = std::make_shared<std::promise<void>>();
    bool m_held = false;
    bool m_released = false;
};

}  // namespace bittorrent::testing
