// Test helpers: temporary folders, random data, and outside programs (mktorrent,
// transmission-show, aria2c) run without a shell and stopped by process id.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>
#include "temp_dir.hpp"

#include <sys/types.h>

namespace bittorrent::testing {

using TempDir = fw_test::TempDir;

struct ProgramResult {
    int exit_code = -1;  // -1: did not start, was killed or ran past the bound
    std::string output;  // standard output and standard error
};

// Runs argv[0] from PATH and waits at most `limit`.
ProgramResult run_program(const std::vector<std::string>& argv, std::chrono::seconds limit = std::chrono::seconds(60));

bool have_program(const std::string& name);

// A long-running program, stopped (SIGTERM, then SIGKILL) by its pid when this goes away.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }

    // Output goes to the log file. False when it cannot be started.
    bool start(const std::vector<std::string>& argv, const std::filesystem::path& log);
    void stop();
    [[nodiscard]] bool running();

private:
    pid_t m_pid = -1;
};

// Random bytes written to a new file.
std::vector<std::byte> write_random_file(const std::filesystem::path& path, std::size_t size, std::uint64_t seed);

std::vector<std::byte> read_file(const std::filesystem::path& path);

// A TCP port on 127.0.0.1 that was free a moment ago (for programs that take a port).
std::uint16_t free_tcp_port();

}  // namespace bittorrent::testing
