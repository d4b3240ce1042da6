// What one plugin can take from the host and the other plugins, tried through
// the real host: builders and natives refuse what passes the limits before they
// build it, compiling is bounded, only regular files of the plugins folder are
// read (without blocking), all plugins together keep to one memory budget, a
// slow plugin holds up no other plugin's events for longer than its own
// handler, plugin lines in the log stay short, each plugin's failures have a
// rate limit of their own, and one name is one plugin.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/configuration.hpp"
#include "plugins/host.hpp"
#include "plugins/loader.hpp"
#include "plugins/log_text.hpp"
#include "plugins/plugin_files.hpp"
#include "plugins/ui_registry.hpp"
#include "support/host_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using swarmkeep::log::Level;
using namespace std::chrono_literals;
using plugins::Permission;
using plugins::PermissionSet;
using plugins_test::HostTest;

// --- What one event call may build or spend ---------------------------------

struct BoundCase {
    const char* name;
    const char* handler;  // the body of a_probe's on_tick
    const char* awaited;  // the record that ends it
    bool failure = true;  // awaited follows "plugin a_probe: on_tick failed: "
};

std::ostream& operator<<(std::ostream& os, const BoundCase& c) { return os << c.name; }

class HostBounds : public plugins_test::HostTest, public testing::WithParamInterface<BoundCase> {
protected:
    // The error records so far, for a failure's message.
    [[nodiscard]] std::string errors() const {
        std::string out;
        for (const auto& r : capture.records()) {
            if (r.level == Level::error) {
                out += r.message.substr(0, 300) + "\n";
            }
        }
        return out;
    }
};

// Each handler asks for gigabytes or minutes in one call; it ends at once with
// the limit's error (or, within the limits, with its answer), and the next
// plugin is served right after.
TEST_P(HostBounds, ACallEndsAtItsLimitsBeforeItBuildsOrSpends) {
    write("a_probe", std::string("fn f(x) { }\nfn on_tick() { ") + GetParam().handler + " }\n");
    write("b_counts", "fn on_tick() { log(\"b ticks\"); }\n");
    switch_plugins(true);
    ASSERT_TRUE(wait_record(Level::info, "plugin host running with 2 plugin(s)"));
    clock->advance(60s);
    const std::string awaited =
        GetParam().failure ? std::string("plugin a_probe: on_tick failed: ") + GetParam().awaited : GetParam().awaited;
    EXPECT_TRUE(wait_record(GetParam().failure ? Level::error : Level::info, awaited, 60s)) << errors();
    EXPECT_TRUE(wait_line("b ticks", 1, 60s));
}

INSTANTIATE_TEST_SUITE_P(Plugins, HostBounds,
                         testing::Values(
                             // 20,000 copies of one 8 MiB text: 160 GB of JSON.
                             BoundCase{"json_of_curried_copies",
                                       "let s = \"\"; s.pad(8388600, 'a'); let p = Fn(\"f\").curry(s); let a = [];"
                                       " for i in 0..20000 { a.push(p); } #{a: a}.to_json();",
                                       "Length of string too large"},
                             // 1,024 placeholders, each to be an 8 MiB text.
                             BoundCase{
                                 "translation_of_many_placeholders",
                                 "let k = \"\"; k.pad(3072, \"{0}\"); let v = \"\"; v.pad(8388608, 'x'); t(k, v);",
                                 "Length of string too large"},
                             // The first argument brings in a million "{1}", each to be 16 bytes.
                             BoundCase{"translation_of_three_arguments",
                                       "let k = \"\"; k.pad(3072, \"{0}\"); let one = \"\"; one.pad(3072, \"{1}\");"
                                       " t(k, one, \"0123456789abcdef\");",
                                       "Length of string too large"},
                             // A million placeholders in a 3 MiB key, filled in one pass.
                             BoundCase{"translation_of_a_long_key",
                                       "let k = \"\"; k.pad(3145728, \"{0}\"); log(`filled ${t(k, \"y\").len()}`);",
                                       "a_probe: filled 1048576", false},
                             // A match of 1 MiB through a program of 3,000 instructions is charged
                             // before it runs, as RE2's slowest way through such a text would take
                             // (minutes for a crafted pattern), though this pattern finds at once
                             // that the text lacks its first letter.
                             BoundCase{"regex_through_a_large_program",
                                       "let s = \"\"; s.pad(1048576, \"ab\");"
                                       " log(`matched ${regex_match(\"x{1000}x{1000}x{1000}\", s)}`);",
                                       "Too many operations"},
                             // Four million statements to compile.
                             BoundCase{"eval_of_a_long_text", "let code = \"\"; code.pad(8388608, \"1;\"); eval(code);",
                                       "Script is too large to compile: more than 100000 tokens"}),
                         [](const testing::TestParamInfo<BoundCase>& p) { return std::string(p.param.name); });

// --- Files of the plugins folder --------------------------------------------

class HostFiles : public plugins_test::HostTest {};

// Only regular files of the folder (or links to them within it) are read, each
// within its size and token budget, without blocking on a FIFO; every other
// plugin loads as before, also the one whose translations file is a FIFO.
TEST_F(HostFiles, OnlyRegularFilesWithinTheirBudgetsAreRead) {
    fs::create_directories(folder());
    write("good", "fn on_tick() { log(`good ${t(\"k\")}`); }\n");
    // Read without blocking: a FIFO without a writer would hold the host for good.
    ASSERT_EQ(::mkfifo((folder() / "good_translations.json").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((folder() / "fifo.rhai").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", folder() / "zero.rhai");
    fs::create_symlink(folder() / "good.rhai", folder() / "alias.rhai");
    fs::create_symlink(folder() / "fifo.rhai", folder() / "fifo_alias.rhai");
    {
        std::ofstream big(folder() / "big.rhai", std::ios::binary);
        const std::string line(1 << 20, ' ');
        for (int i = 0; i < 32; ++i) {
            big << line;
        }
    }
    std::string many;
    for (int i = 0; i < 60000; ++i) {
        many += "1;";
    }
    write("many", many);
    switch_plugins(true);
    ASSERT_TRUE(wait_record(Level::info, "plugin host running with 2 plugin(s)", 60s));
    EXPECT_TRUE(capture.contains(Level::info, "loaded plugin alias with: no permissions"));
    EXPECT_TRUE(capture.contains(Level::info, "loaded plugin good with: no permissions"));
    EXPECT_TRUE(capture.contains(Level::error, "plugin fifo: cannot read: not a regular file"));
    EXPECT_TRUE(capture.contains(Level::error, "plugin fifo_alias: cannot read: not a regular file"));
    EXPECT_TRUE(
        capture.contains(Level::error, "plugin zero: cannot read: a link that leads out of the plugins folder"));
    EXPECT_TRUE(capture.contains(Level::error, "plugin big: cannot read: larger than 1048576 bytes"));
    EXPECT_TRUE(capture.contains(Level::error, "plugin many: Script is too large to compile: more than 100000 tokens"));
    clock->advance(60s);
    EXPECT_TRUE(wait_line("good k", 2));
    // The listing reads them the same way.
    const auto listed = plugins::list(folder(), config());
    ASSERT_EQ(listed.size(), 7u);
    for (const auto& row : listed) {
        EXPECT_EQ(row.error.has_value(), row.name == "many") << row.name;
    }
}

// One name is one plugin, with one approval and one data store: of two files
// whose names differ only in the extension's letter case neither loads, so the
// newcomer can neither run under the approval nor read the approved one's data.
TEST_F(HostFiles, TwoFilesOfOneNameAreBothRefused) {
    fs::create_directories(folder());
    std::ofstream(folder() / "dup.RHAI", std::ios::binary)
        << "//! permissions: data\nfn on_tick() { log(`read ${data_get(\"secret\")}`); }\n";
    write("dup",
          "//! permissions: data\nfn on_session_start() { data_set(\"secret\", \"s3cret\"); log(\"stored\"); }\n");
    plugins::set_grant(config(), "dup", PermissionSet{Permission::data});
    switch_plugins(true);
    ASSERT_TRUE(wait_record(Level::info, "plugin host running with 0 plugin(s)"));
    for (const char* file : {"dup.RHAI", "dup.rhai"}) {
        EXPECT_TRUE(capture.contains(Level::warn, std::string("plugin dup: two plugin files are named dup: rename or "
                                                              "remove one; ") +
                                                      file + " is not loaded"));
    }
    clock->advance(60s);
    switch_plugins(false);
    ASSERT_TRUE(wait_record(Level::info, "plugin host stopped"));
    EXPECT_EQ(count("stored"), 0u);
    EXPECT_EQ(count("read s3cret"), 0u);
    const auto listed = plugins::list(folder(), config());
    ASSERT_EQ(listed.size(), 2u);
    for (const auto& row : listed) {
        EXPECT_EQ(row.error, "two plugin files are named dup: rename or remove one");
    }
}

// --- All plugins together ------------------------------------------------------

// Three plugins each keep 16 MiB more on every tick, up to 192 MiB each (within
// its own budget): together they would pass the budget of all plugins, and one
// of them is stopped there, by that budget and not by its own.
TEST_F(HostTest, AllPluginsTogetherKeepToOneMemoryBudget) {
    const std::string hoard =
        "let kept = [];\n"
        "fn on_tick() { if kept.len() < 192 { let s = \"\"; s.pad(1048576, \"aaaaaaaa\");"
        " for i in 0..16 { let t = s + i; kept.push(|| t.len()); } } log(\"held\"); }\n";
    for (const char* name : {"a", "b", "c"}) {
        write(name, hoard);
    }
    switch_plugins(true);
    ASSERT_TRUE(wait_record(Level::info, "plugin host running with 3 plugin(s)"));
    const auto stopped = [&] {
        std::size_t n = 0;
        for (const auto& r : capture.records()) {
            n += r.message.find("on_tick failed: Size of data too large: the scripts that share this memory") !=
                 std::string::npos;
        }
        return n;
    };
    for (std::size_t ticks = 1; ticks <= 12 && stopped() == 0; ++ticks) {
        clock->advance(60s);
        ASSERT_TRUE(wait_line("held", 3 * ticks, 60s) || stopped() != 0) << "tick " << ticks;
    }
    EXPECT_GE(stopped(), 1u);
    for (const auto& r : capture.records()) {
        EXPECT_EQ(r.message.find("a script's values may hold"), std::string::npos) << r.message;
    }
}

// --- Events of several plugins -------------------------------------------------

// a_slow takes most of a second over each of its events; the five events of
// b_fast that came while it took its first wait for that one handler only, not
// for a_slow's four others that came before them.
TEST_F(HostTest, ASlowPluginHoldsUpTheOthersForOneHandlerOnly) {
    write("a_slow", "fn on_ui_button(id, input) { log(`a ${id}`); sleep(0.8); }\n");
    write("b_fast", "fn on_ui_button(id, input) { log(`b ${id}`); }\n");
    switch_plugins(true);
    ASSERT_TRUE(wait_record(Level::info, "plugin host running with 2 plugin(s)"));
    for (int i = 1; i <= 5; ++i) {
        for (const char* plugin : {"a_slow", "b_fast"}) {
            ASSERT_EQ(plugins::ui_hook_event(false, plugins::ui_event::Button{plugin, std::to_string(i), ""}),
                      plugins::EventOutcome::queued);
        }
    }
    ASSERT_TRUE(wait_line("a 5", 1, 60s));
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"a 1", "b 1", "b 2", "b 3", "b 4", "b 5", "a 2", "a 3", "a 4", "a 5"}));
}

// --- The log -------------------------------------------------------------------

// A plugin's line of 8 MiB reaches the log cut to a few KiB, with a mark.
TEST_F(HostTest, APluginsLinesAreCutWithAMark) {
    write("a_loud", "let s = \"\"; s.pad(8388608, 'x'); log(s);\n");
    switch_plugins(true);
    ASSERT_TRUE(wait_record(Level::info, "plugin host running with 1 plugin(s)"));
    bool found = false;
    for (const auto& r : capture.records()) {
        if (r.target == "plugin") {
            found = true;
            EXPECT_LT(r.message.size(), plugins::max_log_text_bytes + 64);
            EXPECT_TRUE(r.message.ends_with(" [... 8388608 bytes in all]")) << r.message.substr(r.message.size() - 64);
        }
    }
    EXPECT_TRUE(found);
}

// The log as it is written to its file (captures see every record; the limits
// of repeats apply on the way to the outputs).
class LogFile {
public:
    explicit LogFile(fs::path file) : m_file(std::move(file)) {
        auto filter = swarmkeep::log::Filter::parse("info");
        swarmkeep::log::install(std::move(*filter), swarmkeep::log::Outputs{m_file, false, false, 0});
    }
    ~LogFile() { swarmkeep::log::shutdown(); }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    [[nodiscard]] std::vector<std::string> lines_with(std::string_view text) const {
        std::ifstream in(m_file);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            if (line.find(text) != std::string::npos) {
                out.push_back(line);
            }
        }
        return out;
    }

private:
    fs::path m_file;
};

// Twelve plugins fail on every tick; each has a failure limit of its own, so the
// last of them is logged as the first is. Its own burst of failures is held
// back past the log's burst, and the next one that passes says how many were.
TEST_F(HostTest, EachPluginHasAFailureLimitOfItsOwn) {
    LogFile log(fixture.store.folder() / "run.log");
    for (int i = 0; i < 11; ++i) {
        write("a" + std::to_string(10 + i), "fn on_tick() { throw \"no\"; }\n");
    }
    write("z_victim",
          "fn on_tick() { throw \"tick\"; }\nfn on_ui_button(id, input) { log(`button ${id}`); throw id; }\n");
    switch_plugins(true);
    ASSERT_TRUE(wait_record(Level::info, "plugin host running with 12 plugin(s)"));
    clock->advance(60s);
    ASSERT_TRUE(wait_record(Level::error, "plugin z_victim: on_tick failed: "));
    EXPECT_EQ(log.lines_with("plugin z_victim: on_tick failed: ").size(), 1u);
    // Its tick and twelve buttons at one moment: ten pass, three are held back.
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(plugins::ui_hook_event(false, plugins::ui_event::Button{"z_victim", std::to_string(i), ""}),
                  plugins::EventOutcome::queued);
    }
    ASSERT_TRUE(wait_line("button 11"));
    EXPECT_EQ(log.lines_with("plugin z_victim: on_ui_button failed: ").size(), 9u);
    clock->advance(1s);
    ASSERT_EQ(plugins::ui_hook_event(false, plugins::ui_event::Button{"z_victim", "last", ""}),
              plugins::EventOutcome::queued);
    ASSERT_TRUE(
        plugins_test::eventually([&] { return !log.lines_with("on_ui_button failed: Runtime error: last").empty(); }));
    EXPECT_EQ(log.lines_with("plugin z_victim: 3 more failures were not logged").size(), 1u);
}

}  // namespace
