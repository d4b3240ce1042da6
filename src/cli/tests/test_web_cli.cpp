// Reading and checking a new web password, and the on/off switch words.
#include "cli/web_cli.hpp"

#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "cli/dbcli.hpp"

namespace {

const i18n::Translations& english() {
    static const i18n::Translations t = i18n::load_translations("", "en-US");
    return t;
}

// The password as read from a pipe that carries `input`.
core::Result<std::string> read_piped(const std::string& input, std::string& printed) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    std::ostringstream out;
    auto password = webui::cli::read_password(english(), fds[0], out);
    ::close(fds[0]);
    printed = out.str();
    return password;
}

struct PipeCase {
    std::string name;
    std::string input;
    std::string password;
};

void PrintTo(const PipeCase& c, std::ostream* os) { *os << c.name; }

class PipedPassword : public ::testing::TestWithParam<PipeCase> {};

TEST_P(PipedPassword, ReadsOneLine) {
    std::string printed;
    const auto password = read_piped(GetParam().input, printed);
    ASSERT_TRUE(password.has_value()) << password.error().chain();
    EXPECT_EQ(*password, GetParam().password);
    // Nothing is prompted when the input is not a terminal.
    EXPECT_EQ(printed, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, PipedPassword,
                         ::testing::Values(PipeCase{"line_feed", "secret pw\n", "secret pw"},
                                           PipeCase{"crlf", "secret pw\r\n", "secret pw"},
                                           PipeCase{"end_of_input", "secret pw", "secret pw"},
                                           PipeCase{"blanks_are_kept", "  secret pw \t\n", "  secret pw \t"},
                                           PipeCase{"only_the_first_line", "first one\nsecond\n", "first one"},
                                           PipeCase{"nothing", "", ""}, PipeCase{"carriage_returns", "pw\r\r\n", "pw"}),
                         [](const auto& tc) { return tc.param.name; });

TEST(PipedPassword, NotUtf8IsAReadError) {
    std::string printed;
    const auto password = read_piped("abc\xC3\n", printed);
    ASSERT_FALSE(password.has_value());
    EXPECT_EQ(password.error().message(), "could not read the password from stdin");
    EXPECT_NE(password.error().cause(), nullptr);
}

struct PasswordCase {
    std::string name;
    std::string password;
    std::string refusal;  // empty: accepted
};

void PrintTo(const PasswordCase& c, std::ostream* os) { *os << c.name; }

class NewPassword : public ::testing::TestWithParam<PasswordCase> {};

TEST_P(NewPassword, Check) {
    const auto checked = webui::cli::check_new_password(GetParam().password);
    if (GetParam().refusal.empty()) {
        EXPECT_TRUE(checked.has_value());
    } else {
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().chain(), GetParam().refusal);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NewPassword,
                         ::testing::Values(PasswordCase{"empty", "", "refusing to set an empty password"},
                                           PasswordCase{"seven", "1234567", "password must be at least 8 characters"},
                                           PasswordCase{"eight", "12345678", ""},
                                           PasswordCase{
                                               "eight_wide",
                                               "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", ""},
                                           PasswordCase{"four_wide", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
                                                        "password must be at least 8 characters"}),
                         [](const auto& tc) { return tc.param.name; });

TEST(Switch, ExactWords) {
    using webui::cli::Switch;
    for (const char* on : {"on", "true", "1"}) {
        EXPECT_EQ(webui::cli::parse_switch(std::string(on)), Switch::on) << on;
    }
    for (const char* off : {"off", "false", "0"}) {
        EXPECT_EQ(webui::cli::parse_switch(std::string(off)), Switch::off) << off;
    }
    for (const char* bad : {"ON", " on", "yes", ""}) {
        EXPECT_EQ(webui::cli::parse_switch(std::string(bad)), Switch::invalid) << bad;
    }
    EXPECT_EQ(webui::cli::parse_switch(std::nullopt), Switch::invalid);
}

TEST(FileArgument, NeedsANameThatIsNoOption) {
    using cli::dbcli::file_argument;
    EXPECT_EQ(file_argument({"--export-settings"}, "--export-settings").error().chain(),
              "--export-settings needs a file name");
    EXPECT_EQ(file_argument({"--export-settings", "--portable"}, "--export-settings").error().chain(),
              "--export-settings needs a file name");
    EXPECT_EQ(file_argument({"--import-settings", ""}, "--import-settings").value(), std::filesystem::path());
    EXPECT_EQ(file_argument({"--import-settings", "a.json", "b"}, "--import-settings").value(), "a.json");
}

}  // namespace
