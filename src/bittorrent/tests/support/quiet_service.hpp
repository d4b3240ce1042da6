// A torrent service started by a test on a private profile with quiet settings:
// no DHT, no local discovery, TCP only, and strict mode over an unused proxy so
// that no UPnP search leaves the machine. Peer and tracker connections go direct.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bittorrent/session.hpp"
#include "support/settings_store.hpp"

namespace bittorrent::testing {

class QuietService {
public:
    QuietService();

    // Null (with a test failure) when the service does not start.
    std::shared_ptr<bittorrent::session::Session> start() const;
    // The port the service started last listens on; 0 before a start or once it is gone.
    [[nodiscard]] std::uint16_t listen_port() const;
    [[nodiscard]] std::filesystem::path downloads() const { return m_store.folder() / "downloads"; }
    [[nodiscard]] const fw_test::SettingsStore& store() const noexcept { return m_store; }

private:
    fw_test::SettingsStore m_store;
    mutable std::weak_ptr<bittorrent::session::Session> m_started;
};

// Polls the service's row for the torrent until done() holds for it or the bound
// passes; the last row seen (none while the service does not list the torrent).
std::optional<bittorrent::session::TorrentSummary> wait_for_row(
    bittorrent::session::Session& service, const std::string& info_hash,
    const std::function<bool(const bittorrent::session::TorrentSummary&)>& done, std::chrono::seconds bound);

}  // namespace bittorrent::testing
