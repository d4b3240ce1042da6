// Test helpers for the shell units: a temporary folder, environment variables
// set for one test, and stand-in commands that record their arguments.
#pragma once

#include <sys/stat.h>
#include <unistd.h>
#include "temp_dir.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace shell_test {

using TempDir = fw_test::TempDir;

// Sets (or unsets) variables for one test and puts the old values back.
class Env {
public:
    Env() = default;
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;
    ~Env() {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }
    void set(const std::string& name, const std::string& value) {
        save(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        save(name);
        ::unsetenv(name.c_str());
    }

private:
    void save(const std::string& name) {
        const char* old = std::getenv(name.c_str());
        m_saved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A stand-in command `name` in `bin` that writes its arguments, one per line, to
// `record` (complete or not at all) and exits with `exit_code`.
inline void fake_command(const std::filesystem::path& bin, const std::string& name, const std::filesystem::path& record,
                         int exit_code = 0) {
    const std::string r = record.string();
    write_file(bin / name, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + r + ".part'\n/bin/mv '" + r + ".part' '" + r +
                               "'\nexit " + std::to_string(exit_code) + "\n");
    std::filesystem::permissions(bin / name, std::filesystem::perms(0755));
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return lines;
}

// Waits (bounded) for a detached stand-in command to leave its record.
inline bool wait_for_file(const std::filesystem::path& path) {
    for (int i = 0; i < 500; ++i) {
        if (std::filesystem::exists(path)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace shell_test
