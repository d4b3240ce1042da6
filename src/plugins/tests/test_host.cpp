// The plugin host with the real torrent service on a temporary profile: start,
// reload and stop through plugins::start, service events in arrival order
// (among them a download from a local aria2c seeder), the tick on a clock the
// test moves, failing handlers, and UI events through the hooks of a fake window.
#include <gtest/gtest.h>

#include "bittorrent/session.hpp"
#include "core/profile.hpp"
#include "core/settings.hpp"
#include "one_peer_tracker.hpp"
#include "plugins/host.hpp"
#include "plugins/plugin_files.hpp"
#include "plugins/ui_registry.hpp"
#include "support/engine_peers.hpp"
#include "support/host_fixture.hpp"
#include "support/programs.hpp"

namespace {

namespace bs = bittorrent::session;
namespace fs = std::filesystem;
using swarmkeep::log::Level;
using namespace std::chrono_literals;

// Logs every event it gets, so that the test can read their order.
constexpr const char* k_events = R"(
fn on_session_start() { log("start"); }
fn on_torrent_added(hash, name) { log(`added ${hash} ${name}`); }
fn on_torrent_completed(hash, name) { log(`completed ${hash} ${name}`); }
fn on_torrent_removed(hash, name) { log(`removed ${hash} ${name}`); }
fn on_error(message) { log(`error ${message}`); }
fn on_tick() { log("tick"); }
fn on_session_stop() { log("stop"); }
)";

class Host : public plugins_test::HostTest {};

TEST_F(Host, SwitchedOffNothingRunsAndEventsGoNowhere) {
    write("events", k_events);
    switch_plugins(false);
    EXPECT_FALSE(plugins::host_running());
    plugins::ui_set_window("events", "W");
    EXPECT_EQ(plugins::ui_hook_event(false, plugins::ui_event::Opened{"events"}), plugins::EventOutcome::dropped);
    EXPECT_TRUE(lines().empty());
}

TEST_F(Host, AnEmptyFolderStillRunsAndReloads) {
    switch_plugins(true);
    ASSERT_TRUE(wait_record(Level::info, "plugin host running with 0 plugin(s)"));
    EXPECT_TRUE(plugins::host_running());
    write("events", k_events);
    switch_plugins(true);
    ASSERT_TRUE(wait_record(Level::info, "plugins reloaded: 1 running"));
    EXPECT_TRUE(wait_line("start"));
    switch_plugins(false);
    ASSERT_TRUE(wait_record(Level::info, "plugin host stopped"));
    EXPECT_EQ(count("stop"), 1u);
    EXPECT_TRUE(plugins::wait_until_stopped(30s));
}

// The Done-when case: events of a real download from a local seeder, in order.
TEST_F(Host, ServiceEventsOfARealDownloadArriveInOrder) {
    if (!bittorrent::testing::have_program("aria2c") || !bittorrent::testing::have_program("mktorrent")) {
        GTEST_SKIP() << "aria2c or mktorrent is not installed";
    }
    const fs::path seed = fixture.store.folder() / "seed";
    const std::uint16_t seeder_port = bittorrent::testing::free_tcp_port();
    tracker_test::OnePeerTracker tracker(seeder_port);
    const auto made = plugins_test::make_torrent(seed, "movie.mkv", 3'000'000, tracker.url(), 17);
    ASSERT_FALSE(made.hash.empty());
    bittorrent::testing::Child aria2;
    auto argv = bittorrent::testing::aria2_args(seed, seeder_port);
    argv.insert(argv.end(), {"--seed-ratio=0", "--check-integrity=true", made.torrent.string()});
    ASSERT_TRUE(aria2.start(argv, fixture.store.folder() / "aria2c.log"));
    ASSERT_TRUE(
        bittorrent::testing::wait_until([&] { return bittorrent::testing::accepts_connections(seeder_port); }, 60s));

    write("events", k_events);
    switch_plugins(true);
    ASSERT_TRUE(wait_line("start"));
    ASSERT_TRUE(service->add_torrent(bs::TorrentFile{made.bytes}, bs::AddTorrentOptions{}));
    ASSERT_TRUE(wait_line("completed " + made.hash + " movie.mkv", 1, 120s))
        << bittorrent::testing::read_text(fixture.store.folder() / "aria2c.log");
    EXPECT_EQ(bittorrent::testing::read_file(fixture.downloads() / "movie.mkv"),
              bittorrent::testing::read_file(made.data));
    ASSERT_TRUE(service->add_torrent(bs::TorrentFile{made.bytes}, bs::AddTorrentOptions{}));
    std::this_thread::sleep_for(3s);
    service->remove_torrent(made.hash, false);
    EXPECT_TRUE(plugins_test::eventually([&] { return !service->contains(made.hash); })) << "still there";
    ASSERT_TRUE(wait_line("removed " + made.hash + " movie.mkv")) << testing::PrintToString(lines());
    switch_plugins(false);
    ASSERT_TRUE(wait_record(Level::info, "plugin host stopped"));
    EXPECT_EQ(lines(), (std::vector<std::string>{"start", "added " + made.hash + " movie.mkv",
                                                 "completed " + made.hash + " movie.mkv",
                                                 "removed " + made.hash + " movie.mkv", "stop"}));
}

TEST_F(Host, ErrorEventsInTheLanguageOfTheLastLoad) {
    write("events", k_events);
    switch_plugins(true);
    ASSERT_TRUE(wait_line("start"));
    const std::vector<std::byte> garbage = {std::byte{'x'}};
    EXPECT_FALSE(service->add_torrent(bs::TorrentFile{garbage}, bs::AddTorrentOptions{}));
    const auto first_error = [&](const std::string& prefix) {
        for (const auto& l : lines()) {
            if (l.starts_with(prefix)) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(plugins_test::eventually([&] { return first_error("error Failed to add the torrent: "); }));
    core::settings::locale_name.set(config(), "de-DE");
    switch_plugins(true);
    ASSERT_TRUE(wait_line("start", 2));
    EXPECT_FALSE(service->add_torrent(bs::TorrentFile{garbage}, bs::AddTorrentOptions{}));
    EXPECT_TRUE(plugins_test::eventually(
        [&] { return first_error("error Torrent konnte nicht hinzugef\xc3\xbcgt werden: "); }));
}

TEST_F(Host, TicksComeEverySixtySecondsAndAreNotMadeUp) {
    write("events", k_events);
    switch_plugins(true);
    ASSERT_TRUE(wait_line("start"));
    clock->advance(59s);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(count("tick"), 0u);
    clock->advance(1s);
    ASSERT_TRUE(wait_line("tick"));
    // A long delay gives one tick, and the next one counts from it.
    clock->advance(10min);
    ASSERT_TRUE(wait_line("tick", 2));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(count("tick"), 2u);
    clock->advance(60s);
    EXPECT_TRUE(wait_line("tick", 3));
}

TEST_F(Host, AFailingHandlerIsLoggedAndItsPluginStays) {
    write("a_fails", "let n = 0;\nfn on_tick() { n += 1; throw `boom ${n}`; }\n");
    write("b_counts", "fn on_tick() { log(\"b ticks\"); }\n");
    switch_plugins(true);
    ASSERT_TRUE(wait_record(Level::info, "plugin host running with 2 plugin(s)"));
    clock->advance(60s);
    ASSERT_TRUE(wait_record(Level::error, "plugin a_fails: on_tick failed: Runtime error: boom 1"));
    ASSERT_TRUE(wait_line("b ticks"));
    clock->advance(60s);
    EXPECT_TRUE(wait_record(Level::error, "plugin a_fails: on_tick failed: Runtime error: boom 2"));
    EXPECT_TRUE(wait_line("b ticks", 2));
}

// Plugins without permissions need no approval, so these run as soon as they are
// in the folder: trees nested far deeper than the native stack holds.
constexpr const char* k_deep_top_level = R"~(let o = ""; let c = "";
for i in 0..30 { o += "("; c += ")"; for j in 0..30 { c += ".abs()"; } }
let s = o + "if d > 0 { d -= 1; eval(s) } else { 0 }" + c;
let d = 63;
eval(s)
)~";

std::string deep_handler() {
    std::string open;
    std::string close;
    for (int i = 0; i < 10; ++i) {
        open += '(';
        close += ')';
        for (int j = 0; j < 10; ++j) {
            close += ".abs()";
        }
    }
    return "fn f(n) { if n > 0 { " + open + "f(n - 1)" + close + " } else { 0 } }\nfn on_tick() { f(63) }\n";
}

TEST_F(Host, PluginsNestingBeyondTheStackFailAndTheOthersRunOn) {
    write("a_deep_load", k_deep_top_level);
    write("b_deep_tick", deep_handler());
    write("c_counts", "fn on_tick() { log(\"c ticks\"); }\n");
    switch_plugins(true);
    ASSERT_TRUE(wait_record(Level::info, "plugin host running with 2 plugin(s)"));
    EXPECT_TRUE(capture.contains(Level::error, "plugin a_deep_load failed on load: Stack overflow"));
    clock->advance(60s);
    ASSERT_TRUE(wait_record(Level::error, "plugin b_deep_tick: on_tick failed: Stack overflow"));
    ASSERT_TRUE(wait_line("c ticks"));
    clock->advance(60s);
    EXPECT_TRUE(wait_line("c ticks", 2));
    switch_plugins(false);
    ASSERT_TRUE(wait_record(Level::info, "plugin host stopped"));
    EXPECT_TRUE(plugins::wait_until_stopped(30s));
}

TEST_F(Host, AReloadRestartsEveryPluginWithFreshVariables) {
    write("c",
          "let n = 0;\nfn on_session_start() { n += 1; log(`start ${n}`); }\n"
          "fn on_session_stop() { log(\"stop\"); }\n");
    switch_plugins(true);
    ASSERT_TRUE(wait_line("start 1"));
    switch_plugins(true);
    ASSERT_TRUE(wait_record(Level::info, "plugins reloaded: 1 running"));
    ASSERT_TRUE(wait_line("start 1", 2));
    EXPECT_EQ(count("start 2"), 0u);
    // A plugin switched off leaves with the reload.
    plugins::set_disabled(config(), "c", false);
    switch_plugins(true);
    ASSERT_TRUE(wait_record(Level::info, "plugins reloaded: 0 running"));
    EXPECT_EQ(count("stop"), 2u);
}

TEST_F(Host, SwitchedOffAndOnBeforeTheStopIsHandledStillRuns) {
    write("events", k_events);
    switch_plugins(true);
    ASSERT_TRUE(wait_line("start"));
    core::settings::plugins::enabled.set(config(), false);
    plugins::start(service, config(), profile, plugins::HostOptions{clock, nullptr});
    core::settings::plugins::enabled.set(config(), true);
    plugins::start(service, config(), profile, plugins::HostOptions{clock, nullptr});
    ASSERT_TRUE(wait_line("start", 2));
    EXPECT_TRUE(plugins_test::eventually([] { return plugins::host_running(); }));
}

TEST_F(Host, UiEventsReachThePluginAndTheWebOpensNoWindow) {
    plugins_test::FakeWindow window;
    write("w",
          "//! permissions: ui\n"
          "fn on_session_start() { ui_window(\"W\"); ui_buttons([#{ id: \"b\", label: \"B\" }]); }\n"
          "fn on_ui_button(id, input) { ui_status(input); ui_show(); }\n");
    plugins::set_grant(config(), "w", plugins::PermissionSet{plugins::Permission::ui});
    switch_plugins(true);
    ASSERT_TRUE(plugins_test::eventually([] { return plugins::ui_state("w").has_value(); }));
    using plugins::ui_event::Button;
    EXPECT_EQ(plugins::ui_hook_event(false, Button{"w", "b", "desk"}), plugins::EventOutcome::queued);
    ASSERT_TRUE(plugins_test::eventually([] { return plugins::ui_state("w")->status == "desk"; }));
    EXPECT_EQ(window.shown(), std::vector<std::string>{"w"});
    EXPECT_EQ(plugins::ui_hook_event(true, Button{"w", "b", "web"}), plugins::EventOutcome::queued);
    ASSERT_TRUE(plugins_test::eventually([] { return plugins::ui_state("w")->status == "web"; }));
    EXPECT_EQ(window.shown(), std::vector<std::string>{"w"});
    EXPECT_EQ(plugins::ui_hook_event(true, Button{"w", "other", ""}), plugins::EventOutcome::refused);
    EXPECT_GT(window.refreshes(), 0);
    // A reload empties the registry until the plugin describes its window again.
    switch_plugins(false);
    ASSERT_TRUE(wait_record(Level::info, "plugin host stopped"));
    EXPECT_TRUE(plugins::ui_windows().empty());
    EXPECT_EQ(plugins::ui_hook_event(false, Button{"w", "b", "late"}), plugins::EventOutcome::dropped);
}

}  // namespace
