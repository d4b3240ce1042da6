// The TCP listener and the uTP socket as sources of incoming connections.
#include "listen/accept_source.hpp"

#include <utility>

#include "stream_connect/tcp_halves.hpp"
#include "stream_connect/utp_halves.hpp"

namespace swarmkeep::listen {

namespace sds = swarmkeep_dualstack_sockets;

namespace {

class TcpSource final : public AcceptSource {
public:
    explicit TcpSource(sds::TcpListener listener) : m_listener(std::move(listener)) {}

    boost::asio::awaitable<base::Result<Accepted>> accept() override {
        auto accepted = co_await m_listener.accept();
        if (!accepted) {
            co_return std::unexpected(base::Error("error accepting TCP", base::Error::system(accepted.error())));
        }
        auto& [socket, peer] = *accepted;
        co_return Accepted{sds::canonical_socket_addr(peer), stream_connect::split_tcp(std::move(socket))};
    }

    [[nodiscard]] ConnectionKind kind() const noexcept override { return ConnectionKind::Tcp; }

private:
    sds::TcpListener m_listener;
};

class UtpSource final : public AcceptSource {
public:
    explicit UtpSource(std::shared_ptr<swarmkeep_utp::UtpSocket> socket) : m_socket(std::move(socket)) {}

    boost::asio::awaitable<base::Result<Accepted>> accept() override {
        auto stream = co_await m_socket->accept();
        if (!stream) {
            co_return std::unexpected(base::Error("error accepting uTP", std::move(stream).error()));
        }
        const auto peer = sds::canonical_socket_addr(stream->remote_endpoint());
        co_return Accepted{peer, stream_connect::split_utp(std::move(*stream))};
    }

    [[nodiscard]] ConnectionKind kind() const noexcept override { return ConnectionKind::Utp; }

private:
    std::shared_ptr<swarmkeep_utp::UtpSocket> m_socket;
};

}  // namespace

std::unique_ptr<AcceptSource> tcp_accept_source(sds::TcpListener listener) {
    return std::make_unique<TcpSource>(std::move(listener));
}

std::unique_ptr<AcceptSource> utp_accept_source(std::shared_ptr<swarmkeep_utp::UtpSocket> socket) {
    return std::make_unique<UtpSource>(std::move(socket));
}

}  // namespace swarmkeep::listen
