// fork/exec and posix_spawn wrappers. Between fork and exec only async-signal-safe
// calls are made: everything the child needs is prepared before forking.
#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace platform {

namespace {

using swarmkeep::base::Error;
using swarmkeep::base::fail;

bool is_executable_file(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// argv storage that outlives the fork: the strings and the pointer array.
struct Argv {
    std::vector<std::string> strings;
    std::vector<char*> pointers;

    Argv(const std::filesystem::path& program, const std::vector<std::string>& args) {
        strings.reserve(args.size() + 1);
        strings.push_back(program.string());
        strings.insert(strings.end(), args.begin(), args.end());
        for (auto& s : strings) {
            pointers.push_back(s.data());
        }
        pointers.push_back(nullptr);
    }
};

void reset_signals_in_child() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            ::signal(sig, SIG_DFL);
        }
    }
}

void null_standard_streams() {
    const int fd = ::open("/dev/null", O_RDWR);
    if (fd >= 0) {
        ::dup2(fd, 0);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        if (fd > 2) {
            ::close(fd);
        }
    }
}

[[noreturn]] void report_and_exit(int pipe_fd, int error) {
    [[maybe_unused]] const auto written = ::write(pipe_fd, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name) {
    if (name.empty()) {
        return std::nullopt;
    }
    if (name.find('/') != std::string_view::npos) {
        std::filesystem::path path(name);
        return is_executable_file(path) ? std::optional(path) : std::nullopt;
    }
    const char* env = std::getenv("PATH");
    const std::string_view search = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t pos = 0;
    while (pos <= search.size()) {
        const std::size_t colon = search.find(':', pos);
        const std::string_view dir =
            search.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
        pos = colon == std::string_view::npos ? search.size() + 1 : colon + 1;
        if (dir.empty()) {
            continue;
        }
        auto candidate = std::filesystem::path(dir) / name;
        if (is_executable_file(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

swarmkeep::base::Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
    Argv argv(program, args);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return fail(Error::last_system());
    }
    const pid_t child = ::fork();
    if (child < 0) {
        const Error error = Error::last_system();
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return fail(error);
    }
    if (child == 0) {
        // The intermediate child starts a new session and forks once more, so that
        // the program is re-parented away from us and never becomes our zombie.
        ::close(pipe_fds[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild < 0) {
            report_and_exit(pipe_fds[1], errno);
        }
        if (grandchild > 0) {
            ::_exit(0);
        }
        reset_signals_in_child();
        null_standard_streams();
        ::execve(argv.pointers[0], argv.pointers.data(), environ);
        report_and_exit(pipe_fds[1], errno);
    }
    ::close(pipe_fds[1]);
    // The pipe closes on a successful exec (close-on-exec) or carries errno.
    int exec_error = 0;
    ssize_t n = 0;
    do {
        n = ::read(pipe_fds[0], &exec_error, sizeof exec_error);
    } while (n < 0 && errno == EINTR);
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof exec_error)) {
        return fail(Error::system(exec_error));
    }
    return {};
}

swarmkeep::base::Status spawn_unwaited(std::string_view program, const std::vector<std::string>& args) {
    Argv argv(std::filesystem::path(program), args);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    for (int fd = 0; fd <= 2; ++fd) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Its own session: a Ctrl-C meant for us does not stop it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv.pointers[0], &actions, &attr, argv.pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        return fail(Error::system(rc));
    }
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread the child is reaped by nobody until we end; it runs all the same.
    }
    return {};
}

swarmkeep::base::Result<int> run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit) {
    Argv argv(program, args);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    for (int fd = 0; fd <= 2; ++fd) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv.pointers[0], &actions, &attr, argv.pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        return fail(Error::system(rc));
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            return fail(Error::last_system());
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return fail(program.filename().string() + " did not finish in time");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return fail(program.filename().string() + " was ended by signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace platform
