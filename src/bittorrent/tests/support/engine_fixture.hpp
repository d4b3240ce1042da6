// A real engine session for the service operation tests: a runtime, engine
// sessions listening on 127.0.0.1 with their own session folders, and torrents of
// generated data added as seeders or leechers.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/live_harness.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/session/session.hpp"
#include "temp_dir.hpp"

namespace fw_test {

// The torrent's identifier text.
[[nodiscard]] std::string hash_text(const live_test::GeneratedTorrent& torrent);

// Polls until done() holds or the bound passes.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(30));

class EngineFixture {
public:
    EngineFixture() = default;
    ~EngineFixture();

    // A session listening on a kernel-chosen loopback port, its folder below the
    // fixture's temporary folder.
    std::shared_ptr<swarmkeep::session::Session> start(const std::string& name);
    // The same with the service's restore hook: a start of a name that ran before
    // restores the torrents its session folder keeps.
    std::shared_ptr<swarmkeep::session::Session> start(const std::string& name,
                                                       swarmkeep::session::RestoreHook restore_hook);
    // Stops the session, as the service does on its way out.
    void stop(const std::shared_ptr<swarmkeep::session::Session>& session);
    // Adds the torrent from its bytes, its files in folder/name.
    swarmkeep::TorrentHandle add(swarmkeep::session::Session& session, const live_test::GeneratedTorrent& torrent,
                                 const std::filesystem::path& folder, swarmkeep::session::AddParams params = {});
    // The handle the session now holds for the torrent (after a re-add, a new one).
    static swarmkeep::TorrentHandle current(const swarmkeep::session::Session& session,
                                            const live_test::GeneratedTorrent& torrent);
    static bool finished(const swarmkeep::TorrentHandle& t);
    // Waits until the session's handle of the torrent is live and complete.
    static bool wait_complete(const swarmkeep::session::Session& session, const live_test::GeneratedTorrent& torrent,
                              std::chrono::seconds bound = std::chrono::seconds(60));

    [[nodiscard]] const std::filesystem::path& dir() const { return m_dir.path(); }
    swarmkeep::runtime::Runtime& rt() { return m_rt; }

private:
    TempDir m_dir;
    swarmkeep::runtime::Runtime m_rt{2};
    std::vector<std::shared_ptr<swarmkeep::session::Session>> m_sessions;
};

}  // namespace fw_test
