#include "support/held_readd.hpp"

#include <chrono>
#include <thread>

#include "bittorrent/detail/service.hpp"

namespace bittorrent::testing {

namespace bs = bittorrent::session;

HeldReadd::HeldReadd(bs::Session& service, const std::string& info_hash) {
    bs::Service& inner = *service.service();
    if (!inner.claim_readd(info_hash, nullptr)) {
        return;
    }
    auto snapshot = inner.readd_snapshot(info_hash);
    if (!snapshot) {
        inner.finish_readd(info_hash);
        return;
    }
    bs::ReaddRequest request;
    request.output_folder = snapshot->output_folder;
    request.check_files = true;
    request.failure_key = "error_recheck_failed";
    request.own_step = [released = m_release->get_future().share()] { released.wait(); };
    inner.start_readd(std::move(*snapshot), std::move(request));
    for (int i = 0; i < 200 && inner.find_torrent(info_hash); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    m_held = !inner.find_torrent(info_hash);
}

HeldReadd::~HeldReadd() { release(); }

void HeldReadd::release() {
    if (!m_released) {
        m_released = true;
        m_release->set_value();
    }
}

}  // namespace bittorrent::testing
