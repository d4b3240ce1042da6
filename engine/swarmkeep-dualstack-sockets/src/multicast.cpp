// Creating the multicast socket, joining its groups and sending per interface.
#include "swarmkeep/dualstack_sockets/multicast.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "swarmkeep/base/log.hpp"
#include "swarmkeep/dualstack_sockets/detail/multicast_plan.hpp"

namespace swarmkeep_dualstack_sockets {

namespace asio = boost::asio;
namespace log = swarmkeep::log;

namespace {

constexpr std::string_view k_target = "swarmkeep_dualstack_sockets::multicast";

std::error_code last_errno() { return {errno, std::system_category()}; }

in_addr to_in_addr(const IpAddr& ip) {
    in_addr a{};
    std::memcpy(&a, ip.bytes().data(), 4);
    return a;
}

in6_addr to_in6_addr(const IpAddr& ip) {
    in6_addr a{};
    std::memcpy(&a, ip.bytes().data(), 16);
    return a;
}

bool join(int fd, const detail::Join& j) {
    if (j.family == Family::v4) {
        log::trace(k_target, "joining multicast v4 group multiaddr={} interface={}", j.group.to_string(),
                   j.interface_addr.to_string());
        ip_mreq req{};
        req.imr_multiaddr = to_in_addr(j.group);
        req.imr_interface = to_in_addr(j.interface_addr);
        if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0) {
            log::debug(k_target, "error joining multicast v4 group: {} multiaddr={} interface={}",
                       os_error_text(last_errno()), j.group.to_string(), j.interface_addr.to_string());
            return false;
        }
        return true;
    }
    log::trace(k_target, "joining multicast v6 group multiaddr={} interface={}", j.group.to_string(),
               j.interface_index);
    ipv6_mreq req{};
    req.ipv6mr_multiaddr = to_in6_addr(j.group);
    req.ipv6mr_interface = j.interface_index;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &req, sizeof req) != 0) {
        log::debug(k_target, "error joining multicast v6 group: {} multiaddr={} interface={}",
                   os_error_text(last_errno()), j.group.to_string(), j.interface_index);
        return false;
    }
    return true;
}

std::string payload_text(std::span<const std::byte> data) {
    return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

}  // namespace

MulticastUdpSocket::MulticastUdpSocket(UdpSocket socket, std::vector<Nic> nics, MulticastGroups groups)
    : m_socket(std::move(socket)),
      m_nics(std::move(nics)),
      m_groups(groups),
      m_send_mutex(std::make_unique<std::mutex>()) {}

Result<MulticastUdpSocket> MulticastUdpSocket::create(const asio::any_io_executor& executor,
                                                      const SocketAddr& bind_addr, const MulticastGroups& groups,
                                                      const BindDevice* device,
                                                      const std::optional<IpAddr>& only_addr) {
    if (auto bad = detail::check_groups(groups)) {
        return std::unexpected(*bad);
    }
    std::optional<std::uint32_t> device_index;
    if (device != nullptr) {
        device_index = device->index();
    }
    std::vector<Nic> nics = detail::keep_nics(list_nics().value_or(std::vector<Nic>{}), device_index);
    if (only_addr) {
        nics = detail::keep_address(std::move(nics), *only_addr);
    }
    if (nics.empty()) {
        return std::unexpected(Error(Error::Kind::NoNics));
    }

    auto socket = UdpSocket::bind(executor, bind_addr,
                                  BindOpts{.device = device, .request_dualstack = !only_addr, .reuse_address = true});
    if (!socket) {
        return std::unexpected(socket.error());
    }
    if (only_addr) {
        // Only the groups this socket joins, on its one interface, reach it.
        const int off = 0;
        const bool v6 = socket->is_v6();
        if (::setsockopt(socket->native_handle(), v6 ? IPPROTO_IPV6 : IPPROTO_IP,
                         v6 ? IPV6_MULTICAST_ALL : IP_MULTICAST_ALL, &off, sizeof off) != 0) {
            return std::unexpected(Error(Error::Kind::MulticastJoinFail, last_errno()));
        }
    }

    std::size_t joined = 0;
    for (const detail::Join& j : detail::plan_joins(nics, socket->is_v6(), groups)) {
        // The join on whatever interface the system picks is another interface's.
        if (only_addr && j.family == Family::v4 && j.interface_addr.is_unspecified()) {
            continue;
        }
        if (join(socket->native_handle(), j)) {
            ++joined;
        }
    }
    if (joined == 0) {
        return std::unexpected(Error(Error::Kind::MulticastJoinFail));  // the socket closes with it
    }
    return MulticastUdpSocket(std::move(*socket), std::move(nics), groups);
}

asio::awaitable<IoResult<std::pair<std::size_t, SocketAddr>>> MulticastUdpSocket::recv_from(
    std::span<std::byte> buffer) {
    co_return co_await m_socket.recv_from(buffer);
}

Result<std::size_t> MulticastUdpSocket::attempt_send(std::span<const std::byte> data, const MulticastOpts& opts) {
    const auto choice = detail::choose_interface(m_socket.is_v6(), opts);
    if (!choice) {
        return std::unexpected(choice.error());
    }
    const int fd = m_socket.native_handle();
    const std::lock_guard lock(*m_send_mutex);
    if (*choice == detail::InterfaceChoice::by_index) {
        const int index = static_cast<int>(opts.interface_id);
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0) {
            return std::unexpected(Error(Error::Kind::SetMulticastIpv6, last_errno()));
        }
        if (opts.mcast_addr.is_v4()) {
            // A dual-stack socket sends to an IPv4-mapped group through the kernel's
            // IPv4 path, which takes its interface from IP_MULTICAST_IF only.
            ip_mreqn req{};
            req.imr_ifindex = index;
            if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) != 0) {
                return std::unexpected(Error(Error::Kind::SetMulticastIpv6, last_errno()));
            }
        }
    } else {
        const in_addr addr = to_in_addr(opts.interface_addr);
        if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &addr, sizeof addr) != 0) {
            return std::unexpected(Error(Error::Kind::SetMulticastIpv4, last_errno()));
        }
    }
    const std::array<std::span<const std::byte>, 1> buffers{data};
    auto sent = m_socket.try_send_to_vectored(buffers, opts.mcast_addr);
    if (!sent) {
        return std::unexpected(Error(Error::Kind::Send, sent.error()));
    }
    return *sent;
}

asio::awaitable<Result<std::size_t>> MulticastUdpSocket::send_multicast_msg(std::span<const std::byte> data,
                                                                            MulticastOpts opts) {
    for (;;) {
        auto sent = attempt_send(data, opts);
        if (sent || sent.error().kind() != Error::Kind::Send ||
            sent.error().os_error() != std::errc::operation_would_block) {
            co_return sent;
        }
        if (const std::error_code ec = co_await m_socket.wait_writable()) {
            co_return std::unexpected(Error(Error::Kind::Send, ec));
        }
    }
}

asio::awaitable<void> MulticastUdpSocket::send_to_all_interfaces(std::span<const std::byte> data) {
    const std::vector<MulticastOpts> sends = detail::plan_sends(m_nics, m_socket.is_v6(), m_groups);
    if (sends.empty()) {
        co_return;
    }
    // One send after the other: each is a single datagram, and a parallel group over
    // a multi-threaded executor can finish (and free its frame) while it is still
    // launching its operations.
    const std::string payload = payload_text(data);
    for (const MulticastOpts& opts : sends) {
        Result<std::size_t> result;
        try {
            result = co_await send_multicast_msg(data, opts);
        } catch (const std::exception&) {
            log::debug(k_target, "error sending: unexpected failure opts={} payload={}", opts.debug(), payload);
            continue;
        }
        if (result) {
            log::trace(k_target, "sent opts={} size={} payload={}", opts.debug(), *result, payload);
        } else {
            log::debug(k_target, "error sending: {} opts={} payload={}", result.error().message(), opts.debug(),
                       payload);
        }
    }
}

std::optional<MulticastOpts> MulticastUdpSocket::find_reply_opts(const SocketAddr& peer) const {
    return detail::find_reply_opts(m_nics, m_groups, peer);
}

}  // namespace swarmkeep_dualstack_sockets
