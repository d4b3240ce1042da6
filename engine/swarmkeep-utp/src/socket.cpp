// The public face of the uTP socket: creation, connect and accept as awaitables.
#include "swarmkeep/utp/socket.hpp"

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "detail/socket_core.hpp"

namespace swarmkeep_utp {

namespace asio = boost::asio;
using swarmkeep::base::Error;
using swarmkeep::base::Result;

namespace {

template <class Token>
auto async_connect(const std::shared_ptr<detail::SocketCore>& core, SocketAddr peer, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, UtpStream)>(
        [](auto handler, const std::shared_ptr<detail::SocketCore>& c, SocketAddr p) {
            c->connect(p, detail::StreamHandler(std::move(handler)));
        },
        token, core, peer);
}

template <class Token>
auto async_accept(const std::shared_ptr<detail::SocketCore>& core, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, UtpStream)>(
        [](auto handler, const std::shared_ptr<detail::SocketCore>& c) {
            c->accept(detail::StreamHandler(std::move(handler)));
        },
        token, core);
}

Error to_error(const boost::system::error_code& ec) {
    if (ec == asio::error::bad_descriptor) {
        return Error("uTP socket closed");
    }
    if (ec == asio::error::no_buffer_space) {
        return Error("too many uTP connections");
    }
    if (ec.category() == boost::system::system_category()) {
        return Error::system(ec.value());
    }
    return Error(ec.message());
}

}  // namespace

Result<std::shared_ptr<UtpSocket>> UtpSocket::create(std::shared_ptr<swarmkeep_dualstack_sockets::UdpSocket> udp,
                                                     UtpSocketOptions options) {
    if (!udp) {
        return swarmkeep::base::fail("no UDP socket for uTP");
    }
    if (options.run_receive_loop) {
        // The receive loop drains the socket with non-waiting receives after each wake-up.
        boost::system::error_code ec;
        udp->socket().non_blocking(true, ec);
        if (ec) {
            return swarmkeep::base::fail(Error("error creating uTP socket", Error::system(ec.value())));
        }
    }
    auto core = std::make_shared<detail::SocketCore>(std::move(udp), std::move(options));
    core->start();
    return std::shared_ptr<UtpSocket>(new UtpSocket(std::move(core)));
}

UtpSocket::UtpSocket(std::shared_ptr<detail::SocketCore> core) : m_core(std::move(core)) {}

UtpSocket::~UtpSocket() { m_core->close(); }

const SocketAddr& UtpSocket::local_addr() const noexcept { return m_core->local_addr(); }

asio::awaitable<Result<UtpStream>> UtpSocket::connect(SocketAddr peer) {
    auto [ec, stream] = co_await async_connect(m_core, peer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return std::unexpected(to_error(ec));
    }
    co_return std::move(stream);
}

asio::awaitable<Result<UtpStream>> UtpSocket::accept() {
    auto [ec, stream] = co_await async_accept(m_core, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return std::unexpected(to_error(ec));
    }
    co_return std::move(stream);
}

bool UtpSocket::try_handle_datagram(std::span<const std::byte> datagram, const SocketAddr& from) {
    return m_core->try_handle_datagram(datagram, from);
}

void UtpSocket::close() { m_core->close(); }

asio::awaitable<UtpSocket::Stats> UtpSocket::stats() {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Stats)>(
        [](auto handler, const std::shared_ptr<detail::SocketCore>& c) {
            c->stats(detail::Completion<Stats>(std::move(handler)));
        },
        asio::use_awaitable, m_core);
}

}  // namespace swarmkeep_utp
