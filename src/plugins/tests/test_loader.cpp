// Loading plugins into engines of their own and calling their event functions,
// with the real torrent service and settings database of a temporary profile:
// which plugins load and what is logged, the one run of the top level and its
// repeat before each call, failures that keep the plugin loaded, UI events to the
// one plugin they name, and the engine limits.
#include <gtest/gtest.h>

#include <fstream>

#include "bittorrent/session.hpp"
#include "plugins/api.hpp"
#include "plugins/loader.hpp"
#include "plugins/plugin_files.hpp"
#include "plugins/ui_registry.hpp"
#include "support/plugin_fixtures.hpp"
#include "support/service_fixture.hpp"
#include "swarmkeep/base/log.hpp"

namespace {

namespace fs = std::filesystem;
using plugins::Permission;
using rhai::Value;
using swarmkeep::log::Level;

// Fixture for plugins run against a real service. A test writes scripts with write(), turns them
// into plugins with load() and then checks a log capture. The capture has to be created before the
// calls under test, since much of what they assert is only visible as log records.
class Loader : public testing::Test {
protected:
    // The window registry is reached through free functions and so outlives a single test.
    // Clearing it first keeps a window left by an earlier test out of this one. A failed ASSERT
    // here makes gtest skip the test body, so no test runs with a null service.
    void SetUp() override {
        plugins::ui_shutdown();
        service = fixture.start();
        ASSERT_TRUE(service);
    }
    // gtest calls this even when the test body stopped at a failed ASSERT, so the headless flag
    // set by one test cannot leak into the next.
    void TearDown() override {
        plugins::set_headless_run(false);
        plugins::ui_shutdown();
    }
    // Only computes the path; the folder does not exist until write() or a test creates it.
    [[nodiscard]] fs::path folder() const { return fixture.store.folder() / "plugins"; }
    // Binary mode puts the bytes on disk exactly as given, which the invalid UTF-8 case relies on.
    // Writing the same name again replaces the content.
    void write(const std::string& file, std::string_view text) const {
        fs::create_directories(folder());
        std::ofstream(folder() / file, std::ios::binary) << text;
    }
    // EXPECT is used because ASSERT cannot return from a function with a result. A failed listing
    // therefore marks the test as failed and goes on with an empty list instead of dereferencing
    // the missing value.
    std::vector<plugins::LoadedPlugin> load() {
        auto files = plugins::plugin_files(folder());
        EXPECT_TRUE(files);
        return plugins::load_plugins(service, fixture.config(), files ? *files : std::vector<fs::path>{});
    }
    // Keeps the order of the loaded plugins, so comparing the result with a vector checks the load
    // order as well as the selection.
    static std::vector<std::string> names(const std::vector<plugins::LoadedPlugin>& loaded) {
        std::vector<std::string> out;
        for (const auto& p : loaded) {
            out.push_back(p.name);
        }
        return out;
    }
    // Collects what scripts logged themselves and leaves out the host's records, which use another
    // target. For example "c: tick 1" becomes "tick 1".
    static std::vector<std::string> script_lines(const swarmkeep::log::Capture& capture) {
        std::vector<std::string> out;
        for (const auto& r : capture.records()) {
            // Each line carries its plugin's name first ("name: text").
            if (const auto colon = r.message.find(": "); r.target == "plugin" && colon != std::string::npos) {
                // The cut is at the first separator only, so "x: Module x: two files" keeps its
                // second colon. The npos check above matters because npos + 2 wraps round to 1 and
                // would return a mangled line.
                out.push_back(r.message.substr(colon + 2));
            }
        }
        return out;
    }

    // Declared before the service, so it is destroyed after it: the test's own service pointer is
    // released while the temporary profile still exists.
    fw_test::ServiceFixture fixture;
    std::shared_ptr<bittorrent::session::Session> service;
};

// One folder holds a file for each way loading can end. Only "plain" and "unknown" get through,
// and each of the others must leave its own log line without stopping the files after it.
TEST_F(Loader, LoadsWhatReadsIsApprovedCompilesAndRunsInFileOrder) {
    write("waiting.rhai", "//! permissions: read\n");
    write("unknown.rhai", "//! permissions: read, telepathy\n");
    // Does not parse, so its record reads "plugin broken: ". The next script parses but throws
    // while its top level runs, which gives the other wording, "failed on load".
    write("broken.rhai", "fn on_tick( {");
    write("failing.rhai", "throw \"no\";");
    write("plain.rhai", "let x = 1;");
    // The byte 0xff can never occur in UTF-8, so this file fails while being read, before any
    // parsing.
    write("bad_text.rhai", "let x = \"\xff\";");
    // A directory with a plugin's extension is still picked up as a candidate and fails only when
    // it is read. The expected text is the Linux message for error 21.
    fs::create_directories(folder() / "folder.rhai");
    // Granting read alone is enough although the header also names telepathy: a word that is no
    // permission is warned about and does not count towards what needs approval.
    plugins::set_grant(fixture.config(), "unknown", plugins::PermissionSet{Permission::read});
    swarmkeep::log::Capture capture;
    const auto loaded = load();
    EXPECT_EQ(names(loaded), (std::vector<std::string>{"plain", "unknown"}));
    EXPECT_TRUE(capture.contains(Level::warn, "plugin waiting is waiting for approval of: read"));
    EXPECT_TRUE(capture.contains(Level::warn, "plugin unknown: unknown permission telepathy, ignored"));
    EXPECT_TRUE(capture.contains(Level::error, "plugin broken: "));
    EXPECT_TRUE(capture.contains(Level::error, "plugin failing failed on load: "));
    EXPECT_TRUE(capture.contains(Level::error, "plugin folder: cannot read: Is a directory (os error 21)"));
    EXPECT_TRUE(capture.contains(Level::error, "plugin bad_text: cannot read: stream did not contain valid UTF-8"));
    EXPECT_TRUE(capture.contains(Level::info, "loaded plugin plain with: no permissions"));
    EXPECT_TRUE(capture.contains(Level::info, "loaded plugin unknown with: read"));
}

// Plugin text in the host's records (errors, names) and the plugins' own lines
// stay on one line each, so a plugin without permissions cannot write a record
// that looks like the host's.
TEST_F(Loader, PluginTextCannotForgeHostRecords) {
    // Has the shape of a host record with level, target and text. Each script below tries to get
    // it to the start of a line of its own by another route: a module name, a thrown value, a log
    // call and a file name.
    const std::string forged = "INFO ferrowisp_gui::plugins: loaded plugin rss with: no permissions";
    // The doubled backslashes leave the escapes to the script engine, so the module name holds a
    // real NUL and a real newline when it comes back inside the error.
    write("imports.rhai", "import \"a\\x00b\\n" + forged + "\";\n");
    write("throws.rhai", "throw \"x\\r\\n" + forged + "\";\n");
    // These are terminal control sequences: cursor up one line, then erase that line. Printed raw,
    // they would replace the record before this one on a terminal.
    write("logs.rhai", "log(\"\\x1b[1A\\x1b[2K" + forged + "\");\n");
    // Here the newline is in the file name itself, which POSIX file systems allow, so the plugin's
    // name carries it into the "loaded plugin" record.
    write("named\n" + forged + ".rhai", "let x = 1;\n");
    swarmkeep::log::Capture capture;
    (void)load();
    for (const auto& r : capture.records()) {
        // The length 4 is needed because the set contains a NUL; built from the bare literal, the
        // string would end before it and NUL would go unchecked.
        EXPECT_EQ(r.message.find_first_of(std::string("\n\r\x1b\0", 4)), std::string::npos) << r.message;
        EXPECT_FALSE(r.message.starts_with("INFO")) << r.message;
    }
    // The checks from here on expect control characters as visible text: a newline as \n, NUL as
    // \0 and escape as \x1b. The forged words may appear, but only in the middle of a line.
    EXPECT_TRUE(capture.contains(Level::error, "plugin imports failed on load: "));
    EXPECT_TRUE(capture.contains(Level::error, "a\\0b\\n" + forged));
    EXPECT_TRUE(capture.contains(Level::error, "plugin throws failed on load: Runtime error: x\\r\\n" + forged));
    EXPECT_TRUE(capture.contains(Level::info, "logs: \\x1b[1A\\x1b[2K" + forged));
    EXPECT_TRUE(capture.contains(Level::info, "loaded plugin named\\n" + forged + " with: no permissions"));
}

// A script that asks for more than was approved waits for approval again.
TEST_F(Loader, GrownPermissionsAreNotGranted) {
    // The run call stands at the top level, so loading the script at all would start the program
    // at once and leave the "p runs" record that is checked for below.
    write("p.rhai", "//! permissions: read, execute\nrun(\"/bin/true\");\n");
    plugins::set_grant(fixture.config(), "p", plugins::PermissionSet{Permission::read});
    swarmkeep::log::Capture capture;
    EXPECT_TRUE(load().empty());
    EXPECT_TRUE(capture.contains(Level::warn, "plugin p is waiting for approval of: read, execute"));
    EXPECT_FALSE(capture.contains(Level::info, "p runs /bin/true"));
    // With both permissions granted the unchanged file loads, which shows that the approval was
    // the only thing holding it back.
    plugins::set_grant(fixture.config(), "p", plugins::PermissionSet{Permission::read, Permission::execute});
    EXPECT_EQ(load().size(), 1u);
}

// A new file beside an approved plugin, of the same name in other letter case
// ("x.RHAI" sorts before "x.rhai"), never runs under the approval nor reads the
// plugin's data: while the name is shared neither file loads or is imported,
// and the approval stays, so removing the newcomer brings the plugin back.
TEST_F(Loader, ASecondFileOfAnApprovedNameTakesNothingOver) {
    write("x.rhai",
          "//! permissions: data\nfn on_session_start() { data_set(\"secret\", \"s3cret\"); }\n"
          "fn on_tick() { log(`approved reads ${data_get(\"secret\")}`); }\n");
    // Both x files will declare exactly this set, so the approval by itself could not tell them
    // apart; the shared name has to be what stops them.
    plugins::set_grant(fixture.config(), "x", plugins::PermissionSet{Permission::data});
    {
        // The inner scope destroys this first set of plugins before the folder is loaded again.
        // What on_session_start stored must then come from the saved data and not from a live
        // engine.
        auto approved = load();
        ASSERT_EQ(names(approved), std::vector<std::string>{"x"});
        plugins::call_event(approved, "on_session_start", {});
    }
    write("x.RHAI", "//! permissions: data\nfn on_tick() { log(`newcomer reads ${data_get(\"secret\")}`); }\n");
    // Catches the error and logs its message, so the import's refusal can be read from the
    // script's own lines while the importer itself still loads.
    write("importer.rhai", "try { import \"x\" as m; log(\"imported x\"); } catch (e) { log(e.message); }\n");
    swarmkeep::log::Capture capture;
    {
        auto loaded = load();
        EXPECT_EQ(names(loaded), std::vector<std::string>{"importer"});
        plugins::call_event(loaded, "on_tick", {});
    }
    const std::string why = "two plugin files are named x: rename or remove one";
    EXPECT_TRUE(capture.contains(Level::warn, "plugin x: " + why + "; x.RHAI is not loaded"));
    EXPECT_TRUE(capture.contains(Level::warn, "plugin x: " + why + "; x.rhai is not loaded"));
    // A single line proves three things: the import was refused, and on_tick ran in neither of the
    // two x files.
    EXPECT_EQ(script_lines(capture), std::vector<std::string>{"Module x: " + why});
    // Both are listed with the reason; approving either row changes nothing.
    const auto listed = plugins::list(folder(), fixture.config());
    ASSERT_EQ(listed.size(), 3u);
    // Rows follow file order: importer is row 0, x.RHAI row 1 and x.rhai row 2.
    for (const std::size_t i : {std::size_t{1}, std::size_t{2}}) {
        EXPECT_EQ(listed[i].name, "x");
        EXPECT_EQ(listed[i].error, why);
        EXPECT_FALSE(listed[i].approved);
        // A row with an error must not be turned into a grant. Without that, approving it would
        // overwrite the stored {"x":["data"]} that the next check expects unchanged.
        plugins::approve(fixture.config(), listed[i]);
    }
    EXPECT_EQ(plugins::grants_text(plugins::read_grants(fixture.config())), R"({"x":["data"]})");
    // Removing the newcomer is the only change before the reload; no new approval is given.
    fs::remove(folder() / "x.RHAI");
    swarmkeep::log::Capture after;
    auto back = load();
    plugins::call_event(back, "on_tick", {});
    EXPECT_EQ(names(back), (std::vector<std::string>{"importer", "x"}));
    // The import now fails for another reason: x is available again but needs data, which importer
    // lacks. The message appears once although on_tick is sent, because importer defines no
    // on_tick and so its top level is not run again.
    EXPECT_EQ(script_lines(after),
              (std::vector<std::string>{"Module x asks for data, more than plugin importer was granted",
                                        "approved reads s3cret"}));
}

TEST_F(Loader, AWindowInAHeadlessRunIsSaidButLoads) {
    write("w.rhai", "//! permissions: ui\n");
    plugins::set_grant(fixture.config(), "w", plugins::PermissionSet{Permission::ui});
    // Has to be set before load(), since the message is logged while the plugin loads. TearDown()
    // resets it.
    plugins::set_headless_run(true);
    swarmkeep::log::Capture capture;
    EXPECT_EQ(load().size(), 1u);
    EXPECT_TRUE(capture.contains(Level::info, "plugin w asks for a window, but this run has none"));
}

// Although "let count = 0" runs again before each call, the value left by the previous call wins,
// so the ticks count 1, 2, 3 and do not stay at 1.
TEST_F(Loader, VariablesLastWhileTheTopLevelRunsAgainBeforeEachCall) {
    write("c.rhai", "let count = 0;\nlog(\"top\");\nfn on_tick() { count += 1; log(\"tick \" + count); }\n");
    swarmkeep::log::Capture capture;
    auto loaded = load();
    for (int i = 0; i < 3; ++i) {
        plugins::call_event(loaded, "on_tick", {});
    }
    // The expected lines contain four "top" entries, one from the load and three from the ticks.
    // An event without a handler must not even run the top level.
    plugins::call_event(loaded, "on_session_start", {});  // not defined: nothing
    EXPECT_EQ(script_lines(capture),
              (std::vector<std::string>{"top", "top", "tick 1", "top", "tick 2", "top", "tick 3"}));
    // A new load starts from the top again.
    loaded = load();
    plugins::call_event(loaded, "on_tick", {});
    // Nothing of the old engine's variables is carried over: the count restarts at 1, not 4.
    EXPECT_EQ(script_lines(capture).back(), "tick 1");
}

TEST_F(Loader, AFailingHandlerIsLoggedShownAndKeepsItsPlugin) {
    // Two different failures are built in. on_torrent_added takes one parameter where the host
    // passes two, and on_tick loops forever on its first call only, because n is raised before the
    // loop.
    write("f.rhai",
          "//! permissions: ui\nui_window(\"F\");\nlet n = 0;\n"
          "fn on_torrent_added(hash) { }\n"
          "fn on_tick() { n += 1; if n == 1 { loop {} } log(\"tick \" + n); }\n");
    plugins::set_grant(fixture.config(), "f", plugins::PermissionSet{Permission::ui});
    swarmkeep::log::Capture capture;
    auto loaded = load();
    ASSERT_EQ(loaded.size(), 1u);
    // A handler of the right name but the wrong number of parameters is reported as a failure,
    // unlike a handler that is missing altogether, which is passed over silently.
    plugins::call_event(loaded, "on_torrent_added", {Value("h"), Value("n")});
    EXPECT_TRUE(capture.contains(Level::error, "plugin f: on_torrent_added failed: Function not found: "));
    // The failure is also put in the status of the plugin's window. The state is looked up by
    // plugin name and exists because the script opened a window with ui_window.
    EXPECT_TRUE(plugins::ui_state("f")->status.starts_with("on_torrent_added failed: Function not found: "));
    // The endless loop is ended by the operation limit, so this call returns to the test.
    plugins::call_event(loaded, "on_tick", {});
    EXPECT_TRUE(capture.contains(Level::error, "plugin f: on_tick failed: Too many operations"));
    EXPECT_TRUE(plugins::ui_state("f")->status.starts_with("on_tick failed: Too many operations"));
    // The variables keep what the failed call did to them.
    plugins::call_event(loaded, "on_tick", {});
    // On the second call n goes from 1 to 2, which skips the loop. Had the failed call been rolled
    // back, n would be 1 again and the loop would repeat.
    EXPECT_EQ(script_lines(capture).back(), "tick 2");
}

TEST_F(Loader, UiEventsReachTheOnePluginTheyName) {
    const char* handlers =
        "fn on_ui_row(id) { log(`row ${id}`); }\n"
        "fn on_ui_group(id) { log(`group ${id}`); }\n"
        "fn on_ui_button(id, input) { log(`button ${id} ${input}`); }\n"
        "fn on_ui_menu(id) { log(`menu ${id}`); }\n"
        "fn on_file_menu(id, hash, index, name) { log(`file ${id} ${hash} ${type_of(index)} ${index} ${name}`); }\n"
        "fn on_ui_form(id, values) { log(`form ${id} ${values}`); }\n"
        "fn on_ui_form_cancel(id) { log(`cancel ${id}`); }\n"
        "fn on_ui_configure() { log(\"configure\"); }\n"
        "fn on_ui_open() { log(\"open\"); }\n";
    // Both plugins handle on_ui_row, so an event sent to every plugin would show up as an extra "b
    // got it" line.
    write("a.rhai", handlers);
    write("b.rhai", "fn on_ui_row(id) { log(\"b got it\"); }\n");
    swarmkeep::log::Capture capture;
    auto loaded = load();
    using namespace plugins::ui_event;
    // Ten events produce nine lines: the last one names a plugin that is not loaded and must be
    // dropped without an error.
    for (const plugins::UiEvent& e : std::vector<plugins::UiEvent>{
             Row{"a", "r"}, Group{"a", "g"}, Button{"a", "add", "typed text"}, Menu{"a", "m"},
             FileMenu{"a", "play", "abc", 2, "x.mkv"}, Form{"a", "settings", {{"z", "1"}, {"a", ""}}},
             FormCancelled{"a", "settings"}, Configure{"a"}, Opened{"a"}, Row{"gone", "r"}}) {
        plugins::dispatch_ui_event(loaded, e);
    }
    // type_of shows that the file index arrives as a script integer and not as text. The form
    // values were given as z, a and come out sorted by key, with the empty value kept.
    EXPECT_EQ(
        script_lines(capture),
        (std::vector<std::string>{"row r", "group g", "button add typed text", "menu m", "file play abc i64 2 x.mkv",
                                  R"(form settings #{"a": "", "z": "1"})", "cancel settings", "configure", "open"}));
}

// `import` in a plugin reaches only other plugins of the folder that the user
// switched on and approved, asking for no more than the importing plugin has.
TEST_F(Loader, ImportsOnlyApprovedPluginsOfTheFolder) {
    // Needs no permissions and so no approval, which lets main import it. Functions are reachable
    // as they are; the variable has to be exported.
    write("helper.rhai", "fn greet() { \"hello\" }\nlet shared = 7;\nexport shared;\n");
    write("reader.rhai", "//! permissions: read\nfn count() { torrents().len() }\n");
    // Never granted below, so importing it must fail in the same way as loading it.
    write("waiting.rhai", "//! permissions: notify\nfn f() { 1 }\n");
    write("off.rhai", "fn f() { 1 }\n");
    plugins::set_grant(fixture.config(), "reader", plugins::PermissionSet{Permission::read});
    // The last argument says whether the plugin is enabled, so false switches it off. The script
    // asks for no permissions, which leaves the switch as the only obstacle.
    plugins::set_disabled(fixture.config(), "off", false);
    // The two files below really exist and hold valid scripts. Their refusal therefore comes from
    // the form of the name and not from a file that could not be found.
    fs::create_directories(folder() / "sub");
    std::ofstream(folder() / "sub" / "deep.rhai") << "fn f() { 1 }";
    std::ofstream(folder().parent_path() / "outside.rhai") << "fn f() { 1 }";
    // Declares no permissions, so importing "reader" has to fail even though that plugin is
    // approved itself. Each path is tried in its own try block, so one refusal does not end the
    // loop.
    write("main.rhai", R"(import "helper" as h;
log(h::greet() + " " + h::shared);
for path in ["reader", "waiting", "off", "../outside", "sub/deep", "/etc/hostname", "", "missing"] {
    try { import path as m; log("imported " + path); } catch (e) { log(e.message); }
}
fn on_tick() { log(h::greet()); }
)");
    // A plugin granted read may use the approved module that needs it.
    write("reading.rhai", "//! permissions: read\nimport \"reader\" as r;\nlog(`reading ${r::count()}`);\n");
    plugins::set_grant(fixture.config(), "reading", plugins::PermissionSet{Permission::read});
    swarmkeep::log::Capture capture;
    auto loaded = load();
    plugins::call_event(loaded, "on_tick", {});
    const auto lines = script_lines(capture);
    // Guards the fixed indexes below. main is the first file in order that logs, and its top level
    // gives nine lines: the greeting and one message for each of the eight paths.
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(lines[0], "hello 7");
    EXPECT_EQ(lines[1], "Module reader asks for read, more than plugin main was granted");
    EXPECT_EQ(lines[2], "Module waiting is waiting for approval of: notify");
    EXPECT_EQ(lines[3], "Module off is switched off");
    EXPECT_EQ(lines[4], "Module not found: ../outside (a module is another plugin's name)");
    EXPECT_EQ(lines[5], "Module not found: sub/deep (a module is another plugin's name)");
    EXPECT_EQ(lines[6], "Module not found: /etc/hostname (a module is another plugin's name)");
    // The empty name leaves two blanks in the message. "missing" on the next line gets no hint, as
    // it has the form of a plugin name and simply has no file.
    EXPECT_EQ(lines[7], "Module not found:  (a module is another plugin's name)");
    EXPECT_EQ(lines[8], "Module not found: missing");
    // Searched for instead of indexed, because its place depends on how many lines the files
    // before it log. The count is 0 as the service has no torrents.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "reading 0"), lines.end());
    // The next event runs the top level again and finds the module again.
    EXPECT_EQ(lines.back(), "hello");
}

// One script and whether a plugin made of it survives its top level. The name also becomes part of
// the test's name, so it may hold only letters, digits and underscores.
struct LimitCase {
    const char* name;
    const char* script;
    bool loads;
};
// gtest uses this to print the parameter of a failing case; without it the message would show raw
// bytes.
std::ostream& operator<<(std::ostream& os, const LimitCase& c) { return os << c.name; }

// Loader already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class Limits : public Loader, public testing::WithParamInterface<LimitCase> {};

TEST_P(Limits, HoldForTheTopLevel) {
    write("l.rhai", GetParam().script);
    EXPECT_EQ(load().size(), GetParam().loads ? 1u : 0u);
}

// Limits are tested on both sides: 8388608 characters load, one more does not. 0..50001 excludes
// its end and so yields 50001 map entries, one too many. many_small_maps has 20000 maps of 3
// entries, 60000 in all, yet loads; its throw turns lost entries into a failure. In
// nested_bulk_is_bounded each array alone is within bounds, but 50 fills of 50000 make 2.5 million
// elements. Sleeps add up as well: three of 0.4 make 1.2 seconds and fail.
INSTANTIATE_TEST_SUITE_P(
    Plugin, Limits,
    testing::Values(LimitCase{"string_at_the_limit", "let s = \"\"; s.pad(8388608, 'x');", true},
                    LimitCase{"string_past_the_limit", "let s = \"\"; s.pad(8388609, 'x');", false},
                    LimitCase{"array_at_the_limit", "let a = []; a.pad(50000, 0);", true},
                    LimitCase{"array_past_the_limit", "let a = []; a.pad(50001, 0);", false},
                    // Built as JSON text, which is checked once, rather than entry by entry.
                    LimitCase{"map_past_the_limit",
                              "let s = \"{\"; for i in 0..50001 { if i > 0 { s += \",\"; } s += `\"${i}\":0`; }"
                              "let m = parse_json(s + \"}\");",
                              false},
                    LimitCase{"many_small_maps",
                              "let s = \"[\"; for i in 0..20000 { if i > 0 { s += \",\"; } "
                              "s += \"{\\\"x\\\":1,\\\"y\\\":2,\\\"z\\\":3}\"; }"
                              "let a = parse_json(s + \"]\"); if a.len() != 20000 { throw \"lost\"; }",
                              true},
                    LimitCase{"nested_bulk_is_bounded",
                              "let a = []; a.pad(50000, []); for i in 0..50 { a[i].pad(50000, 0); }", false},
                    LimitCase{"endless_loop", "loop {}", false}, LimitCase{"short_sleep", "sleep(0.01);", true},
                    LimitCase{"sleep_past_the_limit", "sleep(5);", false},
                    LimitCase{"sleeps_past_the_limit", "for i in 0..3 { sleep(0.4); }", false},
                    LimitCase{"deep_recursion", "fn f(n) { f(n + 1) } f(0);", false}),
    [](const testing::TestParamInfo<LimitCase>& p) { return std::string(p.param.name); });

// What the host hands over counts as the plugin limits mean it: 10,000 torrent
// maps of 18 entries each fit, though all their entries together pass 50,000.
TEST(PluginLimits, TenThousandTorrentsFit) {
    // Uses a bare engine with the plugins' limits, so the sizes are tested without a service that
    // would need ten thousand torrents.
    rhai::Engine engine;
    engine.set_limits(plugins::plugin_limits());
    engine.register_fn("torrents", {}, [](std::span<const Value>) -> rhai::NativeResult {
        rhai::Array out;
        for (int i = 0; i < 10000; ++i) {
            bittorrent::session::TorrentSummary row;
            row.info_hash = std::string(40, 'a');
            row.name = "Torrent number " + std::to_string(i);
            row.save_path = "/srv/downloads/torrents";
            // Even rows are complete, so half of the 10000 are. Both values are exact in binary,
            // so the script's comparison with 1.0 cannot be upset by rounding.
            row.progress = i % 2 == 0 ? 1.0F : 0.5F;
            out.push_back(plugins::api::torrent_to_map(row));
        }
        return Value(std::move(out));
    });
    const auto r =
        engine.eval("let list = torrents(); let done = 0; for t in list { if t.progress >= 1.0 { done += 1; } } done");
    // Must be an ASSERT, since the next line dereferences the result. On failure it prints the
    // engine's error, which would name the limit that was hit.
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, Value(5000));
}

}  // namespace
