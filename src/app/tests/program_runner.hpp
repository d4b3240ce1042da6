// Runs the real ferrowisp-gui as a child process with a private environment
// (its own profile folders, nothing of the real user's), feeding it standard
// input and collecting standard output, standard error and the exit code.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "temp_dir.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace program_test {

struct Finished {
    int code = -1;  // the exit code; -1 when it did not end normally or in time
    std::string out;
    std::string err;
};

using TempDir = fw_test::TempDir;

// The environment a program under test runs with: its home and local data under
// `root`, no colours, and the search path and sanitizer options kept.
inline std::vector<std::string> program_env(const std::filesystem::path& root) {
    std::vector<std::string> e{"HOME=" + (root / "home").string(), "LOCALAPPDATA=" + (root / "lad").string(),
                               "NO_COLOR=1"};
    for (const char* kept : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* v = std::getenv(kept)) {
            e.push_back(std::string(kept) + "=" + v);
        }
    }
    return e;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Puts the program into `folder`: a hard link when the file system allows it
// (the program then finds itself there), else a copy.
inline std::filesystem::path place_program(const std::filesystem::path& program, const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const auto target = folder / program.filename();
    std::error_code ec;
    std::filesystem::create_hard_link(program, target, ec);
    if (ec) {
        std::filesystem::copy_file(program, target, std::filesystem::copy_options::overwrite_existing);
    }
    return target;
}

// Runs `program` with `args` and exactly the variables of `env` (plus PATH and
// the sanitizers' options), `input` on standard input. Gives up after a minute.
inline Finished run(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const std::string& input = "") {
    int in_pipe[2];
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) {
        return {};
    }
    std::vector<std::string> env_texts;
    for (const char* kept : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* v = std::getenv(kept); v != nullptr && !env.contains(kept)) {
            env_texts.push_back(std::string(kept) + "=" + v);
        }
    }
    for (const auto& [name, value] : env) {
        env_texts.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& e : env_texts) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argv_texts{program.string()};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_texts) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in_pipe[0], STDIN_FILENO);
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
            ::close(fd);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // Small inputs fit the pipe's buffer; the child reads at most one line.
    if (!input.empty()) {
        [[maybe_unused]] const auto written = ::write(in_pipe[1], input.data(), input.size());
    }
    ::close(in_pipe[1]);

    Finished done;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&done.out, &done.err};
    int open_count = 2;
    while (open_count > 0 && std::chrono::steady_clock::now() < deadline) {
        if (::poll(fds, 2, 200) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
                char buffer[4096];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                } else {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_count;
                }
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) {
            ::close(fd.fd);
        }
    }
    int status = 0;
    if (open_count > 0) {
        ::kill(pid, SIGKILL);
    }
    ::waitpid(pid, &status, 0);
    if (open_count == 0 && WIFEXITED(status)) {
        done.code = WEXITSTATUS(status);
    }
    return done;
}

// A program started without a shell (as another user when `user` is set), its
// output to a log file, stopped by its process id (SIGKILL) when this goes.
class Background {
public:
    struct User {
        uid_t uid;
        gid_t gid;
    };

    // An empty env gives the program this process's environment.
    Background(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::filesystem::path& log, std::optional<User> user = std::nullopt) {
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& e : env) {
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        envp.push_back(nullptr);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        m_pid = ::fork();
        if (m_pid == 0) {
            // Only system calls from here: the test process has threads.
            ::dup2(in, STDIN_FILENO);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0)) {
                ::_exit(126);
            }
            if (env.empty()) {
                ::execvp(args[0], args.data());
            } else {
                ::execvpe(args[0], args.data(), envp.data());
            }
            ::_exit(127);
        }
        ::close(out);
        ::close(in);
    }
    ~Background() {
        if (m_pid > 0 && !m_exited) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    [[nodiscard]] bool started() const { return m_pid > 0; }
    void signal(int number) const { ::kill(m_pid, number); }
    // The exit code, or -1 when it did not end normally within the bound.
    int wait(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_exited = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }

private:
    pid_t m_pid = -1;
    bool m_exited = false;
};

// Waits until the file holds every one of the texts.
inline bool wait_for_texts(const std::filesystem::path& file, const std::vector<std::string>& texts,
                           std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = read_file(file);
        bool all = true;
        for (const auto& t : texts) {
            all = all && text.find(t) != std::string::npos;
        }
        if (all) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

}  // namespace program_test
