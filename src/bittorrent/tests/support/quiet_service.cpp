#include "support/quiet_service.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "core/profile.hpp"
#include "core/records.hpp"
#include "opentracker_process.hpp"

namespace bittorrent::testing {

QuietService::QuietService() : m_store(fw_test::SettingsStore::Start::migrated) {
    const auto config = m_store.config();
    using namespace core::configuration;
    for (const char* key : {"libtorrent.enable_dht", "libtorrent.enable_lsd", "libtorrent.enable_utp"}) {
        set_bool(config, key, false);
    }
    set_bool(config, "network.strict", true);
    set_i64(config, "libtorrent.proxy_type", 1);
    set_string(config, "libtorrent.proxy_host", "127.0.0.1");
    set_i64(config, "libtorrent.proxy_port", 9);
    set_string(config, "default_save_path", downloads().string());
    m_listen_port = tracker_test::detail::free_port();
    const auto rows = core::database::list_listen_interfaces(config.database());
    const std::int32_t id = rows && !rows->empty() ? rows->front().id : 1;
    EXPECT_TRUE(core::database::upsert_listen_interface(config.database(), id, "0.0.0.0", m_listen_port));
}

std::shared_ptr<bittorrent::session::Session> QuietService::start() const {
    const core::Profile profile(m_store.folder(), std::chrono::system_clock::now(), false);
    auto service = bittorrent::session::Session::start(profile, m_store.config().database(), m_store.config());
    EXPECT_TRUE(service) << service.error().chain();
    return service ? *service : nullptr;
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
