// opentracker (Debian package "opentracker") started by a test on 127.0.0.1 with a
// whitelist of info hashes, in a temporary folder the tracker's own user can read.
// Stopped by its process id when destroyed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "swarmkeep/bencode/id.hpp"

namespace tracker_test {

class Opentracker {
public:
    // Null (with the reason in why) when the program is missing or would not start.
    static std::unique_ptr<Opentracker> start(const std::vector<swarmkeep_bencode::Id20>& whitelist, std::string& why);
    ~Opentracker();
    Opentracker(const Opentracker&) = delete;
    Opentracker& operator=(const Opentracker&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept { return m_port; }
    [[nodiscard]] std::string http_url() const;  // http://127.0.0.1:PORT/announce
    [[nodiscard]] std::string udp_url() const;   // udp://127.0.0.1:PORT/announce

private:
    Opentracker(pid_t pid, std::uint16_t port, std::filesystem::path dir) : m_pid(pid), m_port(port), m_dir(std::move(dir)) {}
    pid_t m_pid;
    std::uint16_t m_port;
    std::filesystem::path m_dir;
};

}  // namespace tracker_test
