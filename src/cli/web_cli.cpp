// The web-interface and plugin command line.
#include "cli/web_cli.hpp"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iostream>

#include "cli/language.hpp"
#include "core/detail/database_text.hpp"
#include "core/detail/text_file.hpp"
#include "core/plugin_dir.hpp"
#include "core/profile.hpp"
#include "core/settings.hpp"
#include "core/settings_database.hpp"
#include "webui/server/auth.hpp"
#include "webui/server/web_settings.hpp"

namespace webui::cli {

using ::cli::Outcome;
using core::fail;

namespace {

bool is_web_command(const ArgumentList& args) {
    if (args.empty()) {
        return false;
    }
    const auto& first = args[0];
    return first == "--webui" || first == "--plugins" || first == "--webui-status" || first == "--set-web-password";
}

// Terminal echo is switched off while a password is typed, and back on however
// the read ends: on return, and on the signals that stop a prompt.
class EchoOff {
public:
    explicit EchoOff(int fd) : m_fd(fd) {
        if (::tcgetattr(fd, &s_saved) != 0) {
            return;
        }
        termios quiet = s_saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        s_fd = fd;
        for (const int sig : k_signals) {
            std::signal(sig, &EchoOff::restore_and_reraise);
        }
        m_active = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
        if (!m_active) {
            reset_handlers();
        }
    }
    ~EchoOff() {
        if (m_active) {
            ::tcsetattr(m_fd, TCSAFLUSH, &s_saved);
            reset_handlers();
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    [[nodiscard]] bool active() const noexcept { return m_active; }

private:
    static constexpr int k_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

    static void reset_handlers() {
        for (const int sig : k_signals) {
            std::signal(sig, SIG_DFL);
        }
    }
    static void restore_and_reraise(int sig) {
        ::tcsetattr(s_fd, TCSAFLUSH, &s_saved);
        std::signal(sig, SIG_DFL);
        std::raise(sig);
    }

    int m_fd;
    bool m_active = false;
    // Read by the signal handler; one prompt runs at a time.
    static inline termios s_saved{};
    static inline int s_fd = -1;
};

std::size_t scalar_count(std::string_view text) {
    return static_cast<std::size_t>(
        std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

core::Result<std::string> read_line(int fd) {
    std::string line;
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(core::AppError::last_system());
        }
        if (n == 0) {
            break;
        }
        line += c;
        if (c == '\n') {
            break;
        }
    }
    return line;
}

CommandResult set_switch(const core::Configuration& config, const core::settings::BoolSetting& setting, Switch choice,
                         const i18n::Translations& translations) {
    if (choice == Switch::invalid) {
        return fail(web_help(translations));
    }
    setting.set(config, choice == Switch::on);
    return Outcome::handled;
}

}  // namespace

CommandResult run_web_command(const ArgumentList& args, std::ostream& out) {
    if (!is_web_command(args)) {
        return Outcome::not_handled;
    }
    return run_web_command(args, *core::portable::detect_profile(), i18n::default_lang_dir(), STDIN_FILENO, out);
}

CommandResult run_web_command(const ArgumentList& args, const core::Profile& profile,
                              const std::filesystem::path& lang_dir, int input_fd, std::ostream& out) {
    if (!is_web_command(args)) {
        return Outcome::not_handled;
    }
    auto handle = core::database::open_settings_database(profile);
    if (!handle) {
        return fail(std::move(handle.error()));
    }
    const core::Configuration config(*handle);
    const auto translations = ::cli::load_language(config, lang_dir);
    const auto t = [&](std::string_view key) { return i18n::translate(translations, key); };
    const auto second = args.size() > 1 ? std::optional(args[1]) : std::nullopt;

    if (args[0] == "--webui") {
        const Switch choice = parse_switch(second);
        auto stored = set_switch(config, core::settings::webui::enabled, choice, translations);
        if (!stored) {
            return stored;
        }
        if (choice == Switch::off) {
            out << t("cli_web_turned_off") << '\n' << t("cli_applies_note") << '\n';
        } else if (core::settings::webui::password_hash.get(config).empty()) {
            out << t("cli_web_needs_password") << '\n';
        } else {
            out << t("cli_web_turned_on") << '\n' << t("cli_applies_note") << '\n';
        }
        out << std::flush;
        return Outcome::handled;
    }
    if (args[0] == "--plugins") {
        const Switch choice = parse_switch(second);
        auto stored = set_switch(config, core::settings::plugins::enabled, choice, translations);
        if (!stored) {
            return stored;
        }
        if (choice == Switch::on) {
            out << i18n::translate_with(translations, "cli_plugins_turned_on", {plugins::plugin_dir(profile).string()})
                << '\n';
        } else {
            out << t("cli_plugins_turned_off") << '\n';
        }
        out << t("cli_applies_note") << '\n' << std::flush;
        return Outcome::handled;
    }
    if (args[0] == "--webui-status") {
        out << status_text(WebSettings::load(config), translations) << std::flush;
        return Outcome::handled;
    }
    // --set-web-password
    auto password = read_password(translations, input_fd, out);
    if (!password) {
        return fail(std::move(password.error()));
    }
    if (auto checked = check_new_password(*password); !checked) {
        return fail(std::move(checked.error()));
    }
    auto hash = auth::hash_password(*password);
    if (!hash) {
        return fail(std::move(hash.error()));
    }
    core::settings::webui::password_hash.set(config, *hash);
    // Not the general applies note: a run without a window restarts its web
    // server within a second of a settings change, a window's at its next
    // Preferences OK.
    out << t("cli_password_updated") << '\n' << t("cli_password_applies") << '\n' << std::flush;
    return Outcome::handled;
}

std::string web_help(const i18n::Translations& translations) {
    const auto t = [&](std::string_view key) { return i18n::translate(translations, key); };
    return t("cli_web_header") + "\n\n" +                                                 //
           "  ferrowisp --webui on|off        " + t("cli_web_flag_onoff") + "\n" +        //
           "  ferrowisp --set-web-password    " + t("cli_web_flag_password") + "\n" +     //
           "  ferrowisp --webui-status        " + t("cli_web_flag_status") + "\n\n" +     //
           t("cli_plugins_header") + "\n\n" +                                             //
           "  ferrowisp --plugins on|off      " + t("cli_plugins_flag_onoff") + "\n\n" +  //
           t("cli_web_tls_off_note") + "\n\n" +                                           //
           t("cli_web_password_note") + "\n\n" +                                          //
           "  echo -n 'your password' | ferrowisp --set-web-password\n\n" +               //
           t("cli_applies_note");
}

std::string status_text(const WebSettings& settings, const i18n::Translations& translations) {
    const auto t = [&](std::string_view key) { return i18n::translate(translations, key); };
    std::string out;
    const auto line = [&](std::string_view label, const std::string& value) { out += t(label) + ": " + value + "\n"; };
    line("enabled", settings.enabled ? "true" : "false");
    line("bind_address", settings.bind_address);
    line("port", std::to_string(settings.port));
    line("username", settings.username);
    line("password", t(settings.password_hash.value_or("").empty() ? "cli_not_set" : "cli_is_set"));
    line("tls_mode", debug_text(settings.tls));
    return out;
}

core::Result<std::string> read_password(const i18n::Translations& translations, int input_fd, std::ostream& out) {
    return read_hidden_line(i18n::translate(translations, "cli_password_prompt") + "\n" +
                                i18n::translate(translations, "cli_password_pipe_hint"),
                            input_fd, out, "the password");
}

core::Result<std::string> read_hidden_line(std::string_view prompt, int input_fd, std::ostream& out,
                                           std::string_view what) {
    const bool terminal = ::isatty(input_fd) == 1;
    std::optional<EchoOff> quiet;
    const std::string context = "could not read " + std::string(what) + " from stdin";
    if (terminal) {
        out << prompt << '\n' << std::flush;
        quiet.emplace(input_fd);
    }
    auto line = read_line(input_fd);
    if (quiet && quiet->active()) {
        // The typed line feed was not echoed either.
        out << '\n' << std::flush;
    }
    quiet.reset();
    if (!line) {
        return fail(std::move(line.error()).context(context));
    }
    if (!i18n::detail::is_valid_utf8(*line)) {
        return fail(core::AppError("stream did not contain valid UTF-8").context(context));
    }
    while (line->ends_with('\n')) {
        line->pop_back();
    }
    while (line->ends_with('\r')) {
        line->pop_back();
    }
    return std::move(*line);
}

core::Status check_new_password(std::string_view password) {
    if (password.empty()) {
        return fail("refusing to set an empty password");
    }
    if (scalar_count(password) < 8) {
        return fail("password must be at least 8 characters");
    }
    return {};
}

Switch parse_switch(const std::optional<std::string>& value) {
    if (!value) {
        return Switch::invalid;
    }
    if (*value == "on" || *value == "true" || *value == "1") {
        return Switch::on;
    }
    if (*value == "off" || *value == "false" || *value == "0") {
        return Switch::off;
    }
    return Switch::invalid;
}

}  // namespace webui::cli
