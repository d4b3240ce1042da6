// The plugin host fixture.
#include "support/host_fixture.hpp"

#include <algorithm>
#include <fstream>

#include "core/settings.hpp"
#include "plugins/builtins.hpp"
#include "plugins/host.hpp"
#include "plugins/permissions.hpp"
#include "plugins/plugin_files.hpp"
#include "plugins/ui_registry.hpp"

namespace plugins_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the plugin host on a temporary profile's service, so that a test can steer it and read back
// what it did. SetUp calls before_start ahead of the service, so settings stored there are in
// place when it starts. The host itself waits for switch_plugins, after which tests poll the
// captured log or the window state until a time limit.
void HostTest::SetUp() {
    plugins::ui_shutdown();
    before_start();
    service = fixture.start();
    ASSERT_TRUE(service);
    clock = std::make_shared<ManualClock>();
}

void HostTest::TearDown() {
    // Without a service SetUp stopped at its assertion, so there is nothing to switch off.
    if (service) {
        switch_plugins(false);
    }
    EXPECT_TRUE(plugins::wait_until_stopped(30s));
    EXPECT_FALSE(plugins::host_running());
}

fs::path HostTest::folder() const { return plugins::plugin_dir(profile); }

void HostTest::write(const std::string& name, std::string_view text) const {
    fs::create_directories(folder());
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before a later switch_plugins.
    std::ofstream(folder() / (name + ".rhai"), std::ios::binary) << text;
}

void HostTest::install_builtin(std::string_view name) const {
    for (const auto& b : plugins::builtin_plugins()) {
        if (b.name != name) {
            continue;
        }
        write(std::string(b.name), b.script);
        std::ofstream(folder() / (std::string(b.name) + "_translations.json"), std::ios::binary) << b.translations;
        // approved() wants a grant equal to the declared set, so it is taken from the same header.
        plugins::set_grant(config(), b.name, plugins::parse_header(b.script).permissions);
        return;
    }
    ADD_FAILURE() << "no built-in plugin " << name;
}

void HostTest::switch_plugins(bool on) {
    // Stored first, because start gets the configuration and no on/off argument.
    core::settings::plugins::enabled.set(config(), on);
    plugins::start(service, config(), profile, plugins::HostOptions{clock, nullptr});
}

std::vector<std::string> HostTest::lines() const {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
        // Each line carries its plugin's name first ("name: text").
        if (const auto colon = r.message.find(": "); r.target == "plugin" && colon != std::string::npos) {
            out.push_back(r.message.substr(colon + 2));
        }
    }
    return out;
}

std::size_t HostTest::count(const std::string& line) const {
    const auto all = lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
}

bool HostTest::wait_line(const std::string& line, std::size_t n, std::chrono::milliseconds bound) const {
    // Counts from the start of the capture, not from this call: to await a second appearance, pass
    // 2.
    return eventually([&] { return count(line) >= n; }, bound);
}

bool HostTest::wait_record(swarmkeep::log::Level level, const std::string& text,
                           std::chrono::milliseconds bound) const {
    return eventually([&] { return capture.contains(level, text); }, bound);
}

bool HostTest::wait_state(const std::string& plugin, const std::function<bool(const plugins::PluginUiState&)>& done,
                          std::chrono::milliseconds bound) const {
    return eventually(
        [&] {
            const auto state = plugins::ui_state(plugin);
            // While the plugin has no state yet, done is not called and the wait goes on.
            return state && done(*state);
        },
        bound);
}

}  // namespace plugins_test
