#include "platform/desktop.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "shell_fixtures.hpp"

namespace fs = std::filesystem;
using shell_test::Env;
using shell_test::read_file;
using shell_test::TempDir;

namespace {

// A home of its own for each test: XDG folders, HOME and PATH point into it.
class DesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin());
        env.set("HOME", (dir.path() / "home").string());
        env.set("XDG_CONFIG_HOME", (dir.path() / "config").string());
        env.set("XDG_DATA_HOME", (dir.path() / "data").string());
        env.set("PATH", bin().string());
    }
    fs::path bin() const { return dir.path() / "bin"; }
    fs::path record(const std::string& name) const { return dir.path() / (name + ".args"); }

    TempDir dir;
    Env env;
};

struct QuoteCase {
    std::string name;
    std::string argument;
    std::string expected;
};

class ExecArgument : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(ExecArgument, QuotesAsTheDesktopEntryFormatSays) {
    EXPECT_EQ(platform::desktop::exec_argument(GetParam().argument), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExecArgument,
                         ::testing::Values(QuoteCase{"plain", "/usr/bin/ferrowisp-gui", "\"/usr/bin/ferrowisp-gui\""},
                                           QuoteCase{"blanks", "/opt/My Apps/f", "\"/opt/My Apps/f\""},
                                           QuoteCase{"reserved", "/a\"b`c$d\\e", "\"/a\\\"b\\`c\\$d\\\\e\""},
                                           QuoteCase{"percent", "/x%u", "\"/x%%u\""}),
                         [](const auto& tc) { return tc.param.name; });

TEST_F(DesktopTest, BaseFoldersFollowXdgThenHome) {
    EXPECT_EQ(*platform::desktop::autostart_entry_path(), dir.path() / "config/autostart/ferrowisp.desktop");
    EXPECT_EQ(*platform::desktop::association_entry_path(), dir.path() / "data/applications/ferrowisp.desktop");
    env.unset("XDG_CONFIG_HOME");
    env.set("XDG_DATA_HOME", "relative/is/ignored");
    EXPECT_EQ(*platform::desktop::autostart_entry_path(), dir.path() / "home/.config/autostart/ferrowisp.desktop");
    EXPECT_EQ(*platform::desktop::association_entry_path(),
              dir.path() / "home/.local/share/applications/ferrowisp.desktop");
}

TEST_F(DesktopTest, AutostartEntryIsWrittenAndRemoved) {
    ASSERT_TRUE(platform::desktop::write_autostart_entry("/opt/My Apps/ferrowisp-gui"));
    const auto path = *platform::desktop::autostart_entry_path();
    const std::string text = read_file(path);
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\n"));
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=\"/opt/My Apps/ferrowisp-gui\" --autostart\n"), std::string::npos);
    ASSERT_TRUE(platform::desktop::remove_autostart_entry());
    EXPECT_FALSE(fs::exists(path));
    // Nothing to remove is no failure.
    EXPECT_TRUE(platform::desktop::remove_autostart_entry());
}

TEST_F(DesktopTest, ALineBreakInTheProgramPathCannotAddKeys) {
    ASSERT_TRUE(platform::desktop::write_autostart_entry("/opt/x\nHidden=true"));
    const std::string text = read_file(*platform::desktop::autostart_entry_path());
    EXPECT_EQ(text.find("\nHidden=true"), std::string::npos);
    EXPECT_NE(text.find("Exec=\"/opt/x\\nHidden=true\" --autostart\n"), std::string::npos);
}

TEST_F(DesktopTest, HandlersEntryClaimsTorrentsAndMagnetsWithoutXdgMime) {
    ASSERT_TRUE(platform::desktop::register_handlers("/usr/bin/ferrowisp-gui"));
    const std::string text = read_file(*platform::desktop::association_entry_path());
    EXPECT_NE(text.find("\nMimeType=application/x-bittorrent;x-scheme-handler/magnet;\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=\"/usr/bin/ferrowisp-gui\" %u\n"), std::string::npos);
}

TEST_F(DesktopTest, HandlersAreMadeDefaultThroughXdgMime) {
    shell_test::fake_command(bin(), "xdg-mime", record("xdg-mime"));
    ASSERT_TRUE(platform::desktop::register_handlers("/usr/bin/ferrowisp-gui"));
    EXPECT_EQ(shell_test::lines_of(read_file(record("xdg-mime"))),
              (std::vector<std::string>{"default", "ferrowisp.desktop", "application/x-bittorrent",
                                        "x-scheme-handler/magnet"}));
    // Registering twice gives the same entry and succeeds.
    const std::string first = read_file(*platform::desktop::association_entry_path());
    ASSERT_TRUE(platform::desktop::register_handlers("/usr/bin/ferrowisp-gui"));
    EXPECT_EQ(read_file(*platform::desktop::association_entry_path()), first);
}

TEST_F(DesktopTest, FailingXdgMimeIsReported) {
    shell_test::fake_command(bin(), "xdg-mime", record("xdg-mime"), 3);
    const auto result = platform::desktop::register_handlers("/usr/bin/ferrowisp-gui");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "xdg-mime default failed with exit code 3");
}

TEST_F(DesktopTest, OpenPassesTheTargetAsOneArgument) {
    shell_test::fake_command(bin(), "xdg-open", record("xdg-open"));
    ASSERT_TRUE(platform::desktop::open_with_default("/data/a b; rm -rf x"));
    ASSERT_TRUE(shell_test::wait_for_file(record("xdg-open")));
    EXPECT_EQ(read_file(record("xdg-open")), "/data/a b; rm -rf x\n");
}

TEST_F(DesktopTest, OpenCannotBeTurnedIntoAnOption) {
    shell_test::fake_command(bin(), "xdg-open", record("xdg-open"));
    ASSERT_TRUE(platform::desktop::open_with_default("--help"));
    ASSERT_TRUE(shell_test::wait_for_file(record("xdg-open")));
    EXPECT_EQ(read_file(record("xdg-open")), "./--help\n");
}

TEST_F(DesktopTest, OpenWithoutXdgOpenFails) {
    const auto result = platform::desktop::open_with_default("/x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "xdg-open is not installed");
}

TEST_F(DesktopTest, ShowItemsGoesToTheFileManagerOverDbusSend) {
    shell_test::fake_command(bin(), "dbus-send", record("dbus-send"));
    ASSERT_TRUE(platform::desktop::show_in_file_manager("/data/a,b c/film.mkv"));
    const auto args = shell_test::lines_of(read_file(record("dbus-send")));
    ASSERT_EQ(args.size(), 9u);
    EXPECT_EQ(args[0], "--session");
    EXPECT_EQ(args[1], "--print-reply");
    EXPECT_EQ(args[3], "--dest=org.freedesktop.FileManager1");
    EXPECT_EQ(args[5], "/org/freedesktop/FileManager1");
    EXPECT_EQ(args[6], "org.freedesktop.FileManager1.ShowItems");
    // The comma would split dbus-send's list; it is encoded.
    EXPECT_EQ(args[7], "array:string:file:///data/a%2Cb%20c/film.mkv");
    EXPECT_EQ(args[8], "string:");
}

TEST_F(DesktopTest, ShowItemsFallsBackToGdbus) {
    shell_test::fake_command(bin(), "gdbus", record("gdbus"));
    ASSERT_TRUE(platform::desktop::show_in_file_manager("/data/it's.iso"));
    const auto args = shell_test::lines_of(read_file(record("gdbus")));
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args.front(), "call");
    EXPECT_EQ(args[args.size() - 2], "['file:///data/it%27s.iso']");
}

TEST_F(DesktopTest, NoFileManagerAnswerIsAnError) {
    shell_test::fake_command(bin(), "dbus-send", record("dbus-send"), 1);
    EXPECT_FALSE(platform::desktop::show_in_file_manager("/data/x"));
    fs::remove(bin() / "dbus-send");
    EXPECT_FALSE(platform::desktop::show_in_file_manager("/data/x"));
}

TEST(Files, AtomicWriteReplacesWithTheGivenMode) {
    TempDir dir;
    const auto target = dir.path() / "secret";
    shell_test::write_file(target, "old");
    ASSERT_TRUE(platform::write_file_atomically(target, "new", 0600));
    EXPECT_EQ(read_file(target), "new");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Files, FailedWriteLeavesNothing) {
    TempDir dir;
    EXPECT_FALSE(platform::write_file_atomically(dir.path() / "missing" / "x", "data", 0644));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Process, ExitCodeAndStartFailure) {
    auto code = platform::run_program("/bin/sh", {"-c", "exit 7"}, std::chrono::seconds(30));
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 7);
    EXPECT_FALSE(platform::run_program("/nonexistent/program", {}, std::chrono::seconds(30)));
    EXPECT_FALSE(platform::spawn_detached("/nonexistent/program", {}));
}

}  // namespace
