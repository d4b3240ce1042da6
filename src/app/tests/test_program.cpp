// The real ferrowisp-gui run over tables of command lines, each in a fresh
// portable copy (its profile is its own folder), checking the exact output,
// error text and exit code.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <argon2.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/database.hpp"
#include "core/records.hpp"
#include "platform/local_socket.hpp"
#include "program_runner.hpp"

namespace fs = std::filesystem;
using program_test::Finished;

namespace {

const std::string k_settings_help =
    "Preferences from the command line:\n\n"
    "  ferrowisp --list-settings       show every setting and its current value\n"
    "  ferrowisp --get NAME            show one setting\n"
    "  ferrowisp --set NAME VALUE      change one setting\n\n"
    "Booleans take true or false. --list-settings adds each one's current value.\n\n"
    "Changes apply the next time Ferrowisp starts.";

const std::string k_web_help =
    "Ferrowisp web interface setup:\n\n"
    "  ferrowisp --webui on|off        enable or disable the web interface\n"
    "  ferrowisp --set-web-password    read a new password from stdin\n"
    "  ferrowisp --webui-status        show the current settings\n\n"
    "Plugins:\n\n"
    "  ferrowisp --plugins on|off      enable or disable the Rhai plugin host\n\n"
    "tls_mode=off is refused at startup on anything but 127.0.0.1, because Basic\n"
    "auth credentials would then cross the network in clear text.\n\n"
    "Setting a password without a terminal echoing it:\n\n"
    "  echo -n 'your password' | ferrowisp --set-web-password\n\n"
    "Changes apply the next time Ferrowisp starts.";

const std::string k_applies = "Changes apply the next time Ferrowisp starts.\n";
const std::string k_window_missing = "Ferrowisp could not start: there is no display to open the window on\n";
const std::string k_no_listener = "Ferrowisp could not start: error starting listeners: ";

// Holds the engine's default listen port, so that a headless run stops at its
// listeners, before it would reach any network. Tests running beside each other
// each hold it (SO_REUSEPORT lets every holder bind it at once): one relying on
// another's hold would find the port free once that test ended.
class DefaultPortHolder {
public:
    DefaultPortHolder() {
        m_fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        (void)::setsockopt(m_fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(6881);
        addr.sin6_addr = in6addr_any;
        // A port some other program already holds serves as well.
        if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            ::listen(m_fd, 1);
        }
    }
    ~DefaultPortHolder() { ::close(m_fd); }
    DefaultPortHolder(const DefaultPortHolder&) = delete;
    DefaultPortHolder& operator=(const DefaultPortHolder&) = delete;

private:
    int m_fd = -1;
};

std::string replaced(std::string text, std::string_view token, const std::string& value) {
    for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size())) {
        text.replace(at, token.size(), value);
    }
    return text;
}

// A portable copy of the program in a fresh folder, with every folder the
// program may look at (home, local application data) inside it too.
class ProgramCopy {
public:
    ProgramCopy() {
        m_app = m_root.path() / "app";
        m_program = program_test::place_program(FW_GUI_BINARY, m_app);
        m_env = {{"HOME", (m_root.path() / "home").string()},
                 {"LOCALAPPDATA", (m_root.path() / "lad").string()},
                 {"FERROWISP_PORTABLE", ""}};
    }

    [[nodiscard]] const fs::path& root() const { return m_root.path(); }
    [[nodiscard]] const fs::path& app() const { return m_app; }
    std::map<std::string, std::string>& env() { return m_env; }

    Finished run(const std::vector<std::string>& args, const std::string& input = "") const {
        std::vector<std::string> expanded;
        for (const auto& a : args) {
            expanded.push_back(expand(a));
        }
        return program_test::run(m_program, expanded, m_env, input);
    }

    // {profile} is the program's folder, {root} the test's folder.
    [[nodiscard]] std::string expand(const std::string& text) const {
        return replaced(replaced(text, "{profile}", m_app.string()), "{root}", m_root.path().string());
    }

    // The effective stored text of a setting.
    [[nodiscard]] std::optional<std::string> setting(const std::string& key) const {
        auto db = core::database::open(m_app);
        if (!db) {
            return std::nullopt;
        }
        auto value = core::database::get_setting(core::DatabaseHandle(std::move(*db)), key);
        return value ? value->text : std::nullopt;
    }

private:
    program_test::TempDir m_root;
    fs::path m_app;
    fs::path m_program;
    std::map<std::string, std::string> m_env;
};

enum class Match : unsigned char { exact, prefix };

struct Case {
    std::string name;
    std::vector<std::vector<std::string>> before;  // each must succeed first
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string out;
    std::string err;
    Match err_match = Match::exact;
    std::map<std::string, std::string> files = {};  // relative to {root}, written first
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLine, AnswersExactly) {
    const Case& c = GetParam();
    ProgramCopy copy;
    for (const auto& [path, bytes] : c.files) {
        program_test::write_file(copy.root() / path, bytes);
    }
    for (const auto& before : c.before) {
        // A password for the commands that read one.
        const Finished done = copy.run(before, "before password\n");
        ASSERT_EQ(done.code, 0) << done.err;
    }
    const Finished done = copy.run(c.args, c.input);
    EXPECT_EQ(done.code, c.code);
    EXPECT_EQ(done.out, copy.expand(c.out));
    if (c.err_match == Match::exact) {
        EXPECT_EQ(done.err, copy.expand(c.err));
    } else {
        EXPECT_TRUE(done.err.starts_with(copy.expand(c.err))) << done.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Front, CommandLine,
    ::testing::Values(
        Case{"version", {}, {"--version"}, "", 0, "Ferrowisp 0.4.8\n", ""},
        Case{"version_short", {}, {"-V", "--list-settings"}, "", 0, "Ferrowisp 0.4.8\n", ""},
        Case{"version_only_as_first_argument", {}, {"--get", "dht", "--version"}, "", 0, "true\n", ""},
        Case{"renderer_last", {}, {"--renderer"}, "", 2, "", "--renderer takes one of cpu, gpu - not \"\"\n"},
        Case{"renderer_unknown",
             {},
             {"--renderer", "Vulkan"},
             "",
             2,
             "",
             "--renderer takes one of cpu, gpu - not \"vulkan\"\n"},
        Case{"renderer_value_after_flags",
             {},
             {"--renderer", "--headless"},
             "",
             2,
             "",
             "--renderer takes one of cpu, gpu - not \"\"\n"},
        Case{"renderer_equals_upper_case", {}, {"--renderer= GPU", "--get", "renderer"}, "", 0, "cpu\n", ""},
        Case{"log_level_any_case", {}, {"--log-level", "DeBuG", "--get", "dht"}, "", 0, "true\n", ""},
        Case{"log_level_engine_directive",
             {},
             {"--log-level=info,swarmkeep=trace", "--get", "dht"},
             "",
             0,
             "true\n",
             ""},
        Case{"log_level_unknown_word",
             {},
             {"--log-level", "loud"},
             "",
             2,
             "",
             "--log-level takes one of off, error, warn, info, debug, trace, or a filter such as "
             "info,swarmkeep=debug - not \"loud\"\n"},
        Case{"log_level_bad_directive",
             {},
             {"--log-level", "info,swarmkeep=loud"},
             "",
             2,
             "",
             "--log-level info,swarmkeep=loud: ",
             Match::prefix},
        Case{"window_run_without_a_display_ends_with_a_start_failure", {}, {}, "", 1, "", k_window_missing},
        Case{"unreadable_database_is_a_start_failure",
             {},
             {},
             "",
             1,
             "",
             "Ferrowisp could not start: ",
             Match::prefix,
             {{"app/Ferrowisp.sqlite", "FWSQLDB1 but no key file beside it........"}}}),
    [](const auto& tc) { return tc.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Settings, CommandLine,
    ::testing::Values(
        Case{"get_without_name", {}, {"--get"}, "", 2, "", k_settings_help + "\n"},
        Case{"get_unknown", {}, {"--get", "nope"}, "", 2, "", "unknown setting 'nope'\n\n" + k_settings_help + "\n"},
        Case{"get_is_case_sensitive",
             {},
             {"--get", "Theme"},
             "",
             2,
             "",
             "unknown setting 'Theme'\n\n" + k_settings_help + "\n"},
        Case{"get_default_choice", {}, {"--get", "theme"}, "", 0, "system\n", ""},
        Case{"get_default_int", {}, {"--get", "web-port"}, "", 0, "8443\n", ""},
        Case{"get_default_choice_index", {}, {"--get", "proxy-type"}, "", 0, "none\n", ""},
        Case{"get_unset_object", {}, {"--get", "close-action"}, "", 0, "(unset)\n", ""},
        Case{"get_listen_port", {}, {"--get", "listen-port"}, "", 0, "6881\n", ""},
        Case{"get_secret_unset", {}, {"--get", "proxy-password"}, "", 0, "NOT SET\n", ""},
        Case{"get_secret_set",
             {{"--set", "proxy-password", "hunter22"}},
             {"--get", "proxy-password"},
             "",
             0,
             "set\n",
             ""},
        Case{"set_without_value", {}, {"--set", "theme"}, "", 2, "", k_settings_help + "\n"},
        // A secret without a value comes from standard input, never from the arguments.
        Case{"set_secret_from_input",
             {},
             {"--set", "proxy-password"},
             "hunter22\n",
             0,
             "proxy-password = set\n" + k_applies,
             ""},
        Case{"set_secret_from_bad_input",
             {},
             {"--set", "proxy-password"},
             "\xff\n",
             2,
             "",
             "could not read the value from stdin: stream did not contain valid UTF-8\n"},
        Case{"set_unknown",
             {},
             {"--set", "nope", "1"},
             "",
             2,
             "",
             "unknown setting 'nope'\n\n" + k_settings_help + "\n"},
        Case{"set_choice", {}, {"--set", "theme", "dark"}, "", 0, "theme = dark\n" + k_applies, ""},
        Case{"set_choice_case_sensitive",
             {},
             {"--set", "theme", "Dark"},
             "",
             2,
             "",
             "theme must be one of: system, light, dark\n"},
        Case{"set_choice_index", {}, {"--set", "proxy-type", "socks5"}, "", 0, "proxy-type = socks5\n" + k_applies, ""},
        Case{"set_object_choice",
             {},
             {"--set", "close-action", "minimize"},
             "",
             0,
             "close-action = minimize\n" + k_applies,
             ""},
        Case{"set_locale_keeps_case", {}, {"--set", "language", "EN-us"}, "", 0, "language = EN-us\n" + k_applies, ""},
        Case{"set_locale_unknown",
             {},
             {"--set", "language", "xx-XX"},
             "",
             2,
             "",
             "xx-XX is not a language this build ships\n"},
        Case{"set_int_trimmed",
             {},
             {"--set", "low-disk-limit", " 40\t"},
             "",
             0,
             "low-disk-limit = 40\n" + k_applies,
             ""},
        Case{"set_int_plus", {}, {"--set", "low-disk-limit", "+7"}, "", 0, "low-disk-limit = 7\n" + k_applies, ""},
        Case{"set_int_lone_sign",
             {},
             {"--set", "low-disk-limit", "+"},
             "",
             2,
             "",
             "low-disk-limit must be a number between 0 and 100\n"},
        Case{"set_int_above",
             {},
             {"--set", "low-disk-limit", "101"},
             "",
             2,
             "",
             "low-disk-limit must be a number between 0 and 100\n"},
        Case{"set_int_negative_minimum",
             {},
             {"--set", "seed-time-limit", "-1"},
             "",
             0,
             "seed-time-limit = -1\n" + k_applies,
             ""},
        Case{"set_bool_case_sensitive", {}, {"--set", "dht", "TRUE"}, "", 2, "", "dht takes true or false\n"},
        Case{"set_bool_word", {}, {"--set", "dht", "no"}, "", 0, "dht = false\n" + k_applies, ""},
        Case{"set_text_empty", {}, {"--set", "ipfilter-path", ""}, "", 0, "ipfilter-path = (unset)\n" + k_applies, ""},
        Case{"set_folder", {}, {"--set", "save-path", "{root}"}, "", 0, "save-path = {root}\n" + k_applies, ""},
        Case{"set_folder_empty_clears", {}, {"--set", "save-path", ""}, "", 0, "save-path = (unset)\n" + k_applies, ""},
        Case{"set_folder_missing",
             {},
             {"--set", "save-path", "{root}/nowhere"},
             "",
             2,
             "",
             "{root}/nowhere is not an existing directory\n"},
        Case{"set_file",
             {},
             {"--set", "web-cert", "{root}/cert.pem"},
             "",
             0,
             "web-cert = {root}/cert.pem\n" + k_applies,
             "",
             Match::exact,
             {{"cert.pem", "PEM"}}},
        Case{"set_file_empty", {}, {"--set", "web-cert", ""}, "", 2, "", " is not an existing file\n"},
        Case{"set_file_is_folder", {}, {"--set", "web-key", "{root}"}, "", 2, "", "{root} is not an existing file\n"},
        Case{"set_secret_is_not_echoed",
             {},
             {"--set", "proxy-password", "hunter22"},
             "",
             0,
             "proxy-password = set\n" + k_applies,
             ""},
        Case{"set_secret_placeholder_keeps_none",
             {},
             {"--set", "proxy-password", "(set)"},
             "",
             0,
             "proxy-password = NOT SET\n" + k_applies,
             ""},
        Case{"set_secret_placeholder_keeps_one",
             {{"--set", "proxy-password", "hunter22"}},
             {"--set", "proxy-password", "(set)"},
             "",
             0,
             "proxy-password = set\n" + k_applies,
             ""},
        Case{"set_listen_port", {}, {"--set", "listen-port", " 7000 "}, "", 0, "listen-port = 7000\n" + k_applies, ""},
        Case{"set_listen_port_zero",
             {},
             {"--set", "listen-port", "0"},
             "",
             2,
             "",
             "listen-port must be a number between 1 and 65535\n"},
        Case{"set_listen_port_above",
             {},
             {"--set", "listen-port", "65536"},
             "",
             2,
             "",
             "listen-port must be a number between 1 and 65535\n"},
        Case{"set_listen_address_blank",
             {},
             {"--set", "listen-address", " "},
             "",
             2,
             "",
             "listen-address must not be empty\n"},
        // The engine binds to it: what is no IP address is refused, not stored to
        // stop the next start.
        Case{"set_listen_address_octet_above",
             {},
             {"--set", "listen-address", "999.1.1.1"},
             "",
             2,
             "",
             "listen-address must be an IP address such as 192.168.1.10 (0.0.0.0 for every interface), not "
             "\"999.1.1.1\"\n"},
        Case{"set_listen_address_interface_name",
             {},
             {"--set", "listen-address", "eth-nope"},
             "",
             2,
             "",
             "listen-address must be an IP address such as 192.168.1.10 (0.0.0.0 for every interface), not "
             "\"eth-nope\"\n"},
        Case{"set_listen_address",
             {},
             {"--set", "listen-address", "127.0.0.5"},
             "",
             0,
             "listen-address = 127.0.0.5\n" + k_applies,
             ""},
        Case{"set_listen_address_ipv6",
             {},
             {"--set", "listen-address", "[::1]"},
             "",
             0,
             "listen-address = [::1]\n" + k_applies,
             ""},
        Case{"set_web_bind_public",
             {},
             {"--set", "web-bind", "0.0.0.0"},
             "",
             0,
             "Note: 0.0.0.0 is reachable from outside this machine. Make sure the password is one you are happy "
             "exposing.\nweb-bind = 0.0.0.0\n" +
                 k_applies,
             ""},
        Case{"set_web_bind_loopback", {}, {"--set", "web-bind", "::1"}, "", 0, "web-bind = ::1\n" + k_applies, ""},
        Case{"set_web_bind_blank", {}, {"--set", "web-bind", "  "}, "", 2, "", "bind_address must not be empty\n"},
        Case{"set_web_username_blank", {}, {"--set", "web-username", ""}, "", 2, "", "username must not be empty\n"}),
    [](const auto& tc) { return tc.param.name; });

const std::string k_fresh_status =
    "Enabled: false\nBind address: 127.0.0.1\nPort: 8443\nUsername: ferrowisp\nPassword: NOT SET\n"
    "TLS mode: SelfSigned\n";

INSTANTIATE_TEST_SUITE_P(
    Web, CommandLine,
    ::testing::Values(
        Case{"webui_without_switch", {}, {"--webui"}, "", 2, "", k_web_help + "\n"},
        Case{"webui_upper_case", {}, {"--webui", "ON"}, "", 2, "", k_web_help + "\n"},
        Case{"webui_on_without_password",
             {},
             {"--webui", "on"},
             "",
             0,
             "Web interface enabled, but no password is set - it will not listen yet.\n"
             "Set one with:  ferrowisp --set-web-password\n",
             ""},
        Case{"webui_on_with_password",
             {{"--set-web-password"}},
             {"--webui", "true"},
             "",
             0,
             "Web interface enabled.\n" + k_applies,
             ""},
        Case{"webui_off", {{"--webui", "on"}}, {"--webui", "0"}, "", 0, "Web interface disabled.\n" + k_applies, ""},
        Case{"webui_status_fresh", {}, {"--webui-status"}, "", 0, k_fresh_status, ""},
        Case{"webui_status_custom_tls",
             {{"--set", "web-tls-mode", "custom"}, {"--set", "web-cert", "{root}/c \"1\".pem"}, {"--set-web-password"}},
             {"--webui-status"},
             "",
             0,
             "Enabled: false\nBind address: 127.0.0.1\nPort: 8443\nUsername: ferrowisp\nPassword: set\n"
             "TLS mode: Custom { cert: \"{root}/c \\\"1\\\".pem\", key: \"\" }\n",
             "",
             Match::exact,
             {{"c \"1\".pem", "PEM"}}},
        Case{"password_from_pipe",
             {},
             {"--set-web-password"},
             "p\xC3\xA4sswort\r\n",
             0,
             "Web interface password updated.\nA copy running without a window uses it within a second; a copy with a "
             "window once its Preferences window is next closed with Ok, or at its next start.\n",
             ""},
        Case{"password_empty_input", {}, {"--set-web-password"}, "", 2, "", "refusing to set an empty password\n"},
        Case{"password_only_line_feeds",
             {},
             {"--set-web-password"},
             "\n\n",
             2,
             "",
             "refusing to set an empty password\n"},
        Case{"password_seven",
             {},
             {"--set-web-password"},
             "1234567\n\n",
             2,
             "",
             "password must be at least 8 characters\n"},
        Case{"password_four_wide_characters",
             {},
             {"--set-web-password"},
             "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\n",
             2,
             "",
             "password must be at least 8 characters\n"},
        Case{"password_not_utf8",
             {},
             {"--set-web-password"},
             "abcdefgh\xFF\n",
             2,
             "",
             "could not read the password from stdin: ",
             Match::prefix},
        Case{"plugins_on",
             {},
             {"--plugins", "1"},
             "",
             0,
             "Plugin host enabled. Put .rhai files in:\n  {profile}/plugins\n\n"
             "Plugins run with the same reach over the session as the web API.\n" +
                 k_applies,
             ""},
        Case{"plugins_off", {}, {"--plugins", "false"}, "", 0, "Plugin host disabled.\n" + k_applies, ""},
        Case{"plugins_without_switch", {}, {"--plugins"}, "", 2, "", k_web_help + "\n"}),
    [](const auto& tc) { return tc.param.name; });

const std::string k_plain_status =
    "Database: {profile}/Ferrowisp.sqlite\nStatus: Not encrypted\nTurn it on with:  ferrowisp --encrypt-database\n";
const std::string k_encrypted =
    "Database encrypted. It unlocks automatically from now on.\nKey file: {profile}/Ferrowisp.key\n\n"
    "Back the key file up together with the database, never separately: without it nobody can recover the "
    "database, including you.\n";

INSTANTIATE_TEST_SUITE_P(
    Database, CommandLine,
    ::testing::Values(
        Case{"status_fresh", {}, {"--database-status"}, "", 0, k_plain_status, ""},
        Case{"status_sealed",
             {{"--encrypt-database"}},
             {"--database-status"},
             "",
             0,
             "Database: {profile}/Ferrowisp.sqlite\n"
             "Status: Encrypted, unlocked automatically (XChaCha20-Poly1305)\n"
             "Key file: {profile}/Ferrowisp.key\n"
             "The key file can be read by your user account only, so other users of this machine cannot open the "
             "database.\n",
             ""},
        Case{"encrypt", {}, {"--encrypt-database"}, "", 0, k_encrypted, ""},
        Case{"encrypt_twice",
             {{"--encrypt-database"}},
             {"--encrypt-database"},
             "",
             0,
             "The database is already encrypted. Nothing to do.\n",
             ""},
        Case{"decrypt_plain", {}, {"--decrypt-database"}, "", 0, "The database is not encrypted. Nothing to do.\n", ""},
        Case{"decrypt_sealed",
             {{"--encrypt-database"}},
             {"--decrypt-database"},
             "",
             0,
             "Database decrypted. It is now a plain SQLite file.\n",
             ""},
        Case{"sealed_settings_still_read",
             {{"--set", "theme", "dark"}, {"--encrypt-database"}},
             {"--get", "theme"},
             "",
             0,
             "dark\n",
             ""},
        Case{"export_without_file", {}, {"--export-settings"}, "", 2, "", "--export-settings needs a file name\n"},
        Case{"export_followed_by_option",
             {},
             {"--export-settings", "--all"},
             "",
             2,
             "",
             "--export-settings needs a file name\n"},
        Case{"export",
             {},
             {"--export-settings", "{root}/out.json"},
             "",
             0,
             "Settings written to {root}/out.json\nThe proxy password, the web interface password and your plugin "
             "permissions are not in this file.\n",
             ""},
        Case{"export_into_missing_folder",
             {},
             {"--export-settings", "{root}/no/out.json"},
             "",
             2,
             "",
             "writing {root}/no/out.json: ",
             Match::prefix},
        Case{"import_without_file", {}, {"--import-settings"}, "", 2, "", "--import-settings needs a file name\n"},
        Case{"import_missing_file",
             {},
             {"--import-settings", "{root}/none.json"},
             "",
             2,
             "",
             "reading {root}/none.json: ",
             Match::prefix},
        Case{"import_not_utf8",
             {},
             {"--import-settings", "{root}/bad.json"},
             "",
             2,
             "",
             "reading {root}/bad.json: ",
             Match::prefix,
             {{"bad.json", "{\"ferrowisp\": \"\xFF\"}"}}},
        Case{"import_not_a_settings_file",
             {},
             {"--import-settings", "{root}/x.json"},
             "",
             2,
             "",
             "this is not a Ferrowisp settings file: ",
             Match::prefix,
             {{"x.json", "{\"ferrowisp\": 1}"}}},
        Case{"import",
             {},
             {"--import-settings", "{root}/s.json"},
             "",
             0,
             "Imported 1 settings, 1 label and 0 filters.\nNot applied (2): no.such.key, webui.password_hash\n",
             "",
             Match::exact,
             {{"s.json",
               R"({"ferrowisp": "0.4.8", "exported": "x", "settings": {"theme_id": "dark", "no.such.key": 1,
                   "webui.password_hash": "x"}, "labels": [{"name": "Films"}]})"}}}),
    [](const auto& tc) { return tc.param.name; });

TEST(Program, HeadlessRunLogsToTheConsoleAndFailsWhenTheEngineCannotListen) {
    ProgramCopy copy;
    copy.env()["NO_COLOR"] = "1";
    const DefaultPortHolder port;
    // "--version" is no answer unless it comes first.
    const Finished done = copy.run({"--headless", "--version"});
    EXPECT_EQ(done.code, 1);
    EXPECT_TRUE(done.err.starts_with(k_no_listener)) << done.err;
    EXPECT_EQ(done.out.find("Ferrowisp 0.4.8\n"), std::string::npos);
    EXPECT_NE(done.out.find(" ferrowisp_gui: Ferrowisp 0.4.8 ("), std::string::npos) << done.out;
    EXPECT_NE(done.out.find(" ferrowisp_gui: startup failed: error starting listeners: "), std::string::npos)
        << done.out;
    EXPECT_TRUE(fs::exists(copy.app() / "Ferrowisp.sqlite"));
}

TEST(Program, ImportedSettingsAreStored) {
    ProgramCopy copy;
    program_test::write_file(copy.root() / "s.json",
                             R"({"ferrowisp": "0.4.8", "exported": "x", "settings": {"theme_id": "light"}})");
    ASSERT_EQ(copy.run({"--import-settings", "{root}/s.json"}).code, 0);
    EXPECT_EQ(copy.run({"--get", "theme"}).out, "light\n");
}

TEST(Program, ExportedFileImportsBack) {
    ProgramCopy copy;
    ASSERT_EQ(copy.run({"--set", "theme", "dark"}).code, 0);
    ASSERT_EQ(copy.run({"--export-settings", "{root}/out.json"}).code, 0);
    ASSERT_EQ(copy.run({"--set", "theme", "light"}).code, 0);
    const Finished imported = copy.run({"--import-settings", "{root}/out.json"});
    EXPECT_EQ(imported.code, 0) << imported.err;
    EXPECT_EQ(copy.run({"--get", "theme"}).out, "dark\n");
}

TEST(Program, ListSettingsShowsEveryEntryAligned) {
    ProgramCopy copy;
    ASSERT_EQ(copy.run({"--set", "proxy-password", "hunter22"}).code, 0);
    const Finished done = copy.run({"--list-settings"});
    ASSERT_EQ(done.code, 0) << done.err;
    EXPECT_EQ(done.err, "");
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < done.out.size();) {
        const std::size_t nl = done.out.find('\n', pos);
        lines.push_back(done.out.substr(pos, nl - pos));
        pos = nl + 1;
    }
    // Header, 76 settings, an empty line and the closing line.
    ASSERT_EQ(lines.size(), 1u + 76u + 2u);
    EXPECT_EQ(lines[0].find("Setting"), 0u);
    EXPECT_EQ(lines[0].find("Value"), 24u);
    EXPECT_EQ(lines[0].find("What it does (accepted values)"), 42u);
    EXPECT_EQ(lines[1], "language                (unset)           UI language, e.g. en-US (a locale code)");
    EXPECT_EQ(lines[32],
              "seed-time-limit         -1                stop seeding after this long (-1-525600 minutes, "
              "-1 = no limit)");
    EXPECT_EQ(lines[62],
              "proxy-password          set               proxy password, for the credentialed proxy types "
              "(text)");
    EXPECT_EQ(done.out.find("hunter22"), std::string::npos);
    EXPECT_EQ(lines[77], "");
    EXPECT_EQ(lines[78], "--get NAME shows one of these; --set NAME VALUE changes it.");
}

TEST(Program, StoredPasswordHashVerifies) {
    ProgramCopy copy;
    const std::string password = "p\xC3\xA4ss wort ";
    const Finished done = copy.run({"--set-web-password"}, password + "\r\n");
    ASSERT_EQ(done.code, 0) << done.err;
    EXPECT_EQ(done.out.find(password), std::string::npos);
    const auto stored = copy.setting("webui.password_hash");
    ASSERT_TRUE(stored.has_value());
    const std::string hash(boost::json::parse(*stored).as_string());
    EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << hash;
    // The trailing blank belongs to the password; the CR LF does not.
    EXPECT_EQ(argon2id_verify(hash.c_str(), password.data(), password.size()), ARGON2_OK);
    EXPECT_NE(argon2id_verify(hash.c_str(), password.data(), password.size() - 1), ARGON2_OK);
}

TEST(Program, SwitchesAreStored) {
    ProgramCopy copy;
    ASSERT_EQ(copy.run({"--webui", "on"}).code, 0);
    ASSERT_EQ(copy.run({"--plugins", "on"}).code, 0);
    EXPECT_EQ(copy.setting("webui.enabled"), "true");
    EXPECT_EQ(copy.setting("plugins.enabled"), "true");
    ASSERT_EQ(copy.run({"--webui", "off"}).code, 0);
    EXPECT_EQ(copy.setting("webui.enabled"), "false");
}

TEST(Program, SecretFromStandardInputIsStoredAndNeverShown) {
    ProgramCopy copy;
    const Finished done = copy.run({"--set", "proxy-password"}, "s3cret pass\r\n");
    ASSERT_EQ(done.code, 0) << done.err;
    EXPECT_EQ(done.out.find("s3cret"), std::string::npos);
    EXPECT_EQ(copy.setting("libtorrent.proxy_password"), "\"s3cret pass\"");
}

TEST(Program, RefusedValueChangesNothing) {
    ProgramCopy copy;
    ASSERT_EQ(copy.run({"--set-web-password"}, "first password\n").code, 0);
    const auto before = copy.setting("webui.password_hash");
    EXPECT_EQ(copy.run({"--set-web-password"}, "short\n").code, 2);
    EXPECT_EQ(copy.setting("webui.password_hash"), before);
    ASSERT_EQ(copy.run({"--set", "proxy-type", "http"}).code, 0);
    EXPECT_EQ(copy.run({"--set", "proxy-type", "HTTP"}).code, 2);
    EXPECT_EQ(copy.setting("libtorrent.proxy_type"), "4");
}

// Holds the profile as a running copy would: its lock, without any socket.
class ProfileHolder {
public:
    explicit ProfileHolder(const fs::path& folder) {
        auto lock = platform::FolderLock::try_lock(folder);
        if (lock && *lock) {
            m_lock.emplace(std::move(**lock));
        }
    }
    [[nodiscard]] bool held() const { return m_lock.has_value(); }

private:
    std::optional<platform::FolderLock> m_lock;
};

TEST(Program, DatabaseRewritesRefuseWhileAnotherInstanceRuns) {
    ProgramCopy copy;
    ASSERT_EQ(copy.run({"--set", "theme", "dark"}).code, 0);
    program_test::write_file(copy.root() / "s.json",
                             R"({"ferrowisp": "0.4.8", "exported": "x", "settings": {"theme_id": "light"}})");
    const std::string before = program_test::read_file(copy.app() / "Ferrowisp.sqlite");
    const ProfileHolder running(copy.app());
    ASSERT_TRUE(running.held());

    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--encrypt-database"}, {"--decrypt-database"}, {"--import-settings", "{root}/s.json"}}) {
        const Finished done = copy.run(args);
        EXPECT_EQ(done.code, 2) << args[0];
        EXPECT_EQ(done.out, "");
        EXPECT_EQ(done.err, "Ferrowisp is running. Close it first - this rewrites the database it has open.\n");
    }
    EXPECT_EQ(program_test::read_file(copy.app() / "Ferrowisp.sqlite"), before);
    EXPECT_FALSE(fs::exists(copy.app() / "Ferrowisp.key"));

    // Reading the database is fine meanwhile.
    EXPECT_EQ(copy.run({"--database-status"}).code, 0);
    EXPECT_EQ(copy.run({"--export-settings", "{root}/out.json"}).code, 0);
    EXPECT_TRUE(fs::exists(copy.root() / "out.json"));
}

TEST(Program, RunningInstanceRefusesBeforeTheDatabaseExists) {
    ProgramCopy copy;
    {
        const ProfileHolder running(copy.app());
        ASSERT_TRUE(running.held());
        EXPECT_EQ(copy.run({"--encrypt-database"}).code, 2);
        EXPECT_FALSE(fs::exists(copy.app() / "Ferrowisp.sqlite"));
    }
    // Once the run is gone, the same command goes ahead.
    EXPECT_EQ(copy.run({"--encrypt-database"}).code, 0);
}

TEST(Program, SecondLaunchBesideAHolderThatDoesNotAnswerFailsToStart) {
    ProgramCopy copy;
    const ProfileHolder holder(copy.app());
    ASSERT_TRUE(holder.held());
    const Finished done = copy.run({"--headless"});
    EXPECT_EQ(done.code, 1);
    EXPECT_TRUE(done.err.starts_with("Ferrowisp could not start: Another program is using " +
                                     (copy.app() / "ipc.sock").string()))
        << done.err;
    EXPECT_FALSE(done.err.starts_with(k_no_listener)) << done.err;
    // A second launch never opens the settings database.
    EXPECT_FALSE(fs::exists(copy.app() / "Ferrowisp.sqlite"));
}

TEST(Program, HelpIsInTheConfiguredLanguage) {
    ProgramCopy copy;
    const Finished english = copy.run({"--help"});
    ASSERT_EQ(english.code, 0) << english.err;
    EXPECT_TRUE(
        english.out.starts_with("Ferrowisp 0.4.8 - a BitTorrent client\n\n"
                                "Usage: ferrowisp [OPTIONS] [FILE.torrent | MAGNET LINK]...\n\n"));
    EXPECT_NE(english.out.find("\n\n  ferrowisp --portable            make this copy portable: keep its profile "
                               "beside the program\n  ferrowisp --reset-window        forget the saved window size"),
              std::string::npos);
    EXPECT_NE(english.out.find("\n  ferrowisp --export-settings FILE write the settings, labels and filters to "
                               "FILE\n"),
              std::string::npos);
    EXPECT_NE(english.out.find("\n\n" + k_settings_help +
                               "\n\nSettings for --get and --set:\n\n"
                               "  language                UI language, e.g. en-US (a locale code)\n"),
              std::string::npos);
    EXPECT_NE(english.out.find("\n" + k_web_help + "\nSettings database:\n"), std::string::npos);
    EXPECT_TRUE(english.out.ends_with("so they refuse to run while Ferrowisp is open. Close it first.\n\n"));
    EXPECT_EQ(copy.run({"-h"}).out, english.out);

    program_test::write_file(copy.app() / "lang" / "de-DE.json", R"({"cli_tagline": "ein BitTorrent-Programm"})");
    ASSERT_EQ(copy.run({"--set", "language", "de-DE"}).code, 0);
    const Finished german = copy.run({"--help"});
    ASSERT_EQ(german.code, 0);
    EXPECT_TRUE(german.out.starts_with("Ferrowisp 0.4.8 - ein BitTorrent-Programm\n\nUsage: ferrowisp"));
}

TEST(Program, HelpWithAnUnreadableDatabaseIsEnglish) {
    ProgramCopy copy;
    fs::create_directories(copy.app() / "Ferrowisp.sqlite");
    const Finished done = copy.run({"--help"});
    EXPECT_EQ(done.code, 0);
    EXPECT_TRUE(done.out.starts_with("Ferrowisp 0.4.8 - a BitTorrent client\n")) << done.out;
}

TEST(Program, PortableMakesTheCopyPortableOnce) {
    ProgramCopy copy;
    copy.env().erase("FERROWISP_PORTABLE");
    const Finished made = copy.run({"--portable", "--get", "theme"});
    EXPECT_EQ(made.code, 0) << made.err;
    EXPECT_EQ(made.out, copy.expand("Ferrowisp is portable now: its settings, torrents and logs are kept in\n"
                                    "  {profile}\nDelete portable.txt there to go back.\nsystem\n"));
    EXPECT_EQ(program_test::read_file(copy.app() / "portable.txt"),
              "This file makes Ferrowisp portable: its settings, torrents and logs are\r\n"
              "kept in this folder instead of in your user profile.\r\n\r\n"
              "Delete this file to go back. The profile in this folder is left as it is.\r\n");
    // The command after --portable already ran on the portable profile.
    EXPECT_TRUE(fs::exists(copy.app() / "Ferrowisp.sqlite"));
    EXPECT_FALSE(fs::exists(copy.root() / "lad"));

    program_test::write_file(copy.app() / "portable.txt", "kept");
    const Finished again = copy.run({"--portable", "--get", "theme"});
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.out, copy.expand("Ferrowisp is already portable, keeping its profile in {profile}\nsystem\n"));
    EXPECT_EQ(program_test::read_file(copy.app() / "portable.txt"), "kept");
}

TEST(Program, InstalledProfileLivesUnderLocalAppData) {
    ProgramCopy copy;
    copy.env().erase("FERROWISP_PORTABLE");
    const Finished done = copy.run({"--set", "theme", "dark"});
    ASSERT_EQ(done.code, 0) << done.err;
    EXPECT_TRUE(fs::exists(copy.root() / "lad" / "Ferrowisp" / "Ferrowisp.sqlite"));
    EXPECT_FALSE(fs::exists(copy.app() / "Ferrowisp.sqlite"));
}

class PortableFirstRun : public ::testing::Test {
protected:
    void SetUp() override {
        // An installed profile with a setting and a file of its own.
        copy.env().erase("FERROWISP_PORTABLE");
        ASSERT_EQ(copy.run({"--set", "theme", "dark"}).code, 0);
        program_test::write_file(installed() / "plugins" / "a.rhai", "// a");
        copy.env()["FERROWISP_PORTABLE"] = "";
    }
    [[nodiscard]] fs::path installed() const { return copy.root() / "lad" / "Ferrowisp"; }
    ProgramCopy copy;
};

TEST_F(PortableFirstRun, HeadlessTellsHowToTakeTheInstalledProfileOver) {
    const DefaultPortHolder port;
    const Finished done = copy.run({"--headless"});
    EXPECT_EQ(done.code, 1);
    EXPECT_TRUE(done.err.starts_with(k_no_listener)) << done.err;
    EXPECT_NE(done.out.find(copy.expand("This portable copy starts with a new profile. To use the one in\n  {root}/lad/"
                                        "Ferrowisp\ninstead, stop Ferrowisp, delete Ferrowisp.sqlite in\n  {profile}\n"
                                        "and start it again with its window, which offers to copy it.\n")),
              std::string::npos)
        << done.out;
    EXPECT_FALSE(fs::exists(copy.app() / "plugins"));
    EXPECT_EQ(copy.run({"--get", "theme"}).out, "system\n");
}

TEST_F(PortableFirstRun, WindowRunWithoutADisplayStartsFresh) {
    const Finished done = copy.run({});
    EXPECT_EQ(done.code, 1);
    EXPECT_EQ(done.err, k_window_missing);
    EXPECT_EQ(done.out, "");
    EXPECT_FALSE(fs::exists(copy.app() / "plugins"));
    std::string logs;
    for (const auto& entry : fs::directory_iterator(copy.app() / "logs")) {
        logs += program_test::read_file(entry.path());
    }
    EXPECT_NE(logs.find("cannot show the profile question"), std::string::npos) << logs;
    EXPECT_NE(logs.find("startup failed: there is no display to open the window on"), std::string::npos);
}

}  // namespace
