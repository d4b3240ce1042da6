// A torrent service on a private, quiet profile for the web tests: no DHT,
// local discovery or uTP, strict mode over an unused proxy (so no UPnP search
// leaves the machine), listening on loopback only.
#pragma once

#include <filesystem>
#include <memory>

#include "bittorrent/session.hpp"
#include "core/configuration.hpp"
#include "core/profile.hpp"
#include "temp_dir.hpp"

namespace webui_test {

class WebService {
public:
    WebService();
    // Stores the running state, as the run loop does at its end.
    ~WebService();
    WebService(const WebService&) = delete;
    WebService& operator=(const WebService&) = delete;

    // Starts the service on the first call; null (with a test failure) when it does not start.
    std::shared_ptr<bittorrent::session::Session> session();

    [[nodiscard]] const std::filesystem::path& folder() const { return m_dir.path(); }
    std::shared_ptr<const core::Configuration> config;
    std::shared_ptr<const core::Profile> profile;

private:
    fw_test::TempDir m_dir;
    std::shared_ptr<bittorrent::session::Session> m_session;
};

// A loopback port that was free a moment ago.
std::uint16_t free_port();

}  // namespace webui_test
