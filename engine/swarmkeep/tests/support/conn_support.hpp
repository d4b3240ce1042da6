// Helpers of the peer connection tests: running coroutines to their very end (so
// that a test sees whether anything was left behind), loopback fake peers, outside
// programs stopped by their process id, and torrents of random data.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include "temp_dir.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "swarmkeep/peer_protocol/handshake.hpp"
#include "swarmkeep/peer_protocol/message.hpp"

namespace conn_test {

using Bytes = std::vector<std::byte>;
using Id20 = std::array<std::byte, 20>;
using tcp = boost::asio::ip::tcp;

// Runs the coroutine on the context until the context has no work left at all,
// at most `bound`. ended is false when work was still pending then: a task, timer
// or socket left behind.
template <class T>
struct RunResult {
    std::optional<T> value;
    bool ended = false;
};

template <class T>
RunResult<T> run_to_end(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                        std::chrono::seconds bound = std::chrono::seconds(30)) {
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.restart();
    io.run_for(bound);
    RunResult<T> out;
    out.ended = io.stopped();
    if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        out.value.emplace(future.get());
    }
    return out;
}

Id20 id_from_text(std::string_view text);  // the first 20 bytes, zero-padded
Bytes bytes_of(std::string_view text);

Bytes handshake_bytes(std::uint64_t reserved, const Id20& info_hash, const Id20& peer_id);
// The bitfield message's payload of a peer that has all `pieces` pieces.
Bytes complete_bitfield(std::uint32_t pieces);
Bytes message_bytes(const swarmkeep_peer_protocol::Message& message,
                    std::optional<swarmkeep_peer_protocol::ExtendedMessageIds> ids = std::nullopt);
Bytes concat(std::initializer_list<Bytes> parts);

// A loopback listener on 127.0.0.1 with a port from the kernel.
class Listener {
public:
    explicit Listener(boost::asio::io_context& io);
    [[nodiscard]] std::uint16_t port() const noexcept { return m_port; }
    [[nodiscard]] tcp::acceptor& acceptor() noexcept { return m_acceptor; }
    boost::asio::awaitable<tcp::socket> accept();

private:
    tcp::acceptor m_acceptor;
    std::uint16_t m_port = 0;
};

// Socket helpers for fake peers; each wait is bounded by `limit`.
boost::asio::awaitable<bool> send_all(tcp::socket& socket, const Bytes& bytes);
// Exactly n bytes, or none on EOF, error or the limit.
boost::asio::awaitable<std::optional<Bytes>> read_exact(tcp::socket& socket, std::size_t n,
                                                        std::chrono::milliseconds limit);
// One length-prefixed frame (prefix included).
boost::asio::awaitable<std::optional<Bytes>> read_frame(tcp::socket& socket, std::chrono::milliseconds limit);
// Reads until the other side closes (or resets): everything that came; none when the
// limit passed first. Asio does not report an end of stream twice in a row, so read
// the end once only.
boost::asio::awaitable<std::optional<Bytes>> read_to_eof(tcp::socket& socket, std::chrono::milliseconds limit);
// Reads and discards until the other side closes; false when the limit passed first.
boost::asio::awaitable<bool> wait_for_eof(tcp::socket& socket, std::chrono::milliseconds limit);
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d);

// Readable by others: outside programs may drop privileges.
struct TempDir : fw_test::TempDir {
    TempDir() : fw_test::TempDir(true) {}
};

// An outside program, stopped (SIGTERM, then SIGKILL) by its process id when this goes.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }
    // stdout and stderr go to log. False when it cannot be started.
    bool start(const std::vector<std::string>& argv, const std::filesystem::path& log);
    void stop();
    [[nodiscard]] bool running();

private:
    int m_pid = -1;
};

// Runs a program to its end (at most `limit`); its exit code, -1 when killed or not started.
int run_program(const std::vector<std::string>& argv, std::string& output,
                std::chrono::seconds limit = std::chrono::seconds(60));
bool have_program(const std::string& name);

// A loopback listener whose accept queue is full, so that a TCP connect to it hangs.
class FullBacklog {
public:
    FullBacklog();
    ~FullBacklog();
    FullBacklog(const FullBacklog&) = delete;
    FullBacklog& operator=(const FullBacklog&) = delete;
    [[nodiscard]] std::uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::vector<int> m_fillers;
};

std::uint16_t free_tcp_port();
// Polls until something accepts TCP connections on 127.0.0.1:port.
bool wait_for_listener(std::uint16_t port, std::chrono::seconds limit);
// Polls until check() holds, every 100 ms, at most limit.
bool wait_until(const std::function<bool()>& check, std::chrono::seconds limit);

// A single-file torrent of random data made by mktorrent.
struct TestTorrent {
    std::filesystem::path data_file;
    std::filesystem::path torrent_file;
    Bytes data;
    Bytes torrent_bytes;
    Bytes info_bytes;
    Id20 info_hash{};
    std::uint32_t piece_length = 0;
    std::uint32_t piece_count = 0;
    std::vector<Id20> piece_hashes;
};
// In dir: "data.bin" of size bytes and "data.torrent"; piece length 2^piece_exp.
std::optional<TestTorrent> make_torrent(const std::filesystem::path& dir, std::size_t size, int piece_exp,
                                        std::string& error);

}  // namespace conn_test
