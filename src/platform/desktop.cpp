// freedesktop.org desktop integration. Everything runs other programs through
// argument vectors, and every text that goes into a desktop entry is escaped, so
// no file name can change what a command does.
#include "platform/desktop.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/files.hpp"
#include "platform/process.hpp"

namespace platform::desktop {

namespace {

using swarmkeep::base::Error;
using swarmkeep::base::fail;
using swarmkeep::base::Result;
using swarmkeep::base::Status;

constexpr std::string_view description = "A tiny, hackable BitTorrent client.";
constexpr auto dbus_reply_ms = 5000;
constexpr std::chrono::milliseconds command_limit{10000};

Result<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::filesystem::path(home);
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return std::filesystem::path(found->pw_dir);
    }
    return fail("no home folder is known for this user");
}

// XDG base folders must be absolute; a relative value is to be ignored.
Result<std::filesystem::path> base_dir(const char* variable, const char* fallback) {
    if (const char* value = std::getenv(variable); value != nullptr && *value == '/') {
        return std::filesystem::path(value);
    }
    auto home = home_dir();
    if (!home) {
        return fail(std::move(home.error()));
    }
    return *home / fallback;
}

// Escapes a value of type string of a desktop entry: a line break or tab in it
// would otherwise end the key or start a new one.
std::string entry_string(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

Status write_entry(const Result<std::filesystem::path>& path, const std::string& text) {
    if (!path) {
        return fail(path.error());
    }
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) {
        return fail(Error("cannot create " + path->parent_path().string(), Error::system(ec)));
    }
    if (auto written = write_file_atomically(*path, text, 0644); !written) {
        return fail(Error("cannot write " + path->string(), std::move(written.error())));
    }
    return {};
}

}  // namespace

Result<std::filesystem::path> config_home() { return base_dir("XDG_CONFIG_HOME", ".config"); }

Result<std::filesystem::path> data_home() { return base_dir("XDG_DATA_HOME", ".local/share"); }

Result<std::filesystem::path> autostart_entry_path() {
    auto base = config_home();
    if (!base) {
        return base;
    }
    return *base / "autostart" / entry_name;
}

Result<std::filesystem::path> association_entry_path() {
    auto base = data_home();
    if (!base) {
        return base;
    }
    return *base / "applications" / entry_name;
}

std::string exec_argument(std::string_view argument) {
    std::string out = "\"";
    for (const char c : argument) {
        switch (c) {
        case '"':
        case '`':
        case '$':
        case '\\':
            out += '\\';
            out += c;
            break;
        case '%':
            out += "%%";
            break;
        default:
            out += c;
            break;
        }
    }
    out += '"';
    return out;
}

std::string autostart_entry(const std::filesystem::path& program) {
    std::string text = "[Desktop Entry]\nType=Application\nName=Ferrowisp\nComment=";
    text += description;
    text += "\nExec=" + entry_string(exec_argument(program.string()) + " --autostart");
    text += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    return text;
}

std::string association_entry(const std::filesystem::path& program) {
    std::string text = "[Desktop Entry]\nType=Application\nName=Ferrowisp\nComment=";
    text += description;
    text += "\nExec=" + entry_string(exec_argument(program.string()) + " %u");
    text += "\nTerminal=false\nMimeType=application/x-bittorrent;x-scheme-handler/magnet;\n";
    return text;
}

Status write_autostart_entry(const std::filesystem::path& program) {
    return write_entry(autostart_entry_path(), autostart_entry(program));
}

Status remove_autostart_entry() {
    auto path = autostart_entry_path();
    if (!path) {
        return fail(std::move(path.error()));
    }
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return fail(Error("cannot remove " + path->string(), Error::system(ec)));
    }
    return {};
}

Status register_handlers(const std::filesystem::path& program) {
    if (auto written = write_entry(association_entry_path(), association_entry(program)); !written) {
        return written;
    }
    const auto xdg_mime = find_program("xdg-mime");
    if (!xdg_mime) {
        return {};
    }
    auto code = run_program(*xdg_mime,
                            {"default", std::string(entry_name), "application/x-bittorrent", "x-scheme-handler/magnet"},
                            command_limit);
    if (!code) {
        return fail(Error("xdg-mime default failed", std::move(code.error())));
    }
    if (*code != 0) {
        return fail("xdg-mime default failed with exit code " + std::to_string(*code));
    }
    return {};
}

Status open_with_default(std::string_view target) {
    const auto xdg_open = find_program("xdg-open");
    if (!xdg_open) {
        return fail("xdg-open is not installed");
    }
    // xdg-open would take a leading "-" for one of its options.
    std::string argument(target);
    if (argument.starts_with('-')) {
        argument.insert(0, "./");
    }
    return spawn_detached(*xdg_open, {argument});
}

std::string file_uri(const std::filesystem::path& absolute) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (const char ch : absolute.native()) {
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

Status show_in_file_manager(const std::filesystem::path& file) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(file, ec).lexically_normal();
    if (ec) {
        return fail(Error::system(ec));
    }
    // Percent-encoding leaves no comma, quote or backslash in the address, so
    // neither dbus-send's list syntax nor gdbus's value syntax can split it.
    const std::string uri = file_uri(absolute);
    std::filesystem::path program;
    std::vector<std::string> args;
    if (auto dbus_send = find_program("dbus-send")) {
        program = *dbus_send;
        args = {"--session",
                "--print-reply",
                "--reply-timeout=" + std::to_string(dbus_reply_ms),
                "--dest=org.freedesktop.FileManager1",
                "--type=method_call",
                "/org/freedesktop/FileManager1",
                "org.freedesktop.FileManager1.ShowItems",
                "array:string:" + uri,
                "string:"};
    } else if (auto gdbus = find_program("gdbus")) {
        program = *gdbus;
        args = {"call",
                "--session",
                "--timeout",
                std::to_string(dbus_reply_ms / 1000),
                "--dest",
                "org.freedesktop.FileManager1",
                "--object-path",
                "/org/freedesktop/FileManager1",
                "--method",
                "org.freedesktop.FileManager1.ShowItems",
                "['" + uri + "']",
                "''"};
    } else {
        return fail("neither dbus-send nor gdbus is installed");
    }
    auto code = run_program(program, args, command_limit);
    if (!code) {
        return fail(std::move(code.error()));
    }
    if (*code != 0) {
        return fail("the file manager did not answer (" + program.filename().string() + " exit code " +
                    std::to_string(*code) + ")");
    }
    return {};
}

}  // namespace platform::desktop
