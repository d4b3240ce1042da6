// The web server: state, binding, workers, the accept loops and the stop.
#include "webui/server/server.hpp"

#include <openssl/crypto.h>
#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bittorrent/session.hpp"
#include "core/stream_links.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "webui/qbt/qbt.hpp"
#include "webui/server/auth.hpp"
#include "webui/server/auth_layer.hpp"
#include "webui/server/check_queue.hpp"
#include "webui/server/detail/server_core.hpp"
#include "webui/server/local_peer.hpp"

namespace webui {

namespace asio = boost::asio;
namespace log = swarmkeep::log;
using tcp = asio::ip::tcp;
using core::AppError;

namespace detail {

namespace {

constexpr std::string_view k_target = "ferrowisp_gui::webui";
// Idle connections closed at once when every worker is full.
constexpr std::size_t k_evict_at_once = 8;

std::string endpoint_text(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

// Host and port of a listen address: "[v6]:port", else split at the last ":".
std::optional<std::pair<std::string, std::string>> split_address(std::string_view text) {
    if (text.starts_with('[')) {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        return std::pair{std::string(text.substr(1, close - 1)), std::string(text.substr(close + 2))};
    }
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    return std::pair{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

core::Result<std::vector<std::unique_ptr<tcp::acceptor>>> bind_all(asio::io_context& io, std::string_view address,
                                                                   int backlog, bool tls) {
    const auto parts = split_address(address);
    if (!parts) {
        return core::fail("invalid socket address");
    }
    tcp::resolver resolver(io);
    boost::system::error_code ec;
    const auto results = resolver.resolve(parts->first, parts->second, tcp::resolver::numeric_service, ec);
    if (ec) {
        return core::fail(AppError::system(ec));
    }
    std::vector<std::unique_ptr<tcp::acceptor>> bound;
    std::optional<AppError> last;
    for (const auto& entry : results) {
        const tcp::endpoint endpoint = entry.endpoint();
        auto acceptor = std::make_unique<tcp::acceptor>(io);
        boost::system::error_code step;
        acceptor->open(endpoint.protocol(), step);
        if (!step) {
            acceptor->set_option(tcp::acceptor::reuse_address(true), step);
        }
        if (!step && endpoint.address().is_v6()) {
            boost::system::error_code dual;
            acceptor->set_option(asio::ip::v6_only(false), dual);
            if (dual) {
                log::warn(k_target, "cannot make {} dual-stack: {}", endpoint_text(endpoint), dual.message());
            }
        }
        if (!step) {
            acceptor->bind(endpoint, step);
        }
        if (!step) {
            acceptor->listen(backlog, step);
        }
        if (step) {
            last = AppError::system(step);
            continue;
        }
        bound.push_back(std::move(acceptor));
    }
    if (bound.empty()) {
        if (last) {
            return core::fail(std::move(*last));
        }
        return core::fail(tls ? "Can not bind to address." : "Could not bind to address");
    }
    return bound;
}

// Whether a connection waits in the listen queue (no waiting).
bool connection_waiting(tcp::acceptor& acceptor) {
    pollfd p{acceptor.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

void name_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

}  // namespace

bool ClientSlots::evict_one_locked(Held& held, bool handshakes) {
    for (const auto& control : held.live) {
        if (control->evicted || !control->evictable.load() || (handshakes && !control->handshaking.load())) {
            continue;
        }
        control->evicted = true;
        // Asked again on the worker: the connection may have begun a request since.
        asio::post(*control->io, [control] {
            if (control->evictable.load()) {
                control->end();
            }
        });
        return true;
    }
    return false;
}

bool ClientSlots::take(const std::string& client, bool handshake, const std::shared_ptr<ConnectionControl>& control) {
    const std::lock_guard lock(m_lock);
    Held& held = m_held[client];
    const bool handshakes_full = handshake && held.handshakes >= m_handshakes;
    if (held.connections - held.authenticated >= m_connections || handshakes_full) {
        // The connection closed for it gives its slot back when it has ended,
        // so for that moment the client holds one more than its share.
        if (!evict_one_locked(held, handshakes_full)) {
            if (held.connections == 0) {
                m_held.erase(client);
            }
            return false;
        }
    }
    ++held.connections;
    if (handshake) {
        ++held.handshakes;
        control->handshaking = true;
    }
    held.live.push_back(control);
    return true;
}

void ClientSlots::authenticated(const std::string& client, ConnectionControl& control) {
    const std::lock_guard lock(m_lock);
    const auto now = Clock::now();
    if (!m_known.contains(client) && m_known.size() >= k_known_max) {
        m_known.erase(std::min_element(m_known.begin(), m_known.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    m_known.insert_or_assign(client, now);
    const auto it = m_held.find(client);
    if (it != m_held.end() && !control.authenticated) {
        control.authenticated = true;
        ++it->second.authenticated;
    }
}

bool ClientSlots::known_locked(const std::string& client, Clock::time_point now) const {
    const auto it = m_known.find(client);
    return it != m_known.end() && now - it->second < k_known_for;
}

std::size_t ClientSlots::evict_busiest(std::size_t count, bool handshakes) {
    const std::lock_guard lock(m_lock);
    const auto now = Clock::now();
    std::size_t done = 0;
    std::set<const Held*> spent;  // clients with nothing left to close
    const auto closable = [handshakes](const Held& held) {
        return handshakes ? held.handshakes : held.connections - held.authenticated;
    };
    while (done < count) {
        Held* busiest = nullptr;
        bool busiest_known = false;
        for (auto& [name, held] : m_held) {
            if (spent.contains(&held)) {
                continue;
            }
            const bool known = known_locked(name, now);
            if (busiest == nullptr || (busiest_known && !known) ||
                (busiest_known == known && closable(held) > closable(*busiest))) {
                busiest = &held;
                busiest_known = known;
            }
        }
        if (busiest == nullptr) {
            break;
        }
        if (evict_one_locked(*busiest, handshakes)) {
            ++done;
        } else {
            spent.insert(busiest);
        }
    }
    return done;
}

void ClientSlots::end_handshake(const std::string& client) {
    const std::lock_guard lock(m_lock);
    if (const auto it = m_held.find(client); it != m_held.end() && it->second.handshakes > 0) {
        --it->second.handshakes;
    }
}

void ClientSlots::end_connection(const std::string& client, const ConnectionControl* control) {
    const std::lock_guard lock(m_lock);
    const auto it = m_held.find(client);
    if (it == m_held.end()) {
        return;
    }
    std::erase_if(it->second.live, [control](const auto& c) { return c.get() == control; });
    if (it->second.connections > 0) {
        --it->second.connections;
    }
    if (control->authenticated && it->second.authenticated > 0) {
        --it->second.authenticated;
    }
    if (it->second.connections == 0) {
        m_held.erase(it);
    }
}

ServerCore::ServerCore(asio::io_context& io, ServerTuning t)
    : accept_io(io), tuning(t), slots(t.connections_per_client, t.tls_handshakes_per_client) {
    m_done_future = m_done.get_future().share();
}

core::Status ServerCore::start() {
    for (std::size_t n = 0; n < tuning.workers; ++n) {
        auto worker = std::make_shared<Worker>();
        worker->io = std::make_shared<asio::io_context>(1);
        std::promise<void> finished;
        worker->finished = finished.get_future();
        std::promise<void> built;
        auto ready = built.get_future();
        auto guard =
            std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(worker->io->get_executor());
        worker_guards.push_back(guard);
        try {
            std::thread([worker, io = worker->io, env = env, n, finished = std::move(finished),
                         built = std::move(built)]() mutable {
                name_thread("fw-webui-w" + std::to_string(n));
                worker->app = app(env);
                built.set_value();
                try {
                    io->run();
                } catch (const std::exception& e) {
                    log::error(k_target, "web interface worker failed: {}", e.what());
                }
                // The thread is detached: OpenSSL's state for it (TLS, the
                // password memory's HMAC) is freed now, not in a race with exit.
                OPENSSL_thread_stop();
                finished.set_value();
            }).detach();
        } catch (const std::system_error& e) {
            worker_guards.clear();
            return core::fail(AppError::system(e.code()).context("could not start a web interface worker"));
        }
        ready.wait();
        workers.push_back(std::move(worker));
    }
    accept_work.emplace(accept_io.get_executor());
    for (auto& acceptor : acceptors) {
        asio::co_spawn(accept_io, accept_loop(shared_from_this(), *acceptor), asio::detached);
    }
    return {};
}

bool ServerCore::handshakes_full() const {
    return std::all_of(workers.begin(), workers.end(),
                       [this](const auto& w) { return w->handshakes.load() >= tuning.tls_handshakes_per_worker; });
}

Worker* ServerCore::pick_worker() {
    for (std::size_t tried = 0; tried < workers.size(); ++tried) {
        Worker& w = *workers[m_next_worker];
        m_next_worker = (m_next_worker + 1) % workers.size();
        if (w.connections.load() >= tuning.connections_per_worker) {
            continue;
        }
        if (tls && w.handshakes.load() >= tuning.tls_handshakes_per_worker) {
            continue;
        }
        return &w;
    }
    return nullptr;
}

asio::awaitable<void> ServerCore::accept_loop(std::shared_ptr<ServerCore> self, tcp::acceptor& acceptor) {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    while (!self->m_stopping) {
        Worker* worker = self->pick_worker();
        if (worker == nullptr) {
            // Every worker is full: idle connections that never authenticated
            // make room, the busiest client's first, so that a flood spread
            // over many addresses cannot keep others waiting. Then look again
            // shortly (connections end on other threads, so polling is the
            // simple way to learn of it).
            std::size_t closed = 0;
            if (connection_waiting(acceptor)) {
                const bool handshakes = self->tls != nullptr && self->handshakes_full();
                closed = self->slots.evict_busiest(k_evict_at_once, handshakes);
            }
            asio::steady_timer wait(self->accept_io, std::chrono::milliseconds(closed > 0 ? 2 : 20));
            co_await wait.async_wait(tuple);
            continue;
        }
        auto [ec, socket] = co_await acceptor.async_accept(*worker->io, tuple);
        if (self->m_stopping || ec == asio::error::operation_aborted) {
            break;
        }
        if (ec) {
            // Out of descriptors and the like: wait a little instead of spinning.
            log::debug(k_target, "accept failed: {}", ec.message());
            asio::steady_timer wait(self->accept_io, std::chrono::milliseconds(100));
            co_await wait.async_wait(tuple);
            continue;
        }
        boost::system::error_code gone;
        const auto peer = socket.remote_endpoint(gone);
        if (gone) {
            continue;  // reset before it was seen; the socket closes with it
        }
        std::string client = client_key(peer.address(), self->tuning.loopback_is_one_client);
        if (client == k_loopback_client) {
            // Local programs can pick any loopback address: they are told apart
            // by the user owning the socket.
            boost::system::error_code unknown;
            const auto local = socket.local_endpoint(unknown);
            if (!unknown) {
                if (const auto uid = socket_owner(peer, local)) {
                    client = local_user_key(*uid);
                }
            }
        }
        auto control = std::make_shared<ConnectionControl>();
        control->io = worker->io;
        if (!self->slots.take(client, self->tls != nullptr, control)) {
            log::debug(k_target, "refused a connection from {}: that client holds its share", client);
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        worker->connections.fetch_add(1);
        if (self->tls) {
            worker->handshakes.fetch_add(1);
        }
        std::shared_ptr<Worker> owner;
        for (const auto& w : self->workers) {
            if (w.get() == worker) {
                owner = w;
            }
        }
        asio::post(*worker->io, [self, owner, socket = std::move(socket), client = std::move(client),
                                 control = std::move(control)]() mutable {
            start_connection(self, owner, std::move(socket), std::move(client), std::move(control));
        });
    }
}

void ServerCore::end_connections(bool all) {
    std::vector<std::future<void>> posted;
    for (const auto& worker : workers) {
        auto done = std::make_shared<std::promise<void>>();
        posted.push_back(done->get_future());
        asio::post(*worker->io, [worker, all, done] {
            worker->stopping = true;
            // A copy: ending a connection may remove it from the list.
            const auto live = worker->live;
            for (const auto& [id, control] : live) {
                const bool idle = control->phase == Phase::waiting || control->phase == Phase::streaming ||
                                  control->phase == Phase::handshake;
                if (all || idle) {
                    control->end();
                }
            }
            done->set_value();
        });
    }
    for (auto& f : posted) {
        f.wait();
    }
}

bool ServerCore::wait_connections(std::chrono::steady_clock::time_point until) const {
    for (;;) {
        bool any = false;
        for (const auto& worker : workers) {
            any = any || worker->connections.load() > 0;
        }
        if (!any) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ServerCore::stop() {
    std::call_once(m_stop_once, [this] {
        m_stopping = true;
        env.stopping.cancel();
        std::promise<void> closed;
        asio::post(accept_io, [this, &closed] {
            for (auto& acceptor : acceptors) {
                boost::system::error_code ignored;
                acceptor->close(ignored);
            }
            closed.set_value();
        });
        closed.get_future().wait();

        end_connections(false);
        if (!wait_connections(std::chrono::steady_clock::now() + tuning.shutdown_timeout)) {
            end_connections(true);
            wait_connections(std::chrono::steady_clock::now() + std::chrono::seconds(1));
        }
        worker_guards.clear();
        for (const auto& worker : workers) {
            // A worker still inside a blocking job keeps its thread (and its
            // io_context) until that job ends; the stop does not wait for it.
            if (worker->finished.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
                log::warn(k_target, "a web interface worker is still busy after the stop");
            }
        }
        // The password checks' and the jobs' threads end here, while OpenSSL's
        // per-thread state can still be freed as they exit. A job never waits for
        // the engine, so this waits for no stalled engine either.
        if (env.checks) {
            env.checks->join();
        }
        if (jobs) {
            jobs->join();
        }
        accept_work.reset();
        m_done.set_value({});
    });
    m_done_future.wait();
    if (io_thread_ended.valid()) {
        io_thread_ended.wait_for(std::chrono::seconds(2));
    }
}

}  // namespace detail

std::string client_key(const asio::ip::address& address, bool loopback_is_one) {
    asio::ip::address plain = address;
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        plain = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    if (loopback_is_one && plain.is_loopback()) {
        return std::string(detail::k_loopback_client);
    }
    if (plain.is_v4()) {
        return plain.to_string();
    }
    auto bytes = plain.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

void WebServerHandle::stop() const { m_core->stop(); }

std::vector<std::string> WebServerHandle::local_addresses() const { return m_core->addresses; }

std::uint16_t WebServerHandle::port() const { return m_core->first_port; }

core::Result<RunningServer> serve(asio::io_context& io, ServeInputs inputs, ServerTuning tuning) {
    const bool with_tls = inputs.tls != nullptr;
    auto server = std::make_shared<detail::ServerCore>(io, tuning);

    std::shared_ptr<SharedEvents> events;
    if (inputs.session) {
        events = std::make_shared<SharedEvents>(inputs.session->subscribe(k_waiting_events));
    }
    auto tokens = std::make_shared<core::stream_links::TokenStore>();
    core::stream_links::install_store(tokens);
    auto state = std::make_shared<AppState>(
        AppState{inputs.session, inputs.config, inputs.profile, std::move(events), std::move(tokens)});

    const WebSettings& s = inputs.settings;
    auto attempts = std::make_shared<auth::Attempts>(
        s.auth_window, s.auth_block, s.auth_max_failures,
        inputs.clock ? inputs.clock : auth::Attempts::Now(&auth::Attempts::Clock::now), tuning.failed_login_keys);
    std::shared_ptr<qbt::Sids> sids;
    if (s.qbittorrent_api) {
        sids = std::make_shared<qbt::Sids>(with_tls);
    }

    AppEnvironment& env = server->env;
    env.state = std::move(state);
    env.credentials = inputs.credentials;
    env.attempts = std::move(attempts);
    env.json_limit = tuning.body_limit;
    env.add_store_bound = tuning.add_store_bound;
    env.add_batch_limit = tuning.add_batch_limit;
    env.session_ids = std::move(sids);
    env.checks = std::make_shared<auth::CheckQueue>(tuning.auth_threads);
    if (inputs.session) {
        server->jobs = std::make_unique<asio::thread_pool>(tuning.job_threads);
        env.blocking_pool = server->jobs.get();
    }
    env.extra_routes = std::move(inputs.extra_routes);
    env.host_names = auth::own_host_names(inputs.tls, inputs.listen_address);
    server->tls = inputs.tls;
    server->io_thread_ended = inputs.io_thread_ended;

    auto bound =
        detail::bind_all(io, inputs.listen_address, with_tls ? tuning.backlog_tls : tuning.backlog_plain, with_tls);
    if (!bound) {
        return core::fail(
            std::move(bound.error())
                .context("cannot bind the web interface to " + inputs.listen_address + (with_tls ? " (TLS)" : "")));
    }
    server->acceptors = std::move(*bound);
    for (const auto& acceptor : server->acceptors) {
        boost::system::error_code ec;
        const auto endpoint = acceptor->local_endpoint(ec);
        if (!ec) {
            server->addresses.push_back(detail::endpoint_text(endpoint));
            if (server->first_port == 0) {
                server->first_port = endpoint.port();
            }
        }
    }
    if (auto started = server->start(); !started) {
        return core::fail(std::move(started.error()));
    }
    return RunningServer{WebServerHandle(server), server->done()};
}

}  // namespace webui
