// The D-Bus notification sender against a private bus that the test starts, with
// a stand-in notification service on it.
#include "platform/qt/dbus_notifications.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using platform::Notification;
using platform::qt::DbusNotificationSender;

// Qt's D-Bus connections expect an application object.
class QtApplication : public ::testing::Environment {
public:
    void SetUp() override { m_app = std::make_unique<QCoreApplication>(m_argc, m_argv); }
    void TearDown() override { m_app.reset(); }

private:
    int m_argc = 1;
    char m_name[32] = "test_dbus_notifications";
    char* m_argv[2] = {m_name, nullptr};
    std::unique_ptr<QCoreApplication> m_app;
};

[[maybe_unused]] const auto* const qt_application = ::testing::AddGlobalTestEnvironment(new QtApplication);

// A program started by the test, its standard output on a pipe; killed by its
// process id when the test ends.
class Child {
public:
    // `errors`: a file for its standard error; empty to share the test's.
    Child(const std::string& program, const std::vector<std::string>& args, const fs::path& errors = {}) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        m_out = fds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (!errors.empty()) {
            posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        std::vector<std::string> strings{program};
        strings.insert(strings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : strings) {
            argv.push_back(s.data());
        }
        argv.push_back(nullptr);
        if (::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
    }
    ~Child() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) {
            ::close(m_out);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The first line of its output, waiting up to a minute; none when it ends or
    // says nothing in that time.
    std::optional<std::string> first_line() {
        std::string line;
        while (m_pid > 0) {
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) {
                return std::nullopt;
            }
            char c = 0;
            if (::read(m_out, &c, 1) != 1) {
                return std::nullopt;
            }
            if (c == '\n') {
                return line;
            }
            line += c;
        }
        return std::nullopt;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The fields the stand-in service recorded for one Notify, in order.
std::vector<std::pair<std::string, std::string>> parse_record(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto space = text.find(' ', pos);
        const auto space2 = text.find(' ', space + 1);
        const std::size_t length = std::stoul(text.substr(space + 1, space2 - space - 1));
        fields.emplace_back(text.substr(pos, space - pos), text.substr(space2 + 1, length));
        pos = space2 + 1 + length + 1;
    }
    return fields;
}

class DbusNotifications : public ::testing::Test {
protected:
    void SetUp() override {
        auto daemon = platform::find_program("dbus-daemon");
        if (!daemon) {
            GTEST_SKIP() << "dbus-daemon is not installed";
        }
        std::string pattern = (fs::temp_directory_path() / "ferrowisp-dbus-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        fs::create_directory(m_dir / "records");
        // A bus of our own: no activation of the desktop's services, anyone may
        // own any name.
        std::ofstream(m_dir / "bus.conf") << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                                             "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/"
                                             "busconfig.dtd\">\n"
                                             "<busconfig>\n  <type>session</type>\n  <listen>unix:dir="
                                          << m_dir.string()
                                          << "</listen>\n  <auth>EXTERNAL</auth>\n"
                                             "  <policy context=\"default\">\n"
                                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                             "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
                                             "  </policy>\n</busconfig>\n";
        m_bus = std::make_unique<Child>(
            daemon->string(),
            std::vector<std::string>{"--config-file=" + (m_dir / "bus.conf").string(), "--nofork", "--print-address=1"},
            m_dir / "bus.log");
        auto address = m_bus->first_line();
        ASSERT_TRUE(address) << "dbus-daemon did not start: " << read_file(m_dir / "bus.log");
        m_address = *address;
    }

    void TearDown() override {
        m_service.reset();
        m_bus.reset();
        if (!m_dir.empty()) {
            std::error_code ec;
            fs::remove_all(m_dir, ec);
        }
    }

    void start_service(const std::string& capabilities, bool refuse = false) {
        std::vector<std::string> args{m_address, (m_dir / "records").string(), capabilities};
        if (refuse) {
            args.emplace_back("refuse");
        }
        m_service = std::make_unique<Child>(FW_FAKE_NOTIFICATION_SERVICE, args);
        auto ready = m_service->first_line();
        ASSERT_EQ(ready, std::optional<std::string>("ready"));
    }

    [[nodiscard]] std::vector<std::pair<std::string, std::string>> record(int n) const {
        return parse_record(read_file(m_dir / "records" / ("notify-" + std::to_string(n))));
    }

    fs::path m_dir;
    std::string m_address;
    std::unique_ptr<Child> m_bus;
    std::unique_ptr<Child> m_service;
};

const Notification finished{.app_name = "Ferrowisp",
                            .app_icon = "file:///opt/Ferrowisp/toast%20icon.png",
                            .summary = "Download complete <1>",
                            .body = "Tom & Jerry <b>season</b> <img src=\"x\"/>",
                            .desktop_entry = "ferrowisp"};

TEST_F(DbusNotifications, NotifyCarriesEveryFieldWithItsType) {
    start_service("body,body-markup,actions");
    DbusNotificationSender sender(m_address);
    auto sent = sender.notify(finished);
    ASSERT_TRUE(sent) << sent.error().chain();

    const std::vector<std::pair<std::string, std::string>> expected{
        {"signature", "susssasa{sv}i"},
        {"app_name", "Ferrowisp"},
        {"replaces_id", "0"},
        {"app_icon", "file:///opt/Ferrowisp/toast%20icon.png"},
        {"summary", "Download complete <1>"},
        // The service reads markup in bodies, so the body's own signs are escaped.
        {"body", "Tom &amp; Jerry &lt;b&gt;season&lt;/b&gt; &lt;img src=\"x\"/&gt;"},
        {"hint", "desktop-entry=ferrowisp"},
        {"expire_timeout", "-1"}};
    EXPECT_EQ(record(1), expected);
}

struct BodyCase {
    std::string name;
    std::string capabilities;  // as the service lists them; "-" for no such method
    std::string body_sent;

    friend void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }
};

class BodyText : public DbusNotifications, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(BodyText, IsEscapedOnlyForServicesThatReadMarkup) {
    start_service(GetParam().capabilities);
    DbusNotificationSender sender(m_address);
    ASSERT_TRUE(sender.notify(
        {.app_name = "Ferrowisp", .app_icon = "", .summary = "s", .body = "a & <i>b</i>", .desktop_entry = ""}));
    const auto fields = record(1);
    ASSERT_EQ(fields.size(), 7u);  // no hint without a desktop entry
    EXPECT_EQ(fields[5], (std::pair<std::string, std::string>{"body", GetParam().body_sent}));
}

INSTANTIATE_TEST_SUITE_P(DbusNotifications, BodyText,
                         ::testing::Values(BodyCase{"markup", "body,body-markup", "a &amp; &lt;i&gt;b&lt;/i&gt;"},
                                           BodyCase{"no_markup", "body,actions", "a & <i>b</i>"},
                                           BodyCase{"no_capabilities_method", "-", "a & <i>b</i>"}),
                         [](const auto& p) { return p.param.name; });

TEST_F(DbusNotifications, SecondNotificationIsSentAsWell) {
    start_service("body");
    DbusNotificationSender sender(m_address);
    ASSERT_TRUE(sender.notify(finished));
    ASSERT_TRUE(sender.notify(
        {.app_name = "Ferrowisp", .app_icon = "", .summary = "second", .body = "", .desktop_entry = "ferrowisp"}));
    EXPECT_EQ(record(2).at(4), (std::pair<std::string, std::string>{"summary", "second"}));
}

TEST_F(DbusNotifications, NoServiceOnTheBusIsReported) {
    DbusNotificationSender sender(m_address);
    auto sent = sender.notify(finished);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "no notification service is available");
    EXPECT_NE(sent.error().chain().find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos)
        << sent.error().chain();
}

TEST_F(DbusNotifications, RefusalOfTheServiceIsReported) {
    start_service("body", /*refuse=*/true);
    DbusNotificationSender sender(m_address);
    auto sent = sender.notify(finished);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().chain(),
              "the notification service refused the notification: org.freedesktop.DBus.Error.Failed: "
              "notifications are off");
}

TEST_F(DbusNotifications, UnreachableBusIsReported) {
    DbusNotificationSender sender("unix:path=" + (m_dir / "no-such-socket").string());
    auto sent = sender.notify(finished);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "cannot connect to the session bus");
}

}  // namespace
