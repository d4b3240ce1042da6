// libcurl's multi-socket interface driven by Asio: curl tells which sockets to watch
// and when to wake it; Asio waits for readiness and timeouts and hands them back.
// Every curl call and every member here runs on one strand.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "swarmkeep/http/http_client.hpp"

namespace swarmkeep_http::detail {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// One request in flight.
struct Transfer {
    explicit Transfer(Request r) : request(std::move(r)) {}
    Request request;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string body;
    bool too_large = false;
    bool wrong_status = false;  // the final status is not the request's expected one
    bool done = false;
    // Hands the result to the awaiting coroutine on its own executor; called once.
    std::move_only_function<void(Result<Response>)> complete;
};

class Engine : public std::enable_shared_from_this<Engine> {
public:
    Engine(const boost::asio::any_io_executor& executor, ClientOptions options);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // False when curl could not make a multi handle.
    [[nodiscard]] bool ok() const noexcept { return m_multi != nullptr; }
    [[nodiscard]] const Strand& strand() const noexcept { return m_strand; }
    [[nodiscard]] const ClientOptions& options() const noexcept { return m_options; }

    // On the strand.
    void start(const std::shared_ptr<Transfer>& transfer);
    void cancel(const std::shared_ptr<Transfer>& transfer);
    // Every client handle is gone: close the connection pool once no request is left.
    void client_gone();
    // The io_context is shutting down (nothing runs any more): drop every request with
    // its awaiting coroutine and close everything, while Asio's services still exist.
    void abandon();

private:
    struct Socket {
        Socket(const Strand& strand, curl_socket_t curl_fd) : desc(strand), fd(curl_fd) {}
        // Watches a duplicate of curl's descriptor, so that curl may close its own at
        // any time without the reactor ever seeing a reused number.
        boost::asio::posix::stream_descriptor desc;
        curl_socket_t fd;
        int what = 0;
        bool reading = false;
        bool writing = false;
        bool closed = false;
    };

    static int on_socket(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
    static int on_timer(CURLM* multi, long timeout_ms, void* userp);

    void forget(curl_socket_t s);
    // Ends the transfer of `easy` with a connect error after the current curl call.
    void fail_later(CURL* easy, Error cause);
    void arm(const std::shared_ptr<Socket>& sock);
    void on_ready(const std::shared_ptr<Socket>& sock, int select, const boost::system::error_code& ec);
    void on_timeout();
    // curl's timer fell due (or a wait that ended sooner ended): runs the timeout
    // once it is due, else waits for the rest.
    void on_due();
    void arm_timer(std::shared_ptr<Engine> self);
    void process_done();
    void finish(const std::shared_ptr<Transfer>& transfer, CURLcode code);
    void release(Transfer& transfer);
    void shutdown();

    Strand m_strand;
    ClientOptions m_options;
    CURLM* m_multi = nullptr;
    boost::asio::steady_timer m_timer;
    // When curl wants its timeout run (none: it wants none), and the end of the
    // wait m_timer has pending. curl moves its timeout with nearly every call; the
    // timer is only moved when the time comes sooner, each move being a system call.
    std::optional<std::chrono::steady_clock::time_point> m_due;
    std::optional<std::chrono::steady_clock::time_point> m_armed_for;
    std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> m_sockets;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> m_transfers;
    bool m_clients_gone = false;
    bool m_abandoned = false;
};

// Tears every engine of an io_context down when that context shuts down. Requests in
// flight are owned by their engine and hold their awaiting coroutines, which may hold
// the client again: without this, such a cycle would outlive the context.
class EngineRegistry final : public boost::asio::execution_context::service {
public:
    static boost::asio::execution_context::id id;
    explicit EngineRegistry(boost::asio::execution_context& context);
    void add(const std::shared_ptr<Engine>& engine);

private:
    void shutdown() override;
    std::mutex m_mutex;
    std::vector<std::weak_ptr<Engine>> m_engines;
};

}  // namespace swarmkeep_http::detail
