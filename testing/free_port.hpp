// A loopback port for a program a test starts and tells which port to listen on.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace fw_test {

namespace detail {

// Binds a socket of `type` to port (0 for one the kernel picks) on every
// address, which fails wherever any address has it, and gives the port bound, or 0.
inline std::uint16_t bind_any(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    std::uint16_t bound = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        bound = ntohs(a.sin_port);
    }
    ::close(fd);
    return bound;
}

// The lowest port of the kernel's ephemeral range.
inline unsigned ephemeral_low() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0;
    in >> low;
    return in ? low : 0;
}

// Claims `port` among the test processes of this machine until this process
// ends: two tests that drew the same port would otherwise both see it free and
// start their programs on it. The lock goes with the process, however it ends.
inline bool claim(std::uint16_t port) {
    static std::mutex guard;
    static std::vector<int> held;
    const auto folder = std::filesystem::temp_directory_path() / "ferrowisp-test-ports";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    ::chmod(folder.c_str(), 01777);
    const auto path = folder / std::to_string(port);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    const std::lock_guard lock(guard);
    held.push_back(fd);
    return true;
}

}  // namespace detail

// A port free for both TCP and UDP on every address right now, and handed to no
// other test process of this machine while this one runs. It is drawn at random
// from below the kernel's ephemeral range: a port that bind(0) hands out goes
// back to that range once released, where any process's next outgoing
// connection or bind(0) may take it before the program binds it.
inline std::uint16_t free_port() {
    constexpr unsigned k_lowest = 10'000;
    const unsigned low = detail::ephemeral_low();
    if (low > k_lowest + 1'000) {
        std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<unsigned> pick(k_lowest, low - 1);
        for (int attempt = 0; attempt < 200; ++attempt) {
            const auto port = static_cast<std::uint16_t>(pick(random));
            if (detail::bind_any(SOCK_STREAM, port) == port && detail::bind_any(SOCK_DGRAM, port) == port &&
                detail::claim(port)) {
                return port;
            }
        }
    }
    // No room below the range: take what the kernel gives.
    for (int attempt = 0; attempt < 50; ++attempt) {
        const std::uint16_t port = detail::bind_any(SOCK_STREAM, 0);
        if (port != 0 && detail::bind_any(SOCK_DGRAM, port) == port) {
            return port;
        }
    }
    return 0;
}

}  // namespace fw_test
