// Plugins on disk on a temporary profile with the real settings database: the
// listing and its order, names, the on/off list, grants and approval, seeding
// of the built-in plugins and the start-up pass over the approvals.
#include <gtest/gtest.h>

#include <fstream>

#include "core/profile.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "plugins/builtins.hpp"
#include "plugins/plugin_files.hpp"
#include "support/settings_store.hpp"
#include "swarmkeep/base/log.hpp"

namespace {

namespace fs = std::filesystem;
using plugins::Permission;
using plugins::PermissionSet;
using swarmkeep::log::Level;

// Creates missing parent folders first. The tests also use it with the plugin folder's own path,
// to put a plain file where the folder should be.
void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Reads the bytes unchanged, line ends included. A file that cannot be opened reads as empty text.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Works on the files and stored settings directly, without a service. The helpers return settings
// as raw text, so tests can check the exact form that was written.
class PluginFiles : public testing::Test {
protected:
    [[nodiscard]] core::Configuration config() const { return store.config(); }
    [[nodiscard]] fs::path folder() const { return plugins::plugin_dir(profile); }
    [[nodiscard]] std::string setting(const core::settings::TextSetting& s) const { return s.get(config()); }
    // A failed read and a missing record both come back as nullopt, so a test that expects nullopt
    // cannot tell the two apart.
    [[nodiscard]] std::optional<std::string> seeded() const {
        auto v = core::database::get_persistent_object(config().database(), "plugins.seeded");
        return v ? *v : std::nullopt;
    }

    // Must stay above the profile, which is built from this store's folder; members are
    // initialised in the order they are declared.
    fw_test::SettingsStore store{fw_test::SettingsStore::Start::migrated};
    core::Profile profile{store.folder(), std::chrono::system_clock::now(), false};
};

// Drops the folder but keeps the order, so comparisons check the sorting too.
std::vector<std::string> names(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) {
        out.push_back(p.filename().string());
    }
    return out;
}

// The extension counts in any letter case. Left out are ".rhai", which is a name without an
// extension, "rhai", "d.rhai.bak", whose extension is .bak, and the file in the subfolder. Byte
// order puts capitals first, so A.RHAI comes before a.Rhai.
TEST_F(PluginFiles, ListsRhaiFilesOfTheFolderInByteOrder) {
    for (const char* f : {"b.rhai", "a.Rhai", "A.RHAI", ".rhai", "c.txt", "d.rhai.bak", "sub/e.rhai", "rhai"}) {
        write(folder() / f, "// x");
    }
    const auto files = plugins::plugin_files(folder());
    ASSERT_TRUE(files);
    EXPECT_EQ(names(*files), (std::vector<std::string>{"A.RHAI", "a.Rhai", "b.rhai"}));
}

// The two cases are kept apart on purpose: no folder simply means no plugins, while a folder that
// cannot be listed says nothing about which plugins exist. The start-up pass over the approvals
// depends on this difference.
TEST_F(PluginFiles, MissingFolderHoldsNoneAndAFileInItsPlaceIsAnError) {
    const auto none = plugins::plugin_files(folder());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    write(folder(), "not a folder");
    EXPECT_FALSE(plugins::plugin_files(folder()));
    swarmkeep::log::Capture capture;
    // This caller gets no error to handle: the failure is logged and the list is empty.
    EXPECT_TRUE(plugins::enabled_plugin_files(folder(), config()).empty());
    EXPECT_TRUE(capture.contains(Level::error, "could not read plugin folder " + folder().string() + ": "));
}

TEST_F(PluginFiles, NamesAreFileStemsAsText) {
    EXPECT_EQ(plugins::plugin_name("plugins/rss.rhai"), "rss");
    EXPECT_EQ(plugins::plugin_name("plugins/My Plugin.RHAI"), "My Plugin");
    // Names end up in settings and logs as text, so a byte that is not valid UTF-8 is replaced by
    // U+FFFD, whose encoding is EF BF BD.
    EXPECT_EQ(plugins::plugin_name(fs::path(std::string("plugins/a\xff.rhai"))), "a\xef\xbf\xbd");
}

TEST_F(PluginFiles, SwitchedOffPluginsAreLeftOutAndTheListIsWrittenSorted) {
    for (const char* f : {"a.rhai", "b.rhai", "c.rhai"}) {
        write(folder() / f, "");
    }
    // The last argument means enabled, so false adds the name to the list. The names go in as c,
    // a, gone and are stored sorted; "gone" has no file and is recorded all the same.
    plugins::set_disabled(config(), "c", false);
    plugins::set_disabled(config(), "a", false);
    plugins::set_disabled(config(), "gone", false);
    EXPECT_EQ(setting(core::settings::plugins::disabled), "a\nc\ngone");
    EXPECT_EQ(names(plugins::enabled_plugin_files(folder(), config())), std::vector<std::string>{"b.rhai"});
    // Switching a plugin on removes its name and leaves the others alone, including the one
    // without a file.
    plugins::set_disabled(config(), "a", true);
    EXPECT_EQ(setting(core::settings::plugins::disabled), "c\ngone");
    // Read with blanks and empty lines; names are case-sensitive.
    core::settings::plugins::disabled.set(config(), "  B \n\n c\r\n");
    // Blanks, empty lines and the carriage return are dropped when reading. "B" does not match
    // b.rhai, so that plugin stays enabled while c.rhai is left out.
    EXPECT_EQ(plugins::disabled_plugins(config()), (std::set<std::string>{"B", "c"}));
    EXPECT_EQ(names(plugins::enabled_plugin_files(folder(), config())), (std::vector<std::string>{"a.rhai", "b.rhai"}));
}

// Stored JSON text and the grants that must be read from it.
struct GrantsCase {
    const char* name;
    const char* stored;
    plugins::Grants expected;
};
std::ostream& operator<<(std::ostream& os, const GrantsCase& c) { return os << c.name; }

// PluginFiles is already a testing::Test, so only the parameter interface is added.
class ReadGrants : public PluginFiles, public testing::WithParamInterface<GrantsCase> {};

// The text is stored directly, bypassing set_grant, because set_grant would bring it into normal
// form and hide how odd input is read.
TEST_P(ReadGrants, AsStored) {
    core::settings::plugins::grants.set(config(), GetParam().stored);
    EXPECT_EQ(plugins::read_grants(config()), GetParam().expected);
}

// Text of the wrong shape yields no grants at all, so damaged settings approve nothing. Unknown
// words are skipped and the rest of the entry is kept, and a repeated key takes its last value:
// read, then ui gives only ui. An empty array is an entry with an empty set, which is not the same
// as having no entry.
INSTANTIATE_TEST_SUITE_P(
    Records, ReadGrants,
    testing::Values(GrantsCase{"written_form",
                               R"({"example":["read","notify"]})",
                               {{"example", {Permission::read, Permission::notify}}}},
                    GrantsCase{"names_trimmed_any_case_duplicates_collapse",
                               R"({"x":[" READ ","read","Notify","telepathy"]})",
                               {{"x", {Permission::read, Permission::notify}}}},
                    GrantsCase{"later_key_wins", R"({"x":["read"],"x":["ui"]})", {{"x", {Permission::ui}}}},
                    GrantsCase{"empty_array", R"({"x":[]})", {{"x", {}}}},
                    GrantsCase{"not_an_object", R"(["read"])", {}},
                    GrantsCase{"an_array_of_numbers", R"({"x":[1]})", {}}, GrantsCase{"not_json", "{", {}},
                    GrantsCase{"empty_text", "", {}}),
    [](const testing::TestParamInfo<GrantsCase>& p) { return std::string(p.param.name); });

// Changing one grant rewrites the whole record: keys in byte order, so "Zed" comes before "alpha",
// permissions in value order, and unknown words such as "bogus" dropped from entries that were not
// touched.
TEST_F(PluginFiles, SetGrantWritesTheNormalForm) {
    core::settings::plugins::grants.set(config(), R"({"zed":["NOTIFY","bogus","read"],"alpha":["ui"]})");
    plugins::set_grant(config(), "example", PermissionSet{Permission::notify, Permission::read});
    // nullopt does not delete the entry but stores an empty list. "zed" keeps its permissions, as
    // names that differ in letter case are separate.
    plugins::set_grant(config(), "Zed", std::nullopt);
    EXPECT_EQ(setting(core::settings::plugins::grants),
              R"({"Zed":[],"alpha":["ui"],"example":["read","notify"],"zed":["read","notify"]})");
    // Text that is not JSON counts as no grants, so the next write replaces it instead of failing.
    core::settings::plugins::grants.set(config(), "not json");
    plugins::set_grant(config(), "x", PermissionSet{Permission::data});
    EXPECT_EQ(setting(core::settings::plugins::grants), R"({"x":["data"]})");
}

// The sets must be equal. Asking for less than was granted is refused just like asking for more,
// so each change of the header needs a new approval. A request for nothing passes without any
// entry.
TEST_F(PluginFiles, ApprovalNeedsTheSameSetUnderTheExactName) {
    const plugins::Grants grants = {{"p", {Permission::read, Permission::notify}}};
    EXPECT_TRUE(plugins::approved(grants, "other", {}));
    EXPECT_TRUE(plugins::approved(grants, "p", {Permission::read, Permission::notify}));
    EXPECT_FALSE(plugins::approved(grants, "p", {Permission::read}));
    EXPECT_FALSE(plugins::approved(grants, "p", {Permission::read, Permission::notify, Permission::ui}));
    EXPECT_FALSE(plugins::approved(grants, "P", {Permission::read, Permission::notify}));
}

TEST_F(PluginFiles, ListingShowsHeaderErrorSwitchAndApproval) {
    write(folder() / "good.rhai", "//! permissions: read, notify, telepathy\nfn on_tick() {}\n");
    write(folder() / "broken.rhai", "fn on_tick( {\n");
    write(folder() / "plain.rhai", "let x = 1;\n");
    plugins::set_grant(config(), "good", PermissionSet{Permission::read, Permission::notify});
    plugins::set_disabled(config(), "broken", false);
    // The switched-off plugin is still parsed for the listing, so the user sees its error before
    // switching it on.
    const auto rows = plugins::list(folder(), config());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].name, "broken");
    ASSERT_TRUE(rows[0].error);
    // Only the position is checked, since the wording belongs to the script engine.
    EXPECT_NE(rows[0].error->find("line 1"), std::string::npos) << *rows[0].error;
    EXPECT_FALSE(rows[0].enabled);
    EXPECT_EQ(rows[1].name, "good");
    EXPECT_EQ(rows[1].permissions, (PermissionSet{Permission::read, Permission::notify}));
    // An unknown word is reported but does not stand in the way of approval: the grant of read and
    // notify matches the two recognised permissions.
    EXPECT_EQ(rows[1].unknown, std::vector<std::string>{"telepathy"});
    EXPECT_EQ(rows[1].error, std::nullopt);
    EXPECT_TRUE(rows[1].enabled);
    EXPECT_TRUE(rows[1].approved);
    // No permissions and no grant: loads, but the listing says it is not approved.
    EXPECT_EQ(rows[2].name, "plain");
    EXPECT_TRUE(rows[2].permissions.empty());
    EXPECT_FALSE(rows[2].approved);
}

// The user approves what the listing showed; an edit made meanwhile that asks
// for more is not approved with it.
TEST_F(PluginFiles, ApprovalGrantsWhatTheUserWasShown) {
    write(folder() / "p.rhai", "//! permissions: read\n");
    // This row is a snapshot of the header as the user saw it. The file changes after it was
    // taken.
    const auto shown = plugins::list(folder(), config());
    ASSERT_EQ(shown.size(), 1u);
    write(folder() / "p.rhai", "//! permissions: read, execute\n");
    // The grant is made from the row and the file is not read again; otherwise execute would be
    // approved without having been shown.
    plugins::approve(config(), shown[0]);
    EXPECT_EQ(setting(core::settings::plugins::grants), R"({"p":["read"]})");
    const auto now = plugins::list(folder(), config());
    ASSERT_EQ(now.size(), 1u);
    EXPECT_FALSE(now[0].approved);
    // Approving the fresh row covers the new header, and only then does the listing report the
    // plugin as approved.
    plugins::approve(config(), now[0]);
    EXPECT_TRUE(plugins::list(folder(), config())[0].approved);
}

TEST_F(PluginFiles, FreshProfileReceivesEveryBuiltinSwitchedOff) {
    swarmkeep::log::Capture capture;
    plugins::seed_builtins(folder(), config());
    // Each built-in consists of two files, the script and its translations, and both must match
    // the compiled-in text byte for byte.
    for (const auto& b : plugins::builtin_plugins()) {
        const std::string name(b.name);
        EXPECT_EQ(read(folder() / (name + ".rhai")), b.script) << name;
        EXPECT_EQ(read(folder() / (name + "_translations.json")), b.translations) << name;
        EXPECT_TRUE(capture.contains(Level::info, "wrote the " + name + " plugin to " +
                                                      (folder() / (name + ".rhai")).string() + " (switched off)"));
    }
    // The same names go into two records with different lives: the disabled list changes whenever
    // the user flips a switch, while the seeded record remembers what was already handed out.
    EXPECT_EQ(setting(core::settings::plugins::disabled), "example\nplayer\nrss");
    EXPECT_EQ(seeded(), "example\nplayer\nrss");
}

TEST_F(PluginFiles, SeedingIsDoneOnceAndNeverOverwrites) {
    plugins::seed_builtins(folder(), config());
    // Three things a user may do after the first seeding: delete a plugin, edit one and switch one
    // on. The second run must undo none of them.
    fs::remove(folder() / "rss.rhai");
    write(folder() / "player.rhai", "// mine");
    plugins::set_disabled(config(), "example", true);
    plugins::seed_builtins(folder(), config());
    EXPECT_FALSE(fs::exists(folder() / "rss.rhai"));
    EXPECT_EQ(read(folder() / "player.rhai"), "// mine");
    // "example" stays switched on, and "rss" stays in the list although its file is gone.
    EXPECT_EQ(setting(core::settings::plugins::disabled), "player\nrss");
}

// The folder already exists but there is no seeded record. In that case a missing example is taken
// as the user's choice and not written, while rss is new and is added.
TEST_F(PluginFiles, AFolderOlderThanTheRecordKeepsItsExample) {
    write(folder() / "player.rhai", "// mine");
    plugins::seed_builtins(folder(), config());
    EXPECT_FALSE(fs::exists(folder() / "example.rhai"));
    EXPECT_TRUE(fs::exists(folder() / "rss.rhai"));
    // A file already there is left as it is, and not switched off, but counts as seeded.
    EXPECT_EQ(read(folder() / "player.rhai"), "// mine");
    EXPECT_EQ(setting(core::settings::plugins::disabled), "rss");
    // All three count as seeded, including the example that was not written, so a later run does
    // not bring it back.
    EXPECT_EQ(seeded(), "example\nplayer\nrss");
}

TEST_F(PluginFiles, SeedingIntoAFolderThatCannotBeMadeChangesNothing) {
    write(store.folder() / "blocker", "a file");
    // The parent is a regular file, so creating this folder must fail whatever rights the test
    // runs with.
    const fs::path inside = store.folder() / "blocker" / "plugins";
    swarmkeep::log::Capture capture;
    plugins::seed_builtins(inside, config());
    EXPECT_TRUE(capture.contains(Level::warn, "could not create " + inside.string() + ": "));
    // No record is written on failure. Otherwise the built-ins would count as handed out and a
    // later run would skip them.
    EXPECT_EQ(seeded(), std::nullopt);
}

TEST_F(PluginFiles, StartUpForgetsApprovalsOfPluginsThatAreGone) {
    write(folder() / "kept.rhai", "//! permissions: read\n");
    // "Kept" differs from the file's name only in letter case. It has no file of its own, so it
    // must go while "kept" stays.
    core::settings::plugins::grants.set(config(), R"({"gone":["read"],"kept":["read"],"Kept":["ui"]})");
    swarmkeep::log::Capture capture;
    plugins::grants(profile, config());
    EXPECT_EQ(setting(core::settings::plugins::grants), R"({"kept":["read"]})");
    EXPECT_TRUE(capture.contains(Level::info, "plugin gone is gone; forgetting its approval"));
    EXPECT_TRUE(capture.contains(Level::info, "plugin Kept is gone; forgetting its approval"));
}

// An unreadable folder must not be taken for an empty one: a passing disk problem would otherwise
// wipe every approval the user has given.
TEST_F(PluginFiles, StartUpKeepsApprovalsWhenTheFolderCannotBeListed) {
    write(folder(), "a file where the folder should be");
    core::settings::plugins::grants.set(config(), R"({"a":["read"]})");
    plugins::grants(profile, config());
    EXPECT_EQ(setting(core::settings::plugins::grants), R"({"a":["read"]})");
    // Without a folder there are no plugins, so every approval goes.
    fs::remove(folder());
    plugins::grants(profile, config());
    // A missing folder lists as empty without an error, so here the pass does run and leaves an
    // empty object.
    EXPECT_EQ(setting(core::settings::plugins::grants), "{}");
}

}  // namespace
