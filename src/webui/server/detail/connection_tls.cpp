// The TLS connection: the handshake, then the same requests as a plain one.
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "webui/server/detail/connection_server.hpp"
#include "webui/server/detail/tls_context.hpp"

namespace webui::detail::connection {

namespace {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

}  // namespace

asio::awaitable<void> run_tls(std::shared_ptr<ServerCore> core, std::shared_ptr<Worker> worker,
                              std::shared_ptr<ConnectionControl> control, tcp::socket socket, std::string client) {
    auto peer = peer_of(socket);
    TlsStream stream(std::move(socket), core->tls->context);
    control->cancel_io = [&stream] { beast::get_lowest_layer(stream).cancel(); };
    bool counted = true;
    const auto handshake_over = [&] {
        if (std::exchange(counted, false)) {
            control->handshaking = false;
            worker->handshakes.fetch_sub(1);
            core->slots.end_handshake(client);
        }
    };
    try {
        lowest(stream).expires_after(core->tuning.tls_handshake_timeout);
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, k_tuple);
        handshake_over();
        if (!ec) {
            ConnectionServer server(*core, *worker, *control, std::move(peer), client);
            co_await server.serve(stream);
            control->phase = Phase::waiting;
            lowest(stream).expires_after(core->tuning.disconnect_timeout);
            auto [shut] = co_await stream.async_shutdown(k_tuple);
            (void)shut;  // a client that just drops the connection is no error here
        }
    } catch (const std::exception& e) {
        log::debug(k_server_target, "connection ended: {}", e.what());
    }
    handshake_over();
    control->cancel_io = nullptr;
}

}  // namespace webui::detail::connection
