// The torrent service started on a private, quiet profile for the facade tests:
// no DHT, local discovery or uTP, and strict mode over an unused proxy (peers
// and trackers are not proxied) so that no UPnP search leaves the machine. It
// listens on a known port, so that peers of the tests can dial it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bittorrent/session.hpp"
#include "support/settings_store.hpp"

namespace fw_test {

// Quiet settings for a service on a test profile: no DHT, local discovery or uTP,
// strict mode over a proxy that is never used for peers or trackers (so that no
// UPnP search leaves the machine), downloads into the given folder, and a TCP
// listener on a port free a moment ago, which is returned.
std::uint16_t make_quiet(const core::Configuration& config, const std::filesystem::path& downloads,
                         std::uint16_t proxy_port = 9);

class ServiceFixture {
public:
    ServiceFixture();
    // Stops the service it started, as the run loop does at shut-down.
    ~ServiceFixture();
    ServiceFixture(const ServiceFixture&) = delete;
    ServiceFixture& operator=(const ServiceFixture&) = delete;

    // Null (with a test failure) when the service does not start.
    std::shared_ptr<bittorrent::session::Session> start();

    [[nodiscard]] core::Configuration config() const { return store.config(); }
    // The default save folder.
    [[nodiscard]] std::filesystem::path downloads() const { return store.folder() / "downloads"; }
    [[nodiscard]] std::uint16_t listen_port() const { return m_port; }

    SettingsStore store{SettingsStore::Start::migrated};

private:
    std::uint16_t m_port = 0;
    std::shared_ptr<bittorrent::session::Session> m_service;
};

// A tmpfs of the given size mounted on an existing folder for one test (needs
// root; ok() says whether it worked), detached again when this goes.
class TmpfsMount {
public:
    TmpfsMount(const std::filesystem::path& folder, std::size_t bytes);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    [[nodiscard]] bool ok() const { return m_mounted; }

private:
    std::filesystem::path m_folder;
    bool m_mounted = false;
};

// The torrent's state as the lists show it; none when the service lacks it.
[[nodiscard]] std::optional<bittorrent::session::TorrentStatus> state_of(bittorrent::session::Session& service,
                                                                         const std::string& info_hash);
// The log texts of the error events waiting in the receiver.
[[nodiscard]] std::vector<std::string> error_texts(bittorrent::session::EventReceiver& events);

}  // namespace fw_test
