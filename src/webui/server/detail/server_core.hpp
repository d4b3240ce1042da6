// The inside of a running web server: its workers, their connections and the
// stop sequence. Only the server's own sources include this.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "webui/server/server.hpp"

namespace webui::detail {

// The client key of every loopback peer, until the user owning it is known.
inline constexpr std::string_view k_loopback_client = "loopback";

// Where a connection stands; a stop closes the waiting and streaming ones at once.
enum class Phase : std::uint8_t { handshake, waiting, reading, handling, streaming };

// One connection's handle for its worker: what it is doing, and how to end it.
struct ConnectionControl {
    Phase phase = Phase::handshake;
    boost::asio::cancellation_signal signal;
    std::function<void()> cancel_io;  // cancels the stream's pending operations
    // The worker's io_context, on which end() must run.
    std::shared_ptr<boost::asio::io_context> io;
    // Whether the server may close it to make room: no request on it has
    // authenticated yet (whatever it is doing: a handshake, a request head or
    // body, a password check waiting for its turn), or it lingers after its last
    // answer. Read by the accept loop, written by the worker.
    std::atomic<bool> evictable{true};
    // A request on it authenticated (counted by the slots, under their lock).
    bool authenticated = false;
    std::atomic<bool> handshaking{false};
    // Chosen to make room (by the accept loop, under the slots' lock).
    bool evicted = false;
    // Ends the connection: cancels its I/O and whatever it awaits.
    void end();
};

// One worker: a thread with its own io_context, its own application and its
// connections. The connection list is touched on the worker's thread only.
struct Worker {
    std::shared_ptr<boost::asio::io_context> io;
    std::unique_ptr<App> app;
    std::atomic<std::size_t> connections{0};
    std::atomic<std::size_t> handshakes{0};
    std::map<std::uint64_t, std::shared_ptr<ConnectionControl>> live;
    std::uint64_t next_id = 0;
    bool stopping = false;
    std::future<void> finished;
};

// What each client (client_key) holds: its connections and its TLS handshakes
// in progress. The accept loop takes, the workers give back.
//
// A client's share counts the connections that have not authenticated (so a
// user's many tools that all log in are not cut off). A client at its share,
// or a server at its limit, makes room by closing connections that have not
// authenticated or that linger after their last answer, oldest first: those of
// the client itself, or of the client holding the most, where clients that
// have authenticated lately come last. So a flood of silent, refused or
// guessing connections, even from the owner's own address or user, cannot keep
// out a client that goes on to log in, and connections that authenticated are
// never closed for it.
class ClientSlots {
public:
    using Clock = std::chrono::steady_clock;
    // How long a client that authenticated counts as known.
    static constexpr std::chrono::hours k_known_for{1};
    // Known clients remembered at most.
    static constexpr std::size_t k_known_max = 256;

    ClientSlots(std::size_t connections, std::size_t handshakes)
        : m_connections(connections), m_handshakes(handshakes) {}

    // Takes a connection (and, with TLS, a handshake) for the client and
    // remembers its control; at the client's share of either, first closes the
    // client's oldest closable connection (a handshake for a handshake). False
    // when there is none to close.
    bool take(const std::string& client, bool handshake, const std::shared_ptr<ConnectionControl>& control);
    // A request on the connection authenticated: it leaves the client's share,
    // and the client counts as known.
    void authenticated(const std::string& client, ConnectionControl& control);
    void end_handshake(const std::string& client);
    void end_connection(const std::string& client, const ConnectionControl* control);
    // Closes up to `count` closable connections (only handshakes in progress,
    // when `handshakes`), each time of the unknown client holding the most,
    // then of the known ones; how many it closed.
    std::size_t evict_busiest(std::size_t count, bool handshakes);

private:
    struct Held {
        std::size_t connections = 0;
        std::size_t authenticated = 0;
        std::size_t handshakes = 0;
        std::vector<std::shared_ptr<ConnectionControl>> live;  // oldest first
    };
    static bool evict_one_locked(Held& held, bool handshakes);
    [[nodiscard]] bool known_locked(const std::string& client, Clock::time_point now) const;
    const std::size_t m_connections;
    const std::size_t m_handshakes;
    std::mutex m_lock;
    std::map<std::string, Held, std::less<>> m_held;
    std::map<std::string, Clock::time_point, std::less<>> m_known;
};

class ServerCore : public std::enable_shared_from_this<ServerCore> {
public:
    ServerCore(boost::asio::io_context& accept_io, ServerTuning tuning);

    // --- Set up by serve().
    boost::asio::io_context& accept_io;
    ServerTuning tuning;
    AppEnvironment env;
    tls::ServerConfigPtr tls;
    std::vector<std::shared_ptr<Worker>> workers;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors;  // accept_io's thread only
    std::vector<std::string> addresses;
    std::uint16_t first_port = 0;
    std::shared_future<void> io_thread_ended;
    // The handlers' blocking jobs (env.blocking_pool); none without a service.
    std::unique_ptr<boost::asio::thread_pool> jobs;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> accept_work;
    ClientSlots slots;
    // Keep the workers' io_contexts running until the stop.
    std::vector<std::shared_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>>
        worker_guards;

    // Starts the worker threads (each builds its application first) and the
    // accept loops. False with the error when a thread cannot start.
    core::Status start();
    // The graceful stop; the first call does it, later ones wait for it.
    void stop();
    [[nodiscard]] std::shared_future<core::Status> done() const { return m_done_future; }

private:
    static boost::asio::awaitable<void> accept_loop(std::shared_ptr<ServerCore> self,
                                                    boost::asio::ip::tcp::acceptor& acceptor);
    Worker* pick_worker();
    // With TLS: every worker is at its handshake limit.
    bool handshakes_full() const;
    void end_connections(bool all);
    bool wait_connections(std::chrono::steady_clock::time_point until) const;

    std::once_flag m_stop_once;
    std::atomic<bool> m_stopping{false};
    std::size_t m_next_worker = 0;
    std::promise<core::Status> m_done;
    std::shared_future<core::Status> m_done_future;
};

// Starts serving one accepted connection on its worker (called on that worker's
// thread). The worker's counters and the client's slots were taken for it by
// the accept loop; the connection gives them back as it ends.
void start_connection(const std::shared_ptr<ServerCore>& core, const std::shared_ptr<Worker>& worker,
                      boost::asio::ip::tcp::socket socket, std::string client,
                      std::shared_ptr<ConnectionControl> control);

}  // namespace webui::detail
