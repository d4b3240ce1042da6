// A service run in a forked child that a test ends with SIGKILL at a chosen
// moment, and the profile it leaves opened again: what the crash tests of the
// torrent records share.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "bittorrent/session.hpp"
#include "core/database.hpp"

namespace fw_test {

// The profile's database, migrated; none when it cannot be opened.
[[nodiscard]] std::optional<core::DatabaseHandle> open_profile(const std::filesystem::path& profile);

// The service on the profile with the quiet settings of the facade tests,
// downloading into profile/downloads; null when it does not start.
[[nodiscard]] std::shared_ptr<bittorrent::session::Session> start_service(const std::filesystem::path& profile,
                                                                          const core::DatabaseHandle& db);

// Ends this process at once, as kill -9 does.
void kill_self();

// Runs body in a forked child to its end; a failure (with the child's exit code)
// unless the child was killed. The test process must run no other thread.
testing::AssertionResult killed_in_child(const std::function<int()>& body);

}  // namespace fw_test
