// opentracker (Debian package "opentracker") started by a test on 127.0.0.1 with a
// whitelist of info hashes, in a temporary folder the tracker's own user can read.
// Stopped by its process id when destroyed. Header-only, shared by every test folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>

#include "free_port.hpp"
#include "swarmkeep/bencode/id.hpp"

extern char** environ;

namespace tracker_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;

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
    // The seeders the tracker knows of the hash, as its scrape tells; none when
    // it does not answer.
    [[nodiscard]] std::optional<std::uint64_t> seeders(const swarmkeep_bencode::Id20& hash) const;
    // Whether the tracker knows a seeder of the hash within the bound.
    [[nodiscard]] bool wait_for_seeder(const swarmkeep_bencode::Id20& hash, std::chrono::milliseconds bound) const;

private:
    Opentracker(pid_t pid, std::uint16_t port, int hold, std::filesystem::path dir)
        : m_pid(pid), m_port(port), m_hold(hold), m_dir(std::move(dir)) {}
    pid_t m_pid;
    std::uint16_t m_port;
    int m_hold;  // the port's hold, see detail::hold_port
    std::filesystem::path m_dir;
};

namespace detail {

inline std::optional<std::string> find_program(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin"}) {
        const fs::path p = fs::path(dir) / name;
        if (::access(p.c_str(), X_OK) == 0) {
            return p.string();
        }
    }
    return std::nullopt;
}

// A port free for both TCP and UDP at the moment it is asked for.
inline std::uint16_t free_port() { return fw_test::free_port(); }

// opentracker binds with SO_REUSEPORT, so a second one told the same port binds it
// too and the kernel deals the connections out between the two: a port picked
// free and bound later may well be shared with another test's tracker. The hold
// is a TCP socket bound to a free port of 127.0.0.1 with SO_REUSEPORT that never
// listens: no bind(0) on this machine picks a port so held, only a tracker
// binding it by number joins it, and every connection goes to the tracker. The
// socket (or -1), and the port.
inline std::pair<int, std::uint16_t> hold_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return {-1, 0};
    }
    const int one = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return {-1, 0};
    }
    return {fd, ntohs(a.sin_port)};
}

// Whether the port is free for UDP on 127.0.0.1 at the moment it is asked.
inline bool udp_free(std::uint16_t port) {
    asio::io_context io;
    boost::system::error_code ec;
    asio::ip::udp::socket u(io);
    u.open(asio::ip::udp::v4());
    u.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    return !ec;
}

inline bool accepts(std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    return !ec;
}

inline std::string url_encoded(const swarmkeep_bencode::Id20& hash) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const auto b : hash.bytes()) {
        const auto v = static_cast<unsigned char>(b);
        encoded += '%';
        encoded += hex[v >> 4];
        encoded += hex[v & 15];
    }
    return encoded;
}

// The tracker's whole answer (status line, headers and body) to a GET of target;
// empty when it does not answer.
inline std::string get(std::uint16_t port, const std::string& target) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) {
        return {};
    }
    const std::string request = "GET " + target + " HTTP/1.0\r\n\r\n";
    asio::write(s, asio::buffer(request), ec);
    if (ec) {
        return {};
    }
    std::string reply;
    std::array<char, 1024> buf{};
    for (;;) {
        const std::size_t n = s.read_some(asio::buffer(buf), ec);
        reply.append(buf.data(), n);
        if (ec || reply.size() > 65536) {
            break;
        }
    }
    return reply;
}

// The tracker's answer to one announce of the hash by the readiness check's own
// peer, with the event given (none when empty).
inline std::string check_announce(std::uint16_t port, const swarmkeep_bencode::Id20& hash, std::string_view event) {
    std::string target = "/announce?info_hash=" + url_encoded(hash) +
                         "&peer_id=-XX0000-readycheck12&port=1&uploaded=0&downloaded=0&left=0&compact=1";
    if (!event.empty()) {
        target += "&event=" + std::string(event);
    }
    return get(port, target);
}

// Whether the tracker takes announces of the hash: opentracker reads its whitelist
// in the background after it starts listening. A "stopped" announce is answered
// even for a hash off the whitelist, so a plain one asks, and a "stopped" one
// then takes the check's peer out of the swarm again.
inline bool authorizes(std::uint16_t port, const swarmkeep_bencode::Id20& hash) {
    const std::string reply = check_announce(port, hash, "");
    if (reply.find(" 200 ") == std::string::npos || reply.find("failure reason") != std::string::npos) {
        return false;
    }
    (void)check_announce(port, hash, "stopped");
    return true;
}

}  // namespace detail

inline std::unique_ptr<Opentracker> Opentracker::start(const std::vector<swarmkeep_bencode::Id20>& whitelist,
                                                       std::string& why) {
    const auto program = detail::find_program("opentracker");
    if (!program) {
        why = "opentracker is not installed";
        return nullptr;
    }
    std::string templ = (fs::temp_directory_path() / "fw-opentracker-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
        why = "cannot make a temporary folder";
        return nullptr;
    }
    const fs::path dir = templ;
    // The tracker drops to an unprivileged user: everything it reads must be readable by others.
    ::chmod(dir.c_str(), 0755);
    {
        std::ofstream wl(dir / "whitelist");
        for (const auto& h : whitelist) {
            wl << h.to_hex() << "\n";
        }
    }
    ::chmod((dir / "whitelist").c_str(), 0644);
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto [hold, port] = detail::hold_port();
        if (hold < 0) {
            why = "cannot hold a port";
            break;
        }
        if (!detail::udp_free(port)) {
            ::close(hold);
            continue;
        }
        {
            std::ofstream conf(dir / "opentracker.conf");
            conf << "listen.tcp_udp 127.0.0.1:" << port << "\n";
            conf << "access.whitelist " << (dir / "whitelist").string() << "\n";
        }
        ::chmod((dir / "opentracker.conf").c_str(), 0644);
        const std::string conf_path = (dir / "opentracker.conf").string();
        const std::string log_path = (dir / "opentracker.log").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::array<char*, 4> argv{const_cast<char*>(program->c_str()), const_cast<char*>("-f"),
                                  const_cast<char*>(conf_path.c_str()), nullptr};
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            ::close(hold);
            why = "cannot start opentracker";
            break;
        }
        // Bounded wait for the listener; ends early when the process exits.
        bool up = false;
        bool exited = false;
        for (int i = 0; i < 250 && !up && !exited; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                break;
            }
            up = detail::accepts(port) && (whitelist.empty() || detail::authorizes(port, whitelist.front()));
            if (!up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (up) {
            return std::unique_ptr<Opentracker>(new Opentracker(pid, port, hold, dir));
        }
        if (!exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(hold);
        why = "opentracker did not start";
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return nullptr;
}

inline Opentracker::~Opentracker() {
    ::kill(m_pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 250; ++i) {
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            ::close(m_hold);
            std::error_code ignored;
            fs::remove_all(m_dir, ignored);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, &status, 0);
    ::close(m_hold);
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
}

inline std::string Opentracker::http_url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/announce"; }

inline std::string Opentracker::udp_url() const { return "udp://127.0.0.1:" + std::to_string(m_port) + "/announce"; }

inline std::optional<std::uint64_t> Opentracker::seeders(const swarmkeep_bencode::Id20& hash) const {
    const std::string reply = detail::get(m_port, "/scrape?info_hash=" + detail::url_encoded(hash));
    // d5:filesd20:<hash>d8:completei<seeders>e10:downloadedi..e10:incompletei..eeee
    constexpr std::string_view key = "8:completei";
    const auto at = reply.find(key);
    if (reply.find(" 200 ") == std::string::npos || at == std::string::npos) {
        return std::nullopt;
    }
    std::uint64_t count = 0;
    for (auto i = at + key.size(); i < reply.size() && reply[i] >= '0' && reply[i] <= '9'; ++i) {
        count = count * 10 + static_cast<std::uint64_t>(reply[i] - '0');
    }
    return count;
}

inline bool Opentracker::wait_for_seeder(const swarmkeep_bencode::Id20& hash, std::chrono::milliseconds bound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (seeders(hash).value_or(0) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

}  // namespace tracker_test
