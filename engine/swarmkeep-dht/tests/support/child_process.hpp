// A program the interop tests start: its standard input and output are pipes, and
// it is killed by its process id when this object goes, pass or fail.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace dht_test {

class ChildProcess {
public:
    // Starts argv[0] (searched on PATH) with the arguments; stderr goes to a file
    // when one is given, else to /dev/null.
    explicit ChildProcess(const std::vector<std::string>& argv, const std::string& stderr_file = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] bool started() const noexcept { return m_pid > 0; }
    void write_line(const std::string& line);
    // The next line of its output within the bound.
    [[nodiscard]] std::optional<std::string> read_line(std::chrono::milliseconds bound);
    // Whether it has ended (reaped).
    [[nodiscard]] bool exited();

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
    bool m_reaped = false;
};

}  // namespace dht_test
