// Non-blocking connect handed to the runtime, completed by write readiness and SO_ERROR.
#include "swarmkeep/dualstack_sockets/connect.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "detail/sockaddr.hpp"

namespace swarmkeep_dualstack_sockets {

namespace asio = boost::asio;

namespace {

Result<detail::UniqueFd> prepare_socket(const SocketAddr& target, const BindDevice* device,
                                        std::optional<std::uint16_t> local_port,
                                        const std::optional<IpAddr>& local_ip) {
    if (local_ip && local_ip->family() != target.family()) {
        return std::unexpected(Error(Error::Kind::Bind, std::make_error_code(std::errc::address_family_not_supported)));
    }
    const int family = target.is_v6() ? AF_INET6 : AF_INET;
    detail::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (fd.get() < 0) {
        return std::unexpected(Error::last_os_error(Error::Kind::SocketNew));
    }

    const std::uint16_t port = local_port.value_or(0);
    SocketAddr local(IpAddr::unspecified(target.family()), port);
    if (local_ip) {
        local = SocketAddr(*local_ip, port);
    } else if (device != nullptr) {
        const auto ip = device->ip_for(target.family());
        if (!ip) {
            return std::unexpected(Error(Error::Kind::BindDeviceNotSupported));
        }
        local = SocketAddr(*ip, port);
    } else if (port == 0) {
        return fd;  // the system picks the local address and port at connect time
    }

    const int one = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        return std::unexpected(Error::last_os_error(Error::Kind::ReuseAddress));
    }
    if (device != nullptr) {
        // As for listeners: the address alone does not keep the traffic on the interface.
        const int index = static_cast<int>(device->index());
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0) {
            return std::unexpected(Error::last_os_error(Error::Kind::Bind));
        }
    }
    sockaddr_storage storage;
    const socklen_t len = detail::to_sockaddr(local, storage);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), len) != 0) {
        return std::unexpected(Error::last_os_error(Error::Kind::Bind));
    }
    return fd;
}

}  // namespace

asio::awaitable<Result<asio::ip::tcp::socket>> tcp_connect(SocketAddr target, const BindDevice* device,
                                                           std::optional<std::uint16_t> local_port,
                                                           std::optional<IpAddr> local_ip) {
    auto prepared = prepare_socket(target, device, local_port, local_ip);
    if (!prepared) {
        co_return std::unexpected(prepared.error());
    }
    detail::UniqueFd fd = std::move(*prepared);

    sockaddr_storage storage;
    const socklen_t len = detail::to_sockaddr(target, storage);
    int rc = 0;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EINPROGRESS) {
        co_return std::unexpected(Error::last_os_error(Error::Kind::Connect));
    }

    const auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    boost::system::error_code ec;
    socket.assign(target.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd.get(), ec);
    if (ec) {
        co_return std::unexpected(Error(Error::Kind::Connect, std::error_code(ec)));
    }
    fd.release();  // the stream owns it now

    if (rc != 0) {
        auto [wait_ec] = co_await socket.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
        if (wait_ec) {
            co_return std::unexpected(Error(Error::Kind::Connect, std::error_code(wait_ec)));
        }
    }
    int pending = 0;
    socklen_t pending_len = sizeof pending;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &pending, &pending_len) != 0) {
        co_return std::unexpected(Error::last_os_error(Error::Kind::Connect));
    }
    if (pending != 0) {
        co_return std::unexpected(Error(Error::Kind::Connect, std::error_code(pending, std::system_category())));
    }
    co_return std::move(socket);
}

}  // namespace swarmkeep_dualstack_sockets
