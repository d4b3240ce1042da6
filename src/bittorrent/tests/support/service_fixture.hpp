// The torrent service started on a private, quiet profile for the facade tests:
// no DHT, local discovery or uTP, and strict mode over an unused proxy (peers
// and trackers are not proxied) so that no UPnP search leaves the machine. It
// says the port it listens on, so that peers of the tests can dial it.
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
// listener on port 0: the system gives it a free port as it binds, where a port
// picked free beforehand could be taken by another test before the service binds
// it. The running service says which (listen_port_of).
void make_quiet(const core::Configuration& config, const std::filesystem::path& downloads,
                std::uint16_t proxy_port = 9);

// The port the running service listens on; 0 when it does not listen.
[[nodiscard]] std::uint16_t listen_port_of(const bittorrent::session::Session& service);

class ServiceFixture {
public:
    ServiceFixture();
    // Stops the service it started, as the run loop does at shut-down.
    ~ServiceFixture();
    ServiceFixture(const ServiceFixture&) = delete;
    ServiceFixture& operator=(const ServiceFixture&) = delete;

    // Null (with a test failure) when the service does not start.
    std::shared_ptr<bittorrent::session::Session> start();
    // Stops the service it started, as the run loop does at shut-down, so that
    // start() brings another up on the same profile; the caller lets go of the
    // service first.
    void stop();

    [[nodiscard]] core::Configuration config() const { return store.config(); }
    // The default save folder.
    [[nodiscard]] std::filesystem::path downloads() const { return store.folder() / "downloads"; }
    // The port the started service listens on; 0 before it starts.
    [[nodiscard]] std::uint16_t listen_port() const { return m_service ? listen_port_of(*m_service) : 0; }

    SettingsStore store{SettingsStore::Start::migrated};

private:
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
