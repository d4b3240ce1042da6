// Toasts: content, registration and sending, with a sender that records.
#include "core/toast.hpp"

#include <mutex>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "shell_fixtures.hpp"
#include "swarmkeep/base/log.hpp"

namespace {

namespace fs = std::filesystem;
using swarmkeep::base::Status;
using swarmkeep::log::Capture;
using swarmkeep::log::Level;

class RecordingSender final : public platform::NotificationSender {
public:
    Status notify(const platform::Notification& n) override {
        std::lock_guard lock(m_mutex);
        m_sent.push_back(n);
        if (m_refuse) {
            return swarmkeep::base::fail(swarmkeep::base::Error("no notification service is available",
                                                                swarmkeep::base::Error("the bus refused the call")));
        }
        return {};
    }
    void refuse() { m_refuse = true; }
    [[nodiscard]] std::vector<platform::Notification> sent() const {
        std::lock_guard lock(m_mutex);
        return m_sent;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<platform::Notification> m_sent;
    bool m_refuse = false;
};

const std::vector<std::byte> built_in_icon = {std::byte{0x89}, std::byte{'P'},  std::byte{'N'},
                                              std::byte{'G'},  std::byte{0x00}, std::byte{0xff}};

std::string as_text(const std::vector<std::byte>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

class Toast : public ::testing::Test {
protected:
    void TearDown() override {
        // Later tests start from no sender and no icon.
        core::toast::register_app_id(
            {.sender = nullptr, .icon_png = {}, .icon_path = std::nullopt, .package_family_name = std::nullopt});
    }

    [[nodiscard]] fs::path icon() const { return m_dir.path() / "Ferrowisp" / "toast_icon.png"; }

    void register_sender(std::optional<std::string> package = std::nullopt) {
        core::toast::register_app_id({.sender = m_sender,
                                      .icon_png = built_in_icon,
                                      .icon_path = icon(),
                                      .package_family_name = std::move(package)});
    }

    shell_test::TempDir m_dir;
    std::shared_ptr<RecordingSender> m_sender = std::make_shared<RecordingSender>();
};

TEST_F(Toast, ShowSendsTitleAndBodyUnderTheProgramsIdentity) {
    register_sender();
    core::toast::show("Download complete", "Big Buck Bunny");
    const auto sent = m_sender->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].app_name, "Ferrowisp");
    EXPECT_EQ(sent[0].desktop_entry, "ferrowisp");
    EXPECT_EQ(sent[0].summary, "Download complete");
    EXPECT_EQ(sent[0].body, "Big Buck Bunny");
    EXPECT_EQ(sent[0].app_icon, platform::file_uri(icon()));
}

TEST_F(Toast, BodyReachesTheSenderAsPlainText) {
    // Marking it up for the service is the sender's work, which knows whether the
    // service reads markup.
    register_sender();
    core::toast::show("A & B", "<b>x</b> & y");
    const auto sent = m_sender->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].summary, "A & B");
    EXPECT_EQ(sent[0].body, "<b>x</b> & y");
}

TEST_F(Toast, RegistrationWritesTheMissingIcon) {
    register_sender();
    EXPECT_EQ(shell_test::read_file(icon()), as_text(built_in_icon));
}

TEST_F(Toast, RegistrationLeavesAnExistingIconAlone) {
    fs::create_directories(icon().parent_path());
    shell_test::write_file(icon(), "the user's own icon");
    register_sender();
    EXPECT_EQ(shell_test::read_file(icon()), "the user's own icon");
}

TEST_F(Toast, DeletedIconIsRestoredAtTheNextRegistration) {
    register_sender();
    fs::remove(icon());
    register_sender();
    EXPECT_EQ(shell_test::read_file(icon()), as_text(built_in_icon));
}

TEST_F(Toast, WithoutAnIconFileTheToastHasNoIcon) {
    core::toast::register_app_id(
        {.sender = m_sender, .icon_png = {}, .icon_path = icon(), .package_family_name = std::nullopt});
    EXPECT_FALSE(fs::exists(icon()));
    core::toast::show("t", "b");
    const auto sent = m_sender->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].app_icon, "");
}

TEST_F(Toast, WithoutAnIconPlaceNothingIsWritten) {
    core::toast::register_app_id({.sender = m_sender,
                                  .icon_png = built_in_icon,
                                  .icon_path = std::nullopt,
                                  .package_family_name = std::nullopt});
    core::toast::show("t", "b");
    EXPECT_TRUE(fs::is_empty(m_dir.path()));
    ASSERT_EQ(m_sender->sent().size(), 1u);
    EXPECT_EQ(m_sender->sent()[0].app_icon, "");
}

TEST_F(Toast, PackagedInstallWritesNothingAndOnlyLeavesTheDebugRecord) {
    Capture capture;
    register_sender("Brantwick.Ferrowisp_8wekyb3d8bbwe");
    EXPECT_FALSE(fs::exists(icon().parent_path()));
    EXPECT_TRUE(capture.contains(Level::debug, "toast: packaged build, keeping the manifest identity"));
    // Its toasts are still delivered.
    core::toast::show("t", "b");
    EXPECT_EQ(m_sender->sent().size(), 1u);
}

TEST_F(Toast, RefusedToastIsLoggedAtWarn) {
    register_sender();
    m_sender->refuse();
    Capture capture;
    core::toast::show("t", "b");
    EXPECT_TRUE(capture.contains(Level::warn,
                                 "failed to show toast notification: "
                                 "no notification service is available: the bus refused the call"));
}

TEST_F(Toast, ToastWithoutASenderIsLoggedAtWarn) {
    Capture capture;
    core::toast::show("t", "b");
    EXPECT_TRUE(
        capture.contains(Level::warn, "failed to show toast notification: no notification sender is registered"));
}

TEST(ToastContent, LaterTitleTextAndIconReplaceEarlierOnes) {
    core::toast::ToastContent content("ferrowisp");
    content.title("one").text("first").title("two").text("second");
    content.icon("/opt/a.png", core::toast::Crop::none, "A")
        .icon("/opt/My Icons/b.png", core::toast::Crop::circle, "B");
    const auto n = content.notification();
    EXPECT_EQ(n.summary, "two");
    EXPECT_EQ(n.body, "second");
    EXPECT_EQ(n.app_icon, "file:///opt/My%20Icons/b.png");
    EXPECT_EQ(n.desktop_entry, "ferrowisp");
    ASSERT_TRUE(content.logo());
    EXPECT_EQ(content.logo()->placement, "appLogoOverride");
}

TEST(ToastContent, EmptyContentSendsEmptyTexts) {
    const auto n = core::toast::ToastContent("ferrowisp").notification();
    EXPECT_EQ(n.summary, "");
    EXPECT_EQ(n.body, "");
    EXPECT_EQ(n.app_icon, "");
}

struct IconPathCase {
    std::string name;
    std::optional<std::string> localappdata;
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::optional<std::string> expected;

    friend void PrintTo(const IconPathCase& c, std::ostream* os) { *os << c.name; }
};

class IconPath : public ::testing::TestWithParam<IconPathCase> {};

TEST_P(IconPath, FollowsTheLocalApplicationData) {
    const auto& c = GetParam();
    shell_test::Env env;
    auto apply = [&env](const std::string& name, const std::optional<std::string>& value) {
        value ? env.set(name, *value) : env.unset(name);
    };
    apply("LOCALAPPDATA", c.localappdata);
    apply("XDG_DATA_HOME", c.xdg_data_home);
    apply("HOME", c.home);
    const auto path = core::toast::icon_path();
    if (!c.expected) {
        EXPECT_FALSE(path);
        return;
    }
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, fs::path(*c.expected));
}

INSTANTIATE_TEST_SUITE_P(Toast, IconPath,
                         ::testing::Values(IconPathCase{"localappdata_wins", "/data/local", "/data/xdg", "/home/u",
                                                        "/data/local/Ferrowisp/toast_icon.png"},
                                           IconPathCase{"xdg_data_home", std::nullopt, "/data/xdg", "/home/u",
                                                        "/data/xdg/Ferrowisp/toast_icon.png"},
                                           IconPathCase{"relative_xdg_is_ignored", std::nullopt, "xdg", "/home/u",
                                                        "/home/u/.local/share/Ferrowisp/toast_icon.png"},
                                           IconPathCase{"home", std::nullopt, std::nullopt, "/home/u",
                                                        "/home/u/.local/share/Ferrowisp/toast_icon.png"},
                                           IconPathCase{"nothing_known", std::nullopt, std::nullopt, std::nullopt,
                                                        std::nullopt}),
                         [](const auto& p) { return p.param.name; });

}  // namespace
