// Helpers of the tests that run whole engine sessions on loopback.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "swarmkeep/session/options.hpp"

namespace swarmkeep {
class ManagedTorrent;
}  // namespace swarmkeep

namespace session_test {

// base with a TCP and uTP listener on 127.0.0.1 (port from the kernel), its store
// in store, fast resume, and no DHT or local discovery.
[[nodiscard]] swarmkeep::session::SessionOptions loopback_options(const std::filesystem::path& store,
                                                                  swarmkeep::session::SessionOptions base = {});

// Polls done until it holds or the bound passes; done's last answer.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds bound);

// Live, and nothing selected is still needed.
[[nodiscard]] bool finished(const std::shared_ptr<swarmkeep::ManagedTorrent>& torrent);

// Logs to the console at the levels FW_TEST_LOG names ("swarmkeep=debug"), if set.
void log_from_environment();

}  // namespace session_test
