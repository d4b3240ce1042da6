// Child processes for tests: programs are started without a shell, their output
// goes to a file, and they are stopped by process id.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include "temp_dir.hpp"

#include <sys/types.h>

namespace utp_test {

// The full path of a program found in the usual system folders, or empty.
std::string find_program(const std::string& name);

// Runs argv to completion (killed after limit); its exit code and standard output.
struct RunResult {
    int exit_code = -1;
    std::string output;
};
RunResult run_program(const std::vector<std::string>& argv, std::chrono::seconds limit = std::chrono::seconds(30));

// A started program; stopped (SIGTERM, then SIGKILL) when the object goes.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] pid_t pid() const noexcept { return m_pid; }
    [[nodiscard]] bool running();
    void stop();

private:
    pid_t m_pid = -1;
};

using TempDir = fw_test::TempDir;

}  // namespace utp_test
