// Helpers of the peer connection tests.
#include "support/conn_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "free_port.hpp"
#include "swarmkeep/bencode/metainfo.hpp"

extern char** environ;

namespace conn_test {

namespace asio = boost::asio;
namespace pp = swarmkeep_peer_protocol;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;

Id20 id_from_text(std::string_view text) {
    Id20 id{};
    for (std::size_t i = 0; i < id.size() && i < text.size(); ++i) {
        id[i] = static_cast<std::byte>(text[i]);
    }
    return id;
}

Bytes bytes_of(std::string_view text) {
    Bytes out(text.size());
    std::memcpy(out.data(), text.data(), text.size());
    return out;
}

Bytes handshake_bytes(std::uint64_t reserved, const Id20& info_hash, const Id20& peer_id) {
    Bytes out(pp::handshake_len);
    pp::Handshake{reserved, info_hash, peer_id}.serialize(std::span(out).first<pp::handshake_len>());
    return out;
}

Bytes complete_bitfield(std::uint32_t pieces) {
    Bytes bits((pieces + 7) / 8, std::byte{0});
    for (std::uint32_t i = 0; i < pieces; ++i) {
        bits[i / 8] |= std::byte(0x80U >> (i % 8));
    }
    return bits;
}

Bytes message_bytes(const pp::Message& message, std::optional<pp::ExtendedMessageIds> ids) {
    Bytes out(1 << 20);
    auto source = [&ids]() { return ids; };
    auto n = message.serialize(out, source);
    if (!n) {
        std::fprintf(stderr, "test message does not serialize: %s\n", n.error().to_string().c_str());
        std::abort();
    }
    out.resize(*n);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Listener::Listener(asio::io_context& io) : m_acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    m_port = m_acceptor.local_endpoint().port();
}

asio::awaitable<tcp::socket> Listener::accept() { co_return co_await m_acceptor.async_accept(asio::use_awaitable); }

asio::awaitable<bool> send_all(tcp::socket& socket, const Bytes& bytes) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<std::optional<Bytes>> read_exact(tcp::socket& socket, std::size_t n, std::chrono::milliseconds limit) {
    Bytes out(n);
    asio::steady_timer t(co_await asio::this_coro::executor, limit);
    auto raced = co_await (asio::async_read(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable)) ||
                           t.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() != 0 || std::get<0>(std::get<0>(raced))) {
        co_return std::nullopt;
    }
    co_return out;
}

asio::awaitable<std::optional<Bytes>> read_frame(tcp::socket& socket, std::chrono::milliseconds limit) {
    auto head = co_await read_exact(socket, 4, limit);
    if (!head) {
        co_return std::nullopt;
    }
    const std::uint32_t len =
        (std::to_integer<std::uint32_t>((*head)[0]) << 24) | (std::to_integer<std::uint32_t>((*head)[1]) << 16) |
        (std::to_integer<std::uint32_t>((*head)[2]) << 8) | std::to_integer<std::uint32_t>((*head)[3]);
    auto body = co_await read_exact(socket, len, limit);
    if (!body) {
        co_return std::nullopt;
    }
    co_return concat({*head, *body});
}

asio::awaitable<bool> wait_for_eof(tcp::socket& socket, std::chrono::milliseconds limit) {
    asio::steady_timer t(co_await asio::this_coro::executor, limit);
    std::array<std::byte, 4096> buf{};
    for (;;) {
        auto raced = co_await (socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                               t.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (raced.index() != 0) {
            co_return false;
        }
        if (std::get<0>(std::get<0>(raced))) {
            co_return true;  // the end of the stream, or a reset: closed either way
        }
    }
}

asio::awaitable<std::optional<Bytes>> read_to_eof(tcp::socket& socket, std::chrono::milliseconds limit) {
    asio::steady_timer t(co_await asio::this_coro::executor, limit);
    Bytes all;
    std::array<std::byte, 4096> buf{};
    for (;;) {
        auto raced = co_await (socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                               t.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (raced.index() != 0) {
            co_return std::nullopt;
        }
        const auto& [ec, n] = std::get<0>(raced);
        all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        if (ec) {
            co_return all;
        }
    }
}

bool Child::start(const std::vector<std::string>& argv, const fs::path& log) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return false;
    }
    m_pid = pid;
    return true;
}

void Child::stop() {
    if (m_pid <= 0) {
        return;
    }
    ::kill(m_pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

bool Child::running() {
    if (m_pid <= 0) {
        return false;
    }
    if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
    }
    return true;
}

int run_program(const std::vector<std::string>& argv, std::string& output, std::chrono::seconds limit) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

bool have_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return false;
    }
    std::string_view rest(path);
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) {
            return true;
        }
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return false;
}

FullBacklog::FullBacklog() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(m_fd, 0);
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    // With a backlog of 0 the kernel queues one connection; later SYNs are dropped.
    for (int i = 0; i < 3; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        m_fillers.push_back(c);
    }
}

FullBacklog::~FullBacklog() {
    for (int c : m_fillers) {
        ::close(c);
    }
    ::close(m_fd);
}

std::uint16_t free_tcp_port() { return fw_test::free_port(); }

bool wait_for_listener(std::uint16_t port, std::chrono::seconds limit) {
    return wait_until(
        [port] {
            asio::io_context io;
            tcp::socket s(io);
            boost::system::error_code ec;
            s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
            return !ec;
        },
        limit);
}

bool wait_until(const std::function<bool()>& check, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (check()) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return check();
}

namespace {

Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Bytes out(chars.size());
    std::memcpy(out.data(), chars.data(), chars.size());
    return out;
}

}  // namespace

std::optional<TestTorrent> make_torrent(const fs::path& dir, std::size_t size, int piece_exp, std::string& error) {
    TestTorrent t;
    t.data_file = dir / "data.bin";
    t.torrent_file = dir / "data.torrent";
    std::mt19937_64 rng(std::random_device{}());
    t.data.resize(size);
    for (auto& b : t.data) {
        b = static_cast<std::byte>(rng());
    }
    std::ofstream(t.data_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(t.data.data()), static_cast<std::streamsize>(t.data.size()));
    std::string out;
    if (run_program({"mktorrent", "-l", std::to_string(piece_exp), "-o", t.torrent_file.string(), t.data_file.string()},
                    out) != 0) {
        error = "mktorrent failed: " + out;
        return std::nullopt;
    }
    t.torrent_bytes = read_file(t.torrent_file);
    auto parsed = swarmkeep_bencode::parse_torrent(t.torrent_bytes);
    if (!parsed) {
        error = "cannot parse the torrent: " + parsed.error().chain();
        return std::nullopt;
    }
    t.info_bytes.assign(parsed->info.raw.begin(), parsed->info.raw.end());
    t.info_hash = parsed->info_hash.array();
    t.piece_length = parsed->info.piece_length;
    t.piece_count = parsed->info.piece_count();
    for (std::uint32_t i = 0; i < t.piece_count; ++i) {
        t.piece_hashes.push_back(parsed->info.piece_hash(i)->array());
    }
    return t;
}

}  // namespace conn_test
