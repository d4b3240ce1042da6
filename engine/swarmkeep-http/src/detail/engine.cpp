// Driving curl's multi-socket interface from Asio.
#include "detail/engine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include <fmt/core.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "swarmkeep/base/log.hpp"

namespace swarmkeep_http::detail {

namespace asio = boost::asio;
namespace log = swarmkeep::log;
using swarmkeep::base::ErrorKind;

namespace {

constexpr std::string_view k_target = "swarmkeep_http";

Error http_error(Errc code, std::string message) {
    return Error(std::move(message), ErrorKind::http, static_cast<int>(code));
}

// curl's own words for what went wrong: its error buffer, else the code's text.
std::string detail_of(CURLcode code, const char* errbuf) {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// Our message, with curl's detail as the cause; the client's code rides on the cause.
Error with_detail(Errc errc, std::string message, CURLcode code, const char* errbuf) {
    return http_error(errc, detail_of(code, errbuf)).context(std::move(message));
}

Error transfer_error(const Transfer& t, CURLcode code, long status) {
    if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        return http_error(Errc::body_too_large,
                          fmt::format("response body exceeds {} bytes", t.request.max_body_bytes));
    }
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return with_detail(Errc::timeout, "request timed out", code, t.errbuf);
    case CURLE_TOO_MANY_REDIRECTS:
        return with_detail(Errc::too_many_redirects, "too many redirects", code, t.errbuf);
    case CURLE_UNSUPPORTED_PROTOCOL:
        return with_detail(Errc::invalid_url, "unsupported URL scheme", code, t.errbuf);
    case CURLE_URL_MALFORMAT:
        return with_detail(Errc::invalid_url, "invalid URL", code, t.errbuf);
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
        return with_detail(Errc::connect, "error sending request", code, t.errbuf);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return with_detail(Errc::tls, "error sending request", code, t.errbuf);
    default:
        break;
    }
    // Once a status line came in, the failure happened while the body was read.
    return with_detail(Errc::transfer, status > 0 ? "error reading response body" : "error sending request", code,
                       t.errbuf);
}

size_t on_write(char* data, size_t size, size_t count, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    const size_t len = size * count;
    if (t->request.expected_status) {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status != *t->request.expected_status) {
            t->wrong_status = true;
            return 0;
        }
    }
    if (len > t->request.max_body_bytes - t->body.size()) {
        t->too_large = true;
        return 0;  // a short count makes curl abort the transfer
    }
    t->body.append(data, len);
    return len;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

template <class T>
bool set(CURL* easy, CURLoption option, T value) {
    return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

}  // namespace

Engine::Engine(const asio::any_io_executor& executor, ClientOptions options)
    : m_strand(asio::make_strand(executor)), m_options(std::move(options)), m_timer(m_strand) {
    m_multi = curl_multi_init();
    if (m_multi == nullptr) {
        return;
    }
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
}

Engine::~Engine() {
    // Only reached without shutdown() when the executor went away with requests in
    // flight; their awaiting coroutines are being destroyed with it.
    if (m_multi != nullptr) {
        for (auto& [easy, t] : m_transfers) {
            release(*t);
        }
        m_transfers.clear();
        curl_multi_cleanup(m_multi);
        m_multi = nullptr;
    }
}

boost::asio::execution_context::id EngineRegistry::id;

EngineRegistry::EngineRegistry(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context) {}

void EngineRegistry::add(const std::shared_ptr<Engine>& engine) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_engines, [](const std::weak_ptr<Engine>& w) { return w.expired(); });
    m_engines.push_back(engine);
}

void EngineRegistry::shutdown() {
    std::vector<std::shared_ptr<Engine>> live;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& w : m_engines) {
            if (auto e = w.lock()) {
                live.push_back(std::move(e));
            }
        }
        m_engines.clear();
    }
    for (const auto& e : live) {
        e->abandon();
    }
}

void Engine::abandon() {
    m_abandoned = true;
    auto transfers = std::move(m_transfers);
    m_transfers.clear();
    for (auto& [easy, t] : transfers) {
        release(*t);
        t->complete = nullptr;  // destroys the awaiting coroutine
    }
    shutdown();
}

void Engine::release(Transfer& t) {
    if (t.easy != nullptr) {
        curl_multi_remove_handle(m_multi, t.easy);
        curl_easy_cleanup(t.easy);
        t.easy = nullptr;
    }
    if (t.headers != nullptr) {
        curl_slist_free_all(t.headers);
        t.headers = nullptr;
    }
    t.done = true;
}

void Engine::start(const std::shared_ptr<Transfer>& t) {
    if (t->done) {
        return;  // cancelled before it could start
    }
    if (m_multi == nullptr) {
        t->done = true;
        t->complete(std::unexpected(http_error(Errc::setup, "the HTTP client is shut down")));
        return;
    }
    for (const Header& h : t->request.headers) {
        if (has_line_break(h.name) || has_line_break(h.value) || h.name.empty()) {
            t->done = true;
            t->complete(std::unexpected(http_error(Errc::setup, "invalid request header")));
            return;
        }
    }
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        t->done = true;
        t->complete(std::unexpected(http_error(Errc::setup, "cannot set up the request")));
        return;
    }
    t->easy = easy;
    for (const Header& h : t->request.headers) {
        const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        if (curl_slist* next = curl_slist_append(t->headers, line.c_str())) {
            t->headers = next;
        }
    }
    const ClientOptions& o = m_options;
    bool ok = set(easy, CURLOPT_URL, t->request.url.c_str())
              // Outside URLs (trackers, web seeds, redirects) must never reach files or
              // other protocols.
              && set(easy, CURLOPT_PROTOCOLS_STR, "http,https") &&
              set(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") && set(easy, CURLOPT_FOLLOWLOCATION, 1L) &&
              set(easy, CURLOPT_MAXREDIRS, static_cast<long>(o.max_redirects)) &&
              set(easy, CURLOPT_USERAGENT, o.user_agent.c_str()) &&
              // An empty proxy turns off the proxy variables of the environment.
              set(easy, CURLOPT_PROXY, o.proxy_url ? o.proxy_url->c_str() : "") && set(easy, CURLOPT_NOSIGNAL, 1L) &&
              set(easy, CURLOPT_HTTPGET, 1L) &&
              set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count())) &&
              set(easy, CURLOPT_MAXFILESIZE_LARGE,
                  static_cast<curl_off_t>(std::min<std::size_t>(t->request.max_body_bytes, INT64_MAX))) &&
              set(easy, CURLOPT_WRITEFUNCTION, &on_write) && set(easy, CURLOPT_WRITEDATA, t.get()) &&
              set(easy, CURLOPT_ERRORBUFFER, t->errbuf) && set(easy, CURLOPT_PRIVATE, t.get());
    if (ok && o.idle_timeout.count() > 0) {
        ok = set(easy, CURLOPT_LOW_SPEED_LIMIT, 1L) &&
             set(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.idle_timeout.count()));
    }
    if (ok && t->request.timeout) {
        ok = set(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(t->request.timeout->count(), 1)));
    }
    if (ok && t->headers != nullptr) {
        ok = set(easy, CURLOPT_HTTPHEADER, t->headers);
    }
    if (ok && o.local_address) {
        // "host!" takes the text as an address, never as an interface name.
        const std::string local = "host!" + *o.local_address;
        const bool v6 = o.local_address->find(':') != std::string::npos;
        ok = set(easy, CURLOPT_INTERFACE, local.c_str()) &&
             set(easy, CURLOPT_IPRESOLVE, v6 ? CURL_IPRESOLVE_V6 : CURL_IPRESOLVE_V4);
    }
    if (ok && o.trusted_certificates) {
        ok = set(easy, CURLOPT_CAINFO, o.trusted_certificates->c_str()) && set(easy, CURLOPT_CAPATH, nullptr);
    }
    if (!ok || curl_multi_add_handle(m_multi, easy) != CURLM_OK) {
        release(*t);
        t->complete(std::unexpected(http_error(Errc::setup, "cannot set up the request")));
        return;
    }
    m_transfers.emplace(easy, t);
}

void Engine::cancel(const std::shared_ptr<Transfer>& t) {
    if (t->done) {
        return;
    }
    m_transfers.erase(t->easy);
    release(*t);
    t->complete(std::unexpected(http_error(Errc::cancelled, "request cancelled")));
    if (m_clients_gone && m_transfers.empty()) {
        shutdown();
    }
}

void Engine::client_gone() {
    m_clients_gone = true;
    if (m_transfers.empty()) {
        shutdown();
    }
}

void Engine::shutdown() {
    if (m_multi == nullptr) {
        return;
    }
    curl_multi_cleanup(m_multi);  // closes the pooled connections
    m_multi = nullptr;
    for (auto& [fd, sock] : m_sockets) {
        sock->closed = true;
        boost::system::error_code ignored;
        sock->desc.close(ignored);
    }
    m_sockets.clear();
    m_due.reset();
    m_armed_for.reset();
    m_timer.cancel();
}

void Engine::fail_later(CURL* easy, Error cause) {
    Transfer* target = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&target));
    asio::post(m_strand, [weak = weak_from_this(), easy, target, cause = std::move(cause)]() mutable {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        const auto it = self->m_transfers.find(easy);
        if (it == self->m_transfers.end() || it->second.get() != target) {
            return;  // finished or cancelled meanwhile
        }
        std::shared_ptr<Transfer> t = std::move(it->second);
        self->m_transfers.erase(it);
        self->release(*t);
        t->complete(std::unexpected(http_error(Errc::connect, "cannot watch the connection: " + cause.message())
                                        .context("error sending request")));
        if (self->m_clients_gone && self->m_transfers.empty()) {
            self->shutdown();
        }
    });
}

int Engine::on_socket(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp) {
    auto* self = static_cast<Engine*>(userp);
    if (what == CURL_POLL_REMOVE) {
        self->forget(s);
        return 0;
    }
    std::shared_ptr<Socket> sock;
    if (auto it = self->m_sockets.find(s); it != self->m_sockets.end()) {
        if (it->second.get() == socketp) {
            sock = it->second;
        } else {
            self->forget(s);  // a new socket under a number we still held
        }
    }
    if (!sock) {
        // An error returned here would make curl give up the whole multi handle, and
        // its later calls would crash: only this transfer fails, once curl returns.
        const int dup_fd = ::fcntl(s, F_DUPFD_CLOEXEC, 0);
        if (dup_fd < 0) {
            const int err = errno;
            log::debug(k_target, "cannot watch a socket of the HTTP client errno={}", err);
            self->fail_later(easy, Error::system(err));
            return 0;
        }
        sock = std::make_shared<Socket>(self->m_strand, s);
        boost::system::error_code ec;
        sock->desc.assign(dup_fd, ec);
        if (ec) {
            ::close(dup_fd);
            log::debug(k_target, "cannot watch a socket of the HTTP client: {}", ec.message());
            self->fail_later(easy, Error::system(ec));
            return 0;
        }
        self->m_sockets.emplace(s, sock);
        if (self->m_multi != nullptr) {
            curl_multi_assign(self->m_multi, s, sock.get());
        }
    }
    sock->what = what;
    self->arm(sock);
    return 0;
}

void Engine::forget(curl_socket_t s) {
    auto it = m_sockets.find(s);
    if (it == m_sockets.end()) {
        return;
    }
    it->second->closed = true;
    boost::system::error_code ignored;
    it->second->desc.close(ignored);  // pending waits end with operation_aborted
    m_sockets.erase(it);
}

void Engine::arm(const std::shared_ptr<Socket>& sock) {
    // The waits hold the engine: a transfer in flight always has a socket or the
    // timer armed, so the engine outlives every transfer without a reference cycle.
    auto me = weak_from_this().lock();
    if (!me || m_abandoned) {
        return;  // curl calls in while the engine is torn down
    }
    if ((sock->what & CURL_POLL_IN) != 0 && !sock->reading) {
        sock->reading = true;
        sock->desc.async_wait(asio::posix::descriptor_base::wait_read,
                              asio::bind_executor(m_strand, [self = me, sock](const auto& ec) {
                                  sock->reading = false;
                                  self->on_ready(sock, CURL_CSELECT_IN, ec);
                              }));
    }
    if ((sock->what & CURL_POLL_OUT) != 0 && !sock->writing) {
        sock->writing = true;
        sock->desc.async_wait(asio::posix::descriptor_base::wait_write,
                              asio::bind_executor(m_strand, [self = me, sock](const auto& ec) {
                                  sock->writing = false;
                                  self->on_ready(sock, CURL_CSELECT_OUT, ec);
                              }));
    }
}

void Engine::on_ready(const std::shared_ptr<Socket>& sock, int select, const boost::system::error_code& ec) {
    if (sock->closed || m_multi == nullptr || ec == asio::error::operation_aborted) {
        return;
    }
    const int wanted = select == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
    if ((sock->what & wanted) == 0) {
        return;  // curl no longer waits for this direction
    }
    int running = 0;
    curl_multi_socket_action(m_multi, sock->fd, ec ? CURL_CSELECT_ERR : select, &running);
    process_done();
    if (!sock->closed) {
        arm(sock);
    }
}

int Engine::on_timer(CURLM* /*multi*/, long timeout_ms, void* userp) {
    auto* self = static_cast<Engine*>(userp);
    auto me = self->weak_from_this().lock();
    if (timeout_ms < 0 || !me || self->m_abandoned) {
        self->m_due.reset();
        self->m_armed_for.reset();
        self->m_timer.cancel();
        return 0;
    }
    self->m_due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Never call back into curl from inside its callback: even a timeout due at
    // once waits for the strand (a post, which costs no timer move).
    if (timeout_ms == 0) {
        asio::post(self->m_strand, [me = std::move(me)] { me->on_due(); });
    } else if (!self->m_armed_for || *self->m_armed_for > *self->m_due) {
        self->arm_timer(std::move(me));
    }
    return 0;
}

void Engine::arm_timer(std::shared_ptr<Engine> self) {
    m_armed_for = m_due;
    m_timer.expires_at(*m_due);
    m_timer.async_wait(asio::bind_executor(m_strand, [me = std::move(self)](const auto& ec) {
        if (ec) {
            return;  // moved or cancelled: a newer wait owns the timer
        }
        me->m_armed_for.reset();
        me->on_due();
    }));
}

void Engine::on_due() {
    if (m_multi == nullptr || !m_due) {
        return;
    }
    if (std::chrono::steady_clock::now() < *m_due) {
        if (!m_armed_for || *m_armed_for > *m_due) {
            arm_timer(shared_from_this());
        }
        return;
    }
    m_due.reset();
    on_timeout();
}

void Engine::on_timeout() {
    if (m_multi == nullptr) {
        return;
    }
    int running = 0;
    curl_multi_socket_action(m_multi, CURL_SOCKET_TIMEOUT, 0, &running);
    process_done();
}

void Engine::process_done() {
    if (m_multi == nullptr) {
        return;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m_multi, &left)) {
        if (msg->msg != CURLMSG_DONE) {
            continue;
        }
        CURL* easy = msg->easy_handle;
        const CURLcode code = msg->data.result;
        auto it = m_transfers.find(easy);
        if (it == m_transfers.end()) {
            continue;
        }
        std::shared_ptr<Transfer> t = std::move(it->second);
        m_transfers.erase(it);
        finish(t, code);
    }
    if (m_clients_gone && m_transfers.empty()) {
        shutdown();
    }
}

void Engine::finish(const std::shared_ptr<Transfer>& t, CURLcode code) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    Result<Response> result = std::unexpected(http_error(Errc::transfer, "no response"));
    // curl refuses a too-long announced length before any body arrives; with another
    // status than the expected one that is not a body failure but the answer itself.
    const bool other_status = t->request.expected_status && status > 0 && status != *t->request.expected_status &&
                              (t->wrong_status || t->too_large || code == CURLE_FILESIZE_EXCEEDED);
    if (other_status) {
        Response r;
        r.status = static_cast<int>(status);
        char* effective = nullptr;
        if (curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
            r.url = effective;
        }
        result = std::move(r);
    } else if (code == CURLE_OK && !t->too_large) {
        Response r;
        r.status = static_cast<int>(status);
        r.body = std::move(t->body);
        char* effective = nullptr;
        if (curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
            r.url = effective;
        }
        result = std::move(r);
    } else {
        result = std::unexpected(transfer_error(*t, code, status));
    }
    release(*t);
    t->complete(std::move(result));
}

}  // namespace swarmkeep_http::detail
