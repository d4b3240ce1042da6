#include "core/utils.hpp"

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "platform/program.hpp"
#include "shell_fixtures.hpp"
#include "swarmkeep/base/log.hpp"

namespace fs = std::filesystem;
using shell_test::Env;
using shell_test::read_file;
using shell_test::TempDir;
using swarmkeep::log::Level;

namespace {

struct SizeCase {
    std::string name;
    std::int64_t bytes;
    std::string text;
};

class FormatSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FormatSize, Text) { EXPECT_EQ(core::utils::format_size(GetParam().bytes), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatSize,
    ::testing::Values(SizeCase{"zero", 0, "0 bytes"}, SizeCase{"one", 1, "1 bytes"},
                      SizeCase{"below_kb", 1023, "1023 bytes"}, SizeCase{"one_kb", 1024, "1.00 KB"},
                      SizeCase{"kb_and_half", 1536, "1.50 KB"}, SizeCase{"unit_before_rounding", 1048575, "1024.00 KB"},
                      SizeCase{"mb_and_half", 1572864, "1.50 MB"}, SizeCase{"one_gb", 1073741824, "1.00 GB"},
                      SizeCase{"largest", std::numeric_limits<std::int64_t>::max(), "8.00 EB"},
                      SizeCase{"negative", -5, "-"}),
    [](const auto& tc) { return tc.param.name; });

struct LossyCase {
    std::string name;
    std::string bytes;
    std::string text;
};

class LossyText : public ::testing::TestWithParam<LossyCase> {};

TEST_P(LossyText, ReplacesEachMaximalSubpart) { EXPECT_EQ(core::utils::lossy_text(GetParam().bytes), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Cases, LossyText,
    ::testing::Values(LossyCase{"valid", "h\xC3\xA9llo \xF0\x9F\x98\x80", "h\xC3\xA9llo \xF0\x9F\x98\x80"},
                      LossyCase{"stray_byte",
                                "a\xFF"
                                "b",
                                "a\xEF\xBF\xBD"
                                "b"},
                      LossyCase{"cut_sequence", "a\xE2\x82", "a\xEF\xBF\xBD"},
                      LossyCase{"cut_before_text", "\xF0\x9F\x98x", "\xEF\xBF\xBDx"},
                      LossyCase{"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                      LossyCase{"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"}),
    [](const auto& tc) { return tc.param.name; });

TEST(FreeSpace, FolderNotYetMadeIsMeasuredOnItsNearestAncestor) {
    TempDir dir;
    const auto here = core::utils::free_space(dir.path());
    const auto later = core::utils::free_space(dir.path() / "not" / "made" / "yet");
    ASSERT_TRUE(here);
    ASSERT_TRUE(later);
    EXPECT_GT(here->total, 0u);
    EXPECT_EQ(later->total, here->total);
    EXPECT_LE(here->available, here->total);
}

TEST(FreeSpace, NoExistingAncestorGivesNone) {
    EXPECT_FALSE(core::utils::free_space("no-such-folder-d41d8cd9/sub"));
    EXPECT_FALSE(core::utils::free_space(""));
}

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin());
        env.set("PATH", bin().string());
        env.set("HOME", (dir.path() / "home").string());
        env.set("XDG_CONFIG_HOME", (dir.path() / "config").string());
        env.set("XDG_DATA_HOME", (dir.path() / "data").string());
    }
    fs::path bin() const { return dir.path() / "bin"; }
    fs::path record(const std::string& name) const { return dir.path() / (name + ".args"); }

    TempDir dir;
    Env env;
};

TEST_F(ShellTest, OpenPathStartsTheDefaultHandler) {
    shell_test::fake_command(bin(), "xdg-open", record("xdg-open"));
    EXPECT_TRUE(core::utils::open_path("magnet:?xt=urn:btih:abc"));
    ASSERT_TRUE(shell_test::wait_for_file(record("xdg-open")));
    EXPECT_EQ(read_file(record("xdg-open")), "magnet:?xt=urn:btih:abc\n");
}

TEST_F(ShellTest, OpenPathWithoutHandlerWarns) {
    swarmkeep::log::Capture capture;
    EXPECT_FALSE(core::utils::open_path("/data/film.mkv"));
    EXPECT_TRUE(capture.contains(Level::warn, "could not open /data/film.mkv: xdg-open is not installed"));
}

TEST_F(ShellTest, RevealingAQuotedPathOpensItsParent) {
    shell_test::fake_command(bin(), "xdg-open", record("xdg-open"));
    shell_test::fake_command(bin(), "dbus-send", record("dbus-send"));
    core::utils::reveal_in_explorer("/data/say \"hi\"/f.txt");
    ASSERT_TRUE(shell_test::wait_for_file(record("xdg-open")));
    EXPECT_EQ(read_file(record("xdg-open")), "/data/say \"hi\"\n");
    EXPECT_FALSE(fs::exists(record("dbus-send")));
}

TEST_F(ShellTest, RevealAsksTheFileManager) {
    shell_test::fake_command(bin(), "dbus-send", record("dbus-send"));
    core::utils::reveal_in_explorer("/data/film.mkv");
    ASSERT_TRUE(shell_test::wait_for_file(record("dbus-send")));
    const auto args = shell_test::lines_of(read_file(record("dbus-send")));
    EXPECT_NE(std::find(args.begin(), args.end(), "array:string:file:///data/film.mkv"), args.end());
}

TEST_F(ShellTest, RevealOpensTheFolderWhenNoFileManagerAnswers) {
    shell_test::fake_command(bin(), "dbus-send", record("dbus-send"), 1);
    shell_test::fake_command(bin(), "xdg-open", record("xdg-open"));
    core::utils::reveal_in_explorer("/data/film.mkv");
    ASSERT_TRUE(shell_test::wait_for_file(record("xdg-open")));
    EXPECT_EQ(read_file(record("xdg-open")), "/data\n");
}

TEST_F(ShellTest, RevealWithNothingToStartLogsAnError) {
    swarmkeep::log::Capture capture;
    core::utils::reveal_in_explorer("/data/film.mkv");
    bool logged = false;
    for (int i = 0; i < 500 && !logged; ++i) {
        logged = capture.contains(Level::error, "cannot open explorer for /data/film.mkv: xdg-open is not installed");
        if (!logged) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_TRUE(logged);
}

TEST_F(ShellTest, RegisterFileAssociationsNamesThisProgram) {
    shell_test::fake_command(bin(), "xdg-mime", record("xdg-mime"));
    ASSERT_TRUE(core::utils::register_file_associations());
    const std::string entry = read_file(dir.path() / "data/applications/ferrowisp.desktop");
    EXPECT_NE(entry.find("\nExec=\"" + platform::exe_path()->string() + "\" %u\n"), std::string::npos);
    EXPECT_NE(entry.find("\nMimeType=application/x-bittorrent;x-scheme-handler/magnet;\n"), std::string::npos);
    EXPECT_TRUE(fs::exists(record("xdg-mime")));
}

}  // namespace
