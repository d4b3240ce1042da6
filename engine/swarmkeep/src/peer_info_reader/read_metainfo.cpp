// One metadata fetch: the connection raced against the result it delivers.
#include <random>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "peer_connection/peer_connection.hpp"
#include "peer_info_reader/metadata_handler.hpp"

namespace swarmkeep::peer_info_reader {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
using Delivery = MetadataHandler::Delivery;

namespace {

bool random_bit() {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return (rng() & 1) != 0;
}

Result<FetchedInfo> from_connection(Result<void> ended) {
    if (!ended) {
        return std::unexpected(std::move(ended.error()));
    }
    return std::unexpected(Error(Error::General{base::Error("connection runner completed first")}));
}

Result<FetchedInfo> from_result(std::optional<Delivery> delivered) {
    if (!delivered) {
        return std::unexpected(Error(Error::General{base::Error("channel closed")}));
    }
    return std::move(*delivered);
}

}  // namespace

asio::awaitable<Result<FetchedInfo>> read_metainfo_from_peer(
    swarmkeep_dualstack_sockets::SocketAddr addr, std::array<std::byte, 20> peer_id, InfoHash20 info_hash,
    peer_connection::PeerConnectionOptions options, std::shared_ptr<const stream_connect::StreamConnector> connector,
    std::optional<std::string> client_version, std::shared_ptr<const V2MetadataHook> hook) {
    const auto executor = co_await asio::this_coro::executor;
    addr = swarmkeep_dualstack_sockets::canonical_socket_addr(addr);
    auto [result_tx, result_rx] = swarmkeep::detail::make_oneshot<Delivery>(executor);
    auto [writer_tx, writer_rx] = peer_connection::make_writer_queue(executor);
    // A metadata connection announces no pieces: its broadcast is closed from the start.
    peer_connection::HaveBroadcastReceiver have = peer_connection::HaveBroadcastSender(1).subscribe(executor);

    // We ask and the peer is to answer: a silent peer is given up as soon as a
    // single read times out, not after the idle limit of a waiting live peer.
    if (!options.idle_timeout) {
        options.idle_timeout = options.read_write_timeout_or_default();
    }
    auto handler = std::make_shared<MetadataHandler>(addr, std::move(writer_tx), std::move(result_tx), std::move(hook),
                                                     info_hash, std::move(client_version));
    // Its own runner of one permit: the handler refuses chunk reads anyway.
    const peer_connection::PeerConnection connection(addr, info_hash, peer_id, handler, options,
                                                     spawn_utils::BlockingRunner(1, nullptr), std::move(connector));

    if (random_bit()) {
        auto raced =
            co_await (connection.manage_peer_outgoing(std::move(writer_rx), std::move(have)) || result_rx.recv());
        if (raced.index() == 0) {
            co_return from_connection(std::move(std::get<0>(raced)));
        }
        co_return from_result(std::move(std::get<1>(raced)));
    }
    auto raced = co_await (result_rx.recv() || connection.manage_peer_outgoing(std::move(writer_rx), std::move(have)));
    if (raced.index() == 0) {
        co_return from_result(std::move(std::get<0>(raced)));
    }
    co_return from_connection(std::move(std::get<1>(raced)));
}

}  // namespace swarmkeep::peer_info_reader
