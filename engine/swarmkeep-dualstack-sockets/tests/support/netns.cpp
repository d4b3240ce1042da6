#include "support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace test_netns {

namespace {

std::string find_ip() {
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        const std::filesystem::path p = std::filesystem::path(dir) / "ip";
        if (::access(p.c_str(), X_OK) == 0) {
            return p.string();
        }
    }
    return {};
}

// fork/exec without a shell; the exit code, or -1.
int run_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            ::dup2(devnull, STDOUT_FILENO);
            ::dup2(devnull, STDERR_FILENO);
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string unavailable_reason() {
    if (::geteuid() != 0) {
        return "network namespaces need root";
    }
    if (find_ip().empty()) {
        return "the ip program (iproute2) is missing";
    }
    return {};
}

Namespace::Namespace() {
    static std::atomic<int> counter{0};
    // Several runs on one machine tell their namespaces apart by a prefix of their own.
    const char* prefix = std::getenv("FW_NETNS_PREFIX");
    m_name = std::string(prefix != nullptr && *prefix != '\0' ? prefix : "fwsk-") + std::to_string(::getpid()) + "-" +
             std::to_string(counter.fetch_add(1));
    const std::string ip_path = find_ip();
    m_ok = !ip_path.empty() && run_program({ip_path, "netns", "add", m_name}) == 0;
}

Namespace::~Namespace() {
    if (m_ok) {
        run_program({find_ip(), "netns", "del", m_name});
    }
}

bool Namespace::ip(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{find_ip(), "-n", m_name};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv) == 0;
}

std::string Namespace::run(const std::function<int()>& body, std::chrono::seconds limit) const {
    std::fflush(stdout);
    std::fflush(stderr);
    const std::string path = "/run/netns/" + m_name;
    const pid_t pid = ::fork();
    if (pid < 0) {
        return "fork failed";
    }
    if (pid == 0) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            std::fprintf(stderr, "cannot enter namespace %s\n", m_name.c_str());
            ::_exit(3);
        }
        ::close(fd);
        const int code = body();
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(code);
    }
    // Poll so that a hung child can be killed; the bound is a safety net, not a measurement.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            break;
        }
        if (r < 0 && errno != EINTR) {
            return "waitpid failed";
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return "the child did not finish in time";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status) == 0 ? std::string()
                                        : "the child exited with " + std::to_string(WEXITSTATUS(status));
    }
    return "the child was killed by signal " + std::to_string(WTERMSIG(status));
}

}  // namespace test_netns
