// One coroutine per connection: the TLS handshake when there is TLS, then
// requests one after another until the client or the server ends the
// connection. Every wait has a deadline.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include "webui/server/detail/connection_server.hpp"

namespace webui::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using connection::ConnectionServer;
using connection::peer_of;
using connection::PlainStream;
namespace log = swarmkeep::log;

asio::awaitable<void> run_plain(std::shared_ptr<ServerCore> core, std::shared_ptr<Worker> worker,
                                std::shared_ptr<ConnectionControl> control, tcp::socket socket, std::string client) {
    auto peer = peer_of(socket);
    PlainStream stream(std::move(socket));
    control->cancel_io = [&stream] { stream.cancel(); };
    ConnectionServer server(*core, *worker, *control, std::move(peer), std::move(client));
    try {
        co_await server.serve(stream);
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    } catch (const std::exception& e) {
        log::debug(connection::k_server_target, "connection ended: {}", e.what());
    }
    control->cancel_io = nullptr;
}

}  // namespace

void ConnectionControl::end() {
    signal.emit(asio::cancellation_type::terminal);
    if (cancel_io) {
        cancel_io();
    }
}

void start_connection(const std::shared_ptr<ServerCore>& core, const std::shared_ptr<Worker>& worker,
                      tcp::socket socket, std::string client, std::shared_ptr<ConnectionControl> control) {
    const std::uint64_t id = worker->next_id++;
    worker->live.emplace(id, control);
    if (worker->stopping) {
        control->phase = Phase::waiting;
    }
    auto work = core->tls ? connection::run_tls(core, worker, control, std::move(socket), client)
                          : run_plain(core, worker, control, std::move(socket), client);
    asio::co_spawn(
        *worker->io, std::move(work),
        asio::bind_cancellation_slot(control->signal.slot(), [core, worker, control, id, client](std::exception_ptr) {
            worker->live.erase(id);
            worker->connections.fetch_sub(1);
            core->slots.end_connection(client, control.get());
        }));
    if (worker->stopping) {
        control->end();
    }
}

}  // namespace webui::detail
