#include "support/quiet_service.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "core/profile.hpp"
#include "core/records.hpp"
#include "support/service_fixture.hpp"

namespace bittorrent::testing {

QuietService::QuietService() : m_store(fw_test::SettingsStore::Start::migrated) {
    fw_test::make_quiet(m_store.config(), m_store.folder() / "downloads");
}

std::shared_ptr<bittorrent::session::Session> QuietService::start() const {
    const core::Profile profile(m_store.folder(), std::chrono::system_clock::now(), false);
    auto service = bittorrent::session::Session::start(profile, m_store.config().database(), m_store.config());
    EXPECT_TRUE(service) << service.error().chain();
    if (!service) {
        return nullptr;
    }
    m_started = *service;
    return *service;
}

std::uint16_t QuietService::listen_port() const {
    const auto service = m_started.lock();
    return service ? fw_test::listen_port_of(*service) : 0;
}

std::optional<bittorrent::session::TorrentSummary> wait_for_row(
    bittorrent::session::Session& service, const std::string& info_hash,
    const std::function<bool(const bittorrent::session::TorrentSummary&)>& done, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::optional<bittorrent::session::TorrentSummary> row;
    while (true) {
        row = service.torrent(info_hash);
        if ((row && done(*row)) || std::chrono::steady_clock::now() >= deadline) {
            return row;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace bittorrent::testing
