// Work held by the engine's seam at one moment, "listed" (an add its session lists,
// before it stores and starts the torrent) or "checking" (a check before it reads
// the data), until released; released however the test ends.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "swarmkeep/session/readd.hpp"

namespace bittorrent::testing {

class HeldAt {
public:
    explicit HeldAt(std::string moment) {
        swarmkeep::session::set_crash_seam([moment = std::move(moment), holding = m_holding,
                                            released = m_release.get_future().share()](std::string_view at) {
            if (at == moment) {
                // Copies: the seam may be unset, and its captures gone, while this waits.
                const auto flag = holding;
                const auto until = released;
                *flag = true;
                (void)until.wait_for(std::chrono::seconds(30));
            }
        });
    }
    ~HeldAt() {
        release();
        swarmkeep::session::set_crash_seam(nullptr);
    }
    HeldAt(const HeldAt&) = delete;
    HeldAt& operator=(const HeldAt&) = delete;
    [[nodiscard]] bool holding() const { return *m_holding; }
    void release() {
        if (!std::exchange(m_released, true)) {
            m_release.set_value();
        }
    }

private:
    std::shared_ptr<std::atomic<bool>> m_holding = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> m_release;
    bool m_released = false;
};

}  // namespace bittorrent::testing
