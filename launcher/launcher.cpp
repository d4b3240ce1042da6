// Locating, starting and waiting for ferrowisp-gui.
#include "launcher.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

extern char** environ;

namespace launcher {

namespace {

// The keyboard's interrupt and quit keys reach every process of the terminal's
// foreground group, ferrowisp-gui included; it decides what they mean, and the
// launcher must stay to hand back its exit code.
constexpr std::array<int, 2> console_signals = {SIGINT, SIGQUIT};

void report(const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// The full path of the running program as the system knows it, whatever name or
// link it was started by.
std::optional<std::filesystem::path> own_path(int& error) {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        error = ec.value();
        return std::nullopt;
    }
    return path;
}

// Ignores the console signals in the launcher. Those that were not ignored
// already are returned, for the child to get back at their default.
sigset_t ignore_console_signals() {
    sigset_t restore;
    sigemptyset(&restore);
    for (int sig : console_signals) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        struct sigaction previous {};
        if (::sigaction(sig, &ignore, &previous) == 0 && previous.sa_handler != SIG_IGN) {
            sigaddset(&restore, sig);
        }
    }
    return restore;
}

class SpawnAttributes {
public:
    SpawnAttributes() { m_ok = ::posix_spawnattr_init(&m_attr) == 0; }
    ~SpawnAttributes() {
        if (m_ok) {
            ::posix_spawnattr_destroy(&m_attr);
        }
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    void set_default_signals(const sigset_t& signals) {
        if (m_ok) {
            ::posix_spawnattr_setsigdefault(&m_attr, &signals);
            ::posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETSIGDEF);
        }
    }
    [[nodiscard]] const posix_spawnattr_t* get() const { return m_ok ? &m_attr : nullptr; }

private:
    posix_spawnattr_t m_attr{};
    bool m_ok = false;
};

}  // namespace

bool console_mode(std::span<const std::string> args) {
    for (const auto& arg : args) {
        if (!arg.empty() && arg.front() == '-' && arg != portable_option) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> child_environment(char* const* environment) {
    const std::string prefix = std::string(console_variable) + "=";
    std::vector<std::string> out;
    for (char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        // A bare name without "=" is the same variable too.
        if (text.starts_with(prefix) || text == console_variable) {
            continue;
        }
        out.emplace_back(text);
    }
    out.push_back(prefix + "1");
    return out;
}

int exit_code_for(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    return 1;
}

std::string os_error(int errno_value) {
    // The GNU strerror_r returns the text rather than filling the buffer.
    char buffer[256];
    const char* text = ::strerror_r(errno_value, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(errno_value) + ")";
}

int run(int argc, char** argv) {
    const std::string gui_name(gui_file_name);

    int error = 0;
    auto self = own_path(error);
    if (!self) {
        report("cannot locate " + gui_name + ": " + os_error(error));
        return 1;
    }
    const std::filesystem::path gui = self->parent_path() / gui_file_name;
    const std::string gui_text = gui.string();

    std::vector<char*> child_argv;
    child_argv.reserve(static_cast<std::size_t>(argc) + 1);
    child_argv.push_back(const_cast<char*>(gui_text.c_str()));
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
        child_argv.push_back(argv[i]);
    }
    child_argv.push_back(nullptr);

    std::vector<std::string> env = child_environment(environ);
    std::vector<char*> child_envp;
    child_envp.reserve(env.size() + 1);
    for (auto& entry : env) {
        child_envp.push_back(entry.data());
    }
    child_envp.push_back(nullptr);

    const bool console = console_mode(args);
    SpawnAttributes attributes;
    if (console) {
        // Ignored before the start so that no key press can slip in between; the
        // child gets the signals back as the launcher found them.
        attributes.set_default_signals(ignore_console_signals());
    }

    pid_t pid = -1;
    const int spawn_error =
        ::posix_spawn(&pid, gui_text.c_str(), nullptr, attributes.get(), child_argv.data(), child_envp.data());
    if (spawn_error != 0) {
        report("cannot run " + gui_text + ": " + os_error(spawn_error));
        return 1;
    }
    if (!console) {
        return 0;
    }

    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) {
            break;
        }
        if (errno != EINTR) {
            report("cannot wait for " + gui_name + ": " + os_error(errno));
            return 1;
        }
    }
    return exit_code_for(status);
}

}  // namespace launcher
