#include "core/profile.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "shell_fixtures.hpp"

namespace fs = std::filesystem;
using shell_test::Env;
using shell_test::TempDir;

namespace {

enum class Marker { none, file, text_file, folder };

struct ProfileCase {
    std::string name;
    std::optional<std::string> portable_variable;  // FERROWISP_PORTABLE
    Marker marker;
    bool local_app_data;  // LOCALAPPDATA set to <tmp>/local
    bool xdg_data;        // XDG_DATA_HOME set to <tmp>/xdg
    bool home;            // HOME set to <tmp>/home
    bool expect_portable;
    std::string expect_folder;  // relative to the temporary folder; "exe" = the program folder
};

class DetectProfile : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(DetectProfile, ChoosesTheFolder) {
    const auto& c = GetParam();
    TempDir dir;
    Env env;
    const auto exe = dir.path() / "exe";
    fs::create_directories(exe);
    switch (c.marker) {
    case Marker::none:
        break;
    case Marker::file:
        shell_test::write_file(exe / "portable", "");
        break;
    case Marker::text_file:
        shell_test::write_file(exe / "portable.txt", "anything");
        break;
    case Marker::folder:
        fs::create_directory(exe / "portable");
        break;
    }
    if (c.portable_variable)
        env.set("FERROWISP_PORTABLE", *c.portable_variable);
    else
        env.unset("FERROWISP_PORTABLE");
    if (c.local_app_data)
        env.set("LOCALAPPDATA", (dir.path() / "local").string());
    else
        env.unset("LOCALAPPDATA");
    if (c.xdg_data)
        env.set("XDG_DATA_HOME", (dir.path() / "xdg").string());
    else
        env.unset("XDG_DATA_HOME");
    if (c.home)
        env.set("HOME", (dir.path() / "home").string());
    else
        env.unset("HOME");

    const auto before = std::chrono::system_clock::now();
    const auto profile = core::portable::detect_profile(exe);
    EXPECT_EQ(profile->portable(), c.expect_portable);
    EXPECT_EQ(profile->folder(), c.expect_folder == "exe" ? exe : dir.path() / c.expect_folder);
    EXPECT_GE(profile->start_time(), before);
    EXPECT_EQ(profile->database_path(), profile->folder() / "Ferrowisp.sqlite");
    EXPECT_EQ(profile->dir(), profile->folder());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DetectProfile,
    ::testing::Values(
        ProfileCase{"variable_zero", "0", Marker::none, true, true, true, true, "exe"},
        ProfileCase{"variable_empty", "", Marker::none, true, true, true, true, "exe"},
        ProfileCase{"portable_txt", std::nullopt, Marker::text_file, true, true, true, true, "exe"},
        ProfileCase{"portable_file", std::nullopt, Marker::file, true, true, true, true, "exe"},
        ProfileCase{"portable_folder", std::nullopt, Marker::folder, true, true, true, true, "exe"},
        ProfileCase{"local_app_data", std::nullopt, Marker::none, true, true, true, false, "local/Ferrowisp"},
        ProfileCase{"xdg_data_home", std::nullopt, Marker::none, false, true, true, false, "xdg/Ferrowisp"},
        ProfileCase{"home_local_share", std::nullopt, Marker::none, false, false, true, false,
                    "home/.local/share/Ferrowisp"},
        ProfileCase{"nothing_known", std::nullopt, Marker::none, false, false, false, false, "exe"}),
    [](const auto& tc) { return tc.param.name; });

TEST(MakePortable, WritesTheMarkerByteForByte) {
    TempDir dir;
    auto made = core::portable::make_portable(dir.path(), std::nullopt);
    ASSERT_TRUE(made) << made.error().chain();
    EXPECT_EQ(made->outcome, core::portable::PortableOutcome::made);
    EXPECT_EQ(made->folder, dir.path());
    EXPECT_EQ(shell_test::read_file(dir.path() / "portable.txt"),
              "This file makes Ferrowisp portable: its settings, torrents and logs are\r\n"
              "kept in this folder instead of in your user profile.\r\n"
              "\r\n"
              "Delete this file to go back. The profile in this folder is left as it is.\r\n");
}

TEST(MakePortable, SecondRunIsAlreadyPortableAndLeavesTheMarker) {
    TempDir dir;
    shell_test::write_file(dir.path() / "portable.txt", "mine");
    auto made = core::portable::make_portable(dir.path(), std::nullopt);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->outcome, core::portable::PortableOutcome::already);
    EXPECT_EQ(shell_test::read_file(dir.path() / "portable.txt"), "mine");
}

TEST(MakePortable, IgnoresTheEnvironmentVariable) {
    TempDir dir;
    Env env;
    env.set("FERROWISP_PORTABLE", "1");
    auto made = core::portable::make_portable(dir.path(), std::nullopt);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->outcome, core::portable::PortableOutcome::made);
}

TEST(MakePortable, PackagedInstallCannotBePortable) {
    TempDir dir;
    auto made = core::portable::make_portable(dir.path(), std::string("Brantwick.Ferrowisp_abc"));
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().message().starts_with(
        "the Microsoft Store version of Ferrowisp cannot be portable: Windows installs it in a folder no program "
        "may write to, and keeps its settings for it.\n\nFor a portable copy, use the installer or the release "
        "archive from "));
    EXPECT_TRUE(made.error().message().ends_with(" and put it in a folder you can write to."));
    EXPECT_FALSE(fs::exists(dir.path() / "portable.txt"));
}

TEST(MakePortable, UnwritableFolderExplainsAndLeavesNothing) {
    TempDir dir;
    const auto missing = dir.path() / "gone";
    auto made = core::portable::make_portable(missing, std::nullopt);
    ASSERT_FALSE(made);
    const std::string marker = (missing / "portable.txt").string();
    EXPECT_TRUE(made.error().message().starts_with("portable mode could not be switched on: writing " + marker +
                                                   " failed (No such file or directory (os error 2)).\n\n"));
    EXPECT_TRUE(made.error().message().ends_with(
        "A folder under Program Files is not one. Copy Ferrowisp somewhere that is - a USB stick, or a folder in "
        "your documents - and run it with --portable from there."));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A profile left by an earlier version, readable by everyone.
class SecureProfile : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dir.path() / "Ferrowisp";
        fs::create_directories(folder / "logs");
        fs::create_directories(folder / "session" / "deep");
        for (const char* name : {"Ferrowisp.sqlite", "Ferrowisp.key", "logs/Ferrowisp.1.log", "session/session.json",
                                 "session/deep/a.torrent", "other.txt"}) {
            shell_test::write_file(folder / name, "x");
            ::chmod((folder / name).c_str(), 0644);
        }
        for (const char* name : {"", "logs", "session", "session/deep"}) {
            ::chmod((folder / name).c_str(), 0755);
        }
    }
    unsigned mode(const std::string& name) const {
        struct stat st {};
        return ::lstat((folder / name).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    TempDir dir;
    fs::path folder;
};

TEST_F(SecureProfile, InstalledProfileIsNarrowedToItsOwner) {
    ASSERT_TRUE(core::secure_profile(core::Profile(folder, std::chrono::system_clock::now(), false)));
    EXPECT_EQ(mode(""), 0700u);
    EXPECT_EQ(mode("Ferrowisp.sqlite"), 0600u);
    EXPECT_EQ(mode("Ferrowisp.key"), 0600u);
    EXPECT_EQ(mode("logs"), 0700u);
    EXPECT_EQ(mode("logs/Ferrowisp.1.log"), 0600u);
    EXPECT_EQ(mode("session"), 0700u);
    EXPECT_EQ(mode("session/deep"), 0700u);
    EXPECT_EQ(mode("session/deep/a.torrent"), 0600u);
    // Only what the profile keeps for the program.
    EXPECT_EQ(mode("other.txt"), 0644u);
}

TEST_F(SecureProfile, PortableProfileKeepsTheProgramFolderAsItIs) {
    ASSERT_TRUE(core::secure_profile(core::Profile(folder, std::chrono::system_clock::now(), true)));
    EXPECT_EQ(mode(""), 0755u);
    EXPECT_EQ(mode("Ferrowisp.sqlite"), 0600u);
    EXPECT_EQ(mode("logs"), 0700u);
    EXPECT_EQ(mode("session/session.json"), 0600u);
}

TEST_F(SecureProfile, ModesAreNeverWidened) {
    ::chmod((folder / "Ferrowisp.sqlite").c_str(), 0400);
    ::chmod((folder / "logs").c_str(), 0500);
    ASSERT_TRUE(core::secure_profile(core::Profile(folder, std::chrono::system_clock::now(), false)));
    EXPECT_EQ(mode("Ferrowisp.sqlite"), 0400u);
    EXPECT_EQ(mode("logs"), 0500u);
}

TEST(SecureProfileNew, MissingInstalledProfileIsMadeOwnerOnly) {
    TempDir dir;
    const auto folder = dir.path() / "share" / "Ferrowisp";
    ASSERT_TRUE(core::secure_profile(core::Profile(folder, std::chrono::system_clock::now(), false)));
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
