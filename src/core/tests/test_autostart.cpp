#include "core/autostart.hpp"

#include <gtest/gtest.h>

#include "platform/program.hpp"
#include "shell_fixtures.hpp"
#include "swarmkeep/base/log.hpp"

namespace fs = std::filesystem;
using shell_test::Env;
using shell_test::TempDir;
using swarmkeep::log::Level;

namespace {

class Autostart : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("HOME", (dir.path() / "home").string());
        env.set("XDG_CONFIG_HOME", (dir.path() / "config").string());
        env.unset("APPIMAGE");
    }
    fs::path entry() const { return dir.path() / "config/autostart/ferrowisp.desktop"; }

    TempDir dir;
    Env env;
    swarmkeep::log::Capture capture;
};

TEST_F(Autostart, OnWritesTheLoginItemForThisProgram) {
    core::autostart::apply(true, std::nullopt);
    const std::string text = shell_test::read_file(entry());
    EXPECT_NE(text.find("\nExec=\"" + platform::exe_path()->string() + "\" --autostart\n"), std::string::npos);
    EXPECT_TRUE(capture.contains(Level::debug, "login item in place"));
}

TEST_F(Autostart, AppImageWithBlanksStaysOneArgument) {
    env.set("APPIMAGE", "/home/u/My Apps/Ferrowisp.AppImage");
    core::autostart::apply(true, std::nullopt);
    EXPECT_NE(shell_test::read_file(entry()).find("\nExec=\"/home/u/My Apps/Ferrowisp.AppImage\" --autostart\n"),
              std::string::npos);
}

TEST_F(Autostart, OffRemovesTheItemAndNoItemIsQuiet) {
    core::autostart::apply(true, std::nullopt);
    ASSERT_TRUE(fs::exists(entry()));
    core::autostart::apply(false, std::nullopt);
    EXPECT_FALSE(fs::exists(entry()));
    core::autostart::apply(false, std::nullopt);
    EXPECT_FALSE(capture.contains(Level::warn, "login item"));
    const auto records = capture.records();
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const auto& r) {
                                return r.level == Level::debug && r.message == "login item absent" &&
                                       r.target == "ferrowisp_gui::core::autostart";
                            }),
              2);
}

TEST_F(Autostart, PackagedInstallWritesNothing) {
    core::autostart::apply(true, std::string("Brantwick.Ferrowisp_abc"));
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_TRUE(
        capture.contains(Level::warn, "could not write the login item: not available in the Microsoft Store build"));
}

TEST_F(Autostart, PackagedInstallStillRemoves) {
    core::autostart::apply(true, std::nullopt);
    core::autostart::apply(false, std::string("Brantwick.Ferrowisp_abc"));
    EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(Autostart, UnwritableFolderWarns) {
    // A file where the autostart folder should be.
    fs::create_directories(dir.path() / "config");
    shell_test::write_file(dir.path() / "config/autostart", "");
    core::autostart::apply(true, std::nullopt);
    EXPECT_TRUE(capture.contains(Level::warn, "could not write the login item: cannot create "));
}

}  // namespace
