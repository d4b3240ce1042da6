// A plugin host on the real torrent service of a temporary profile, for the tests
// that drive plugins through plugins::start: plugins written into the profile's
// plugins folder, a clock the test moves, and the scripts' log lines and the
// host's records read back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bittorrent/session.hpp"
#include "core/profile.hpp"
#include "plugins/ui_registry.hpp"
#include "support/plugin_fixtures.hpp"
#include "support/service_fixture.hpp"
#include "swarmkeep/base/log.hpp"

namespace plugins_test {

class HostTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Settings of the profile a test needs before the service starts.
    virtual void before_start() {}

    [[nodiscard]] core::Configuration config() const { return fixture.config(); }
    [[nodiscard]] std::filesystem::path folder() const;
    // Writes name.rhai into the plugins folder.
    void write(const std::string& name, std::string_view text) const;
    // Writes the built-in plugin and its translations into the plugins folder,
    // switched on and approved for what its header declares.
    void install_builtin(std::string_view name) const;
    // Sets plugins.enabled and calls plugins::start, as Preferences does.
    void switch_plugins(bool on);

    // The scripts' log lines so far, each without the plugin name it begins with.
    [[nodiscard]] std::vector<std::string> lines() const;
    [[nodiscard]] std::size_t count(const std::string& line) const;
    bool wait_line(const std::string& line, std::size_t n = 1,
                   std::chrono::milliseconds bound = std::chrono::seconds(30)) const;
    bool wait_record(swarmkeep::log::Level level, const std::string& text,
                     std::chrono::milliseconds bound = std::chrono::seconds(30)) const;
    // Waits until the plugin's window state satisfies done().
    bool wait_state(const std::string& plugin, const std::function<bool(const plugins::PluginUiState&)>& done,
                    std::chrono::milliseconds bound = std::chrono::seconds(30)) const;

    swarmkeep::log::Capture capture;
    fw_test::ServiceFixture fixture;
    core::Profile profile{fixture.store.folder(), std::chrono::system_clock::now(), false};
    std::shared_ptr<bittorrent::session::Session> service;
    std::shared_ptr<ManualClock> clock;
};

}  // namespace plugins_test
