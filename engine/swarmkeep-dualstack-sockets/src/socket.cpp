// Binding TCP listeners and UDP sockets, and the UDP send and receive paths.
#include "swarmkeep/dualstack_sockets/socket.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "detail/sockaddr.hpp"
#include "swarmkeep/base/log.hpp"

namespace swarmkeep_dualstack_sockets {

namespace log = swarmkeep::log;
namespace asio = boost::asio;

namespace {

constexpr std::string_view k_target = "swarmkeep_dualstack_sockets::socket";
constexpr int k_listen_backlog = 1024;

enum class SocketKind { tcp, udp };

struct BoundSocket {
    detail::UniqueFd fd;
    SocketAddr local_addr;
    bool dualstack = false;
};

std::error_code last_errno() { return {errno, std::system_category()}; }

bool set_int_option(int fd, int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

Result<BoundSocket> bind_socket(const SocketAddr& requested, const BindOpts& opts, SocketKind kind) {
    const BindDevice* device = opts.device;

    // A device without IPv6 turns a [::] request into its IPv4 address.
    SocketAddr effective = requested;
    if (device != nullptr && requested.is_v6() && requested.ip().is_unspecified() && !device->ipv6() &&
        device->ipv4()) {
        effective = SocketAddr(*device->ipv4(), requested.port());
    }

    const int family = effective.is_v6() ? AF_INET6 : AF_INET;
    const int type = (kind == SocketKind::tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC;
    const int protocol = kind == SocketKind::tcp ? IPPROTO_TCP : IPPROTO_UDP;
    detail::UniqueFd fd(::socket(family, type, protocol));
    if (fd.get() < 0) {
        return std::unexpected(Error::last_os_error(Error::Kind::SocketNew));
    }

    bool dualstack = false;
    if (effective.is_v6() && effective.ip().is_unspecified()) {
        const bool only_v6 = !opts.request_dualstack;
        log::trace(k_target, "setting only_v6 addr={} only_v6={}", effective.to_string(), only_v6);
        if (!set_int_option(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, only_v6 ? 1 : 0)) {
            return std::unexpected(Error::only_v6(only_v6, last_errno()));
        }
        dualstack = opts.request_dualstack;
    } else {
        log::debug(k_target, "ignored dualstack request as it only applies to [::] address addr={}",
                   effective.to_string());
    }

    if (kind == SocketKind::tcp || opts.reuse_address) {
        if (!set_int_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1)) {
            return std::unexpected(Error::last_os_error(Error::Kind::ReuseAddress));
        }
    }

    SocketAddr bind_addr = effective;
    if (device != nullptr) {
        const auto ip = device->ip_for(effective.family());
        if (!ip) {
            return std::unexpected(Error(Error::Kind::BindDeviceNotSupported));
        }
        bind_addr = SocketAddr(*ip, effective.port());
        // Binding to the interface's address alone does not keep traffic on it under
        // Linux's weak host model; the socket is tied to the interface itself too.
        if (!set_int_option(fd.get(), SOL_SOCKET, SO_BINDTOIFINDEX, static_cast<int>(device->index()))) {
            const std::error_code ec = last_errno();
            log::trace(k_target, "error binding: {} addr={}", os_error_text(ec), bind_addr.to_string());
            return std::unexpected(Error(Error::Kind::Bind, ec));
        }
    }

    sockaddr_storage storage;
    const socklen_t len = detail::to_sockaddr(bind_addr, storage);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), len) != 0) {
        const std::error_code ec = last_errno();
        log::trace(k_target, "error binding: {} addr={}", os_error_text(ec), bind_addr.to_string());
        return std::unexpected(Error(Error::Kind::Bind, ec));
    }

    sockaddr_storage local_storage;
    socklen_t local_len = sizeof local_storage;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local_storage), &local_len) != 0) {
        return std::unexpected(Error::last_os_error(Error::Kind::LocalAddr));
    }
    const auto local = detail::from_sockaddr(reinterpret_cast<const sockaddr*>(&local_storage), local_len);
    if (!local) {
        return std::unexpected(Error(Error::Kind::AsSocket));
    }
    if (local->family() != bind_addr.family()) {
        log::debug(k_target, "mismatch between local_addr() and requested bind_addr local_addr={} bind_addr={}",
                   local->to_string(), bind_addr.to_string());
        return std::unexpected(Error(Error::Kind::LocalBindAddrMismatch));
    }

    int on = 1;
    if (::ioctl(fd.get(), FIONBIO, &on) != 0) {
        return std::unexpected(Error::last_os_error(Error::Kind::SetNonblocking));
    }
    return BoundSocket{std::move(fd), *local, dualstack};
}

template <class Protocol>
Protocol protocol_of(const SocketAddr& addr) {
    return addr.is_v6() ? Protocol::v6() : Protocol::v4();
}

SocketAddr from_endpoint(const asio::ip::basic_endpoint<asio::ip::udp>& ep) {
    return detail::from_sockaddr(ep.data(), static_cast<socklen_t>(ep.size())).value_or(SocketAddr());
}

SocketAddr from_endpoint(const asio::ip::basic_endpoint<asio::ip::tcp>& ep) {
    return detail::from_sockaddr(ep.data(), static_cast<socklen_t>(ep.size())).value_or(SocketAddr());
}

}  // namespace

TcpListener::TcpListener(asio::ip::tcp::acceptor acceptor, SocketAddr local_addr, bool dualstack)
    : m_acceptor(std::move(acceptor)), m_local_addr(local_addr), m_dualstack(dualstack) {}

Result<TcpListener> TcpListener::bind(const asio::any_io_executor& executor, const SocketAddr& addr,
                                      const BindOpts& opts) {
    auto bound = bind_socket(addr, opts, SocketKind::tcp);
    if (!bound) {
        return std::unexpected(bound.error());
    }
    log::debug(k_target, "listening on TCP addr={} requested_addr={} dualstack={}", bound->local_addr.to_string(),
               addr.to_string(), bound->dualstack);
    if (::listen(bound->fd.get(), k_listen_backlog) != 0) {
        return std::unexpected(Error::last_os_error(Error::Kind::Listen));
    }
    asio::ip::tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.assign(protocol_of<asio::ip::tcp>(bound->local_addr), bound->fd.get(), ec);
    if (ec) {
        return std::unexpected(Error(Error::Kind::RegisterWithRuntime, std::error_code(ec)));
    }
    bound->fd.release();  // the acceptor owns it now
    return TcpListener(std::move(acceptor), bound->local_addr, bound->dualstack);
}

asio::awaitable<IoResult<std::pair<asio::ip::tcp::socket, SocketAddr>>> TcpListener::accept() {
    auto [ec, socket] = co_await m_acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return std::unexpected(std::error_code(ec));
    }
    boost::system::error_code ep_ec;
    const auto remote = socket.remote_endpoint(ep_ec);
    if (ep_ec) {
        co_return std::unexpected(std::error_code(ep_ec));
    }
    const SocketAddr peer = canonical_socket_addr(from_endpoint(remote));
    co_return std::pair{std::move(socket), peer};
}

UdpSocket::UdpSocket(asio::ip::udp::socket socket, SocketAddr local_addr, bool dualstack)
    : m_socket(std::move(socket)), m_local_addr(local_addr), m_dualstack(dualstack) {}

Result<UdpSocket> UdpSocket::bind(const asio::any_io_executor& executor, const SocketAddr& addr, const BindOpts& opts) {
    auto bound = bind_socket(addr, opts, SocketKind::udp);
    if (!bound) {
        return std::unexpected(bound.error());
    }
    // Windows reports ICMP port and network unreachable messages as receive errors on
    // UDP sockets unless switched off per socket. Linux reports them only on connected
    // sockets or with IP_RECVERR, neither of which is used here, so there is nothing
    // to switch off.
    log::debug(k_target, "listening on UDP addr={} requested_addr={} dualstack={}", bound->local_addr.to_string(),
               addr.to_string(), bound->dualstack);
    asio::ip::udp::socket socket(executor);
    boost::system::error_code ec;
    socket.assign(protocol_of<asio::ip::udp>(bound->local_addr), bound->fd.get(), ec);
    if (ec) {
        return std::unexpected(Error(Error::Kind::RegisterWithRuntime, std::error_code(ec)));
    }
    bound->fd.release();  // the socket owns it now
    return UdpSocket(std::move(socket), bound->local_addr, bound->dualstack);
}

SocketAddr UdpSocket::send_target(const SocketAddr& target) const noexcept {
    if (is_v6() && m_dualstack && target.is_v4()) {
        return to_v4_mapped(target);
    }
    return target;
}

IoResult<std::size_t> UdpSocket::try_send_to_vectored(std::span<const std::span<const std::byte>> buffers,
                                                      const SocketAddr& target) {
    if (buffers.size() > IOV_MAX) {
        return std::unexpected(std::make_error_code(std::errc::argument_list_too_long));
    }
    std::vector<iovec> iov(buffers.size());
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        // sendmsg never writes through iov_base.
        iov[i].iov_base = const_cast<std::byte*>(buffers[i].data());
        iov[i].iov_len = buffers[i].size();
    }
    sockaddr_storage storage;
    const socklen_t len = detail::to_sockaddr(send_target(target), storage);
    msghdr msg{};
    msg.msg_name = &storage;
    msg.msg_namelen = len;
    msg.msg_iov = iov.data();
    msg.msg_iovlen = iov.size();
    for (;;) {
        const ssize_t n = ::sendmsg(m_socket.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return std::unexpected(std::make_error_code(std::errc::operation_would_block));
        }
        return std::unexpected(last_errno());
    }
}

namespace {

// A batch's system-call limits: messages per sendmmsg or recvmmsg, datagrams per
// segmented send, and the bytes of one segmented send (inside the 65507 bytes an
// IPv4 UDP datagram may carry).
constexpr std::size_t k_batch_messages = 64;
constexpr std::size_t k_max_segments = 64;
constexpr std::size_t k_max_segmented_bytes = 65000;
// How long runs to a target whose segmented send was refused go out singly: a
// path's MTU, the usual cause, is learnt again after about as long.
constexpr auto k_gso_refusal_hold = std::chrono::minutes(10);
// Refusals in a row, with no segmented send taken between them, after which the
// socket stops segmenting.
constexpr unsigned k_gso_refusals_to_give_up = 8;

// The kernel's answers to a segmented send it will not make: EINVAL and EMSGSIZE
// for a segment the path cannot carry (or a socket without checksums), EIO for a
// device or route that cannot segment; EOPNOTSUPP and ENOPROTOOPT where UDP is
// never segmented.
bool gso_refused(int error) noexcept {
    return error == EIO || error == EINVAL || error == EMSGSIZE || error == EOPNOTSUPP || error == ENOPROTOOPT;
}

}  // namespace

bool UdpSocket::may_segment_to(const SocketAddr& target, std::chrono::steady_clock::time_point now) const {
    if (m_gso_refusal_count == 0) {
        return true;
    }
    return std::none_of(m_gso_refusals.begin(),
                        m_gso_refusals.begin() + static_cast<std::ptrdiff_t>(m_gso_refusal_count),
                        [&](const GsoRefusal& r) { return r.target == target && now < r.until; });
}

void UdpSocket::note_gso_refusal(const SocketAddr& target, int error) {
    const std::error_code ec(error, std::system_category());
    if (error == EOPNOTSUPP || error == ENOPROTOOPT) {
        log::debug(k_target, "segmented UDP sends not supported ({}), sending datagrams singly", ec.message());
        m_gso = false;
        return;
    }
    if (++m_gso_refusals_in_row >= k_gso_refusals_to_give_up) {
        log::debug(k_target, "segmented UDP sends refused {} times in a row ({}), sending datagrams singly",
                   m_gso_refusals_in_row, ec.message());
        m_gso = false;
        return;
    }
    // One refusal speaks for one path: that batch goes again unsegmented to that
    // target, and everyone else keeps segmenting.
    log::debug(k_target, "segmented UDP send to {} refused ({}), sending to it singly for a while", target.to_string(),
               ec.message());
    m_gso_refusals[m_gso_refusal_next] = GsoRefusal{target, std::chrono::steady_clock::now() + k_gso_refusal_hold};
    m_gso_refusal_next = (m_gso_refusal_next + 1) % m_gso_refusals.size();
    m_gso_refusal_count = std::min(m_gso_refusal_count + 1, m_gso_refusals.size());
}

IoResult<std::size_t> UdpSocket::try_send_batch(std::span<const OutDatagram> datagrams) {
    if (datagrams.empty()) {
        return std::size_t{0};
    }
    struct Group {
        std::size_t first = 0;
        std::size_t count = 0;
    };
    std::array<Group, k_batch_messages> groups;
    std::size_t group_count = 0;
    std::size_t taken = 0;
    const auto now =
        m_gso_refusal_count > 0 ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    while (taken < datagrams.size() && group_count < groups.size()) {
        Group g{taken, 1};
        const auto& head = datagrams[taken];
        if (m_gso && may_segment_to(head.target, now)) {
            // Equally long datagrams to one target go out as one send the kernel cuts.
            while (taken + g.count < datagrams.size() && g.count < k_max_segments &&
                   (g.count + 1) * head.bytes.size() <= k_max_segmented_bytes) {
                const auto& next = datagrams[taken + g.count];
                if (next.bytes.size() != head.bytes.size() || next.target != head.target) {
                    break;
                }
                ++g.count;
            }
        }
        groups[group_count++] = g;
        taken += g.count;
    }
    std::vector<iovec> iov(taken);
    std::array<mmsghdr, k_batch_messages> messages{};
    std::array<sockaddr_storage, k_batch_messages> names;
    union Control {
        char buf[CMSG_SPACE(sizeof(std::uint16_t))];
        cmsghdr align;
    };
    std::array<Control, k_batch_messages> controls;
    for (std::size_t m = 0; m < group_count; ++m) {
        const Group& g = groups[m];
        for (std::size_t i = 0; i < g.count; ++i) {
            const auto& d = datagrams[g.first + i];
            // sendmsg never writes through iov_base.
            iov[g.first + i].iov_base = const_cast<std::byte*>(d.bytes.data());
            iov[g.first + i].iov_len = d.bytes.size();
        }
        msghdr& msg = messages[m].msg_hdr;
        msg = msghdr{};
        msg.msg_name = &names[m];
        msg.msg_namelen = detail::to_sockaddr(send_target(datagrams[g.first].target), names[m]);
        msg.msg_iov = &iov[g.first];
        msg.msg_iovlen = g.count;
        if (g.count > 1) {
            msg.msg_control = controls[m].buf;
            msg.msg_controllen = sizeof controls[m].buf;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            const auto segment = static_cast<std::uint16_t>(datagrams[g.first].bytes.size());
            std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
        }
    }
    for (;;) {
        const int n = ::sendmmsg(m_socket.native_handle(), messages.data(), static_cast<unsigned>(group_count),
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            std::size_t sent = 0;
            for (int m = 0; m < n; ++m) {
                const std::size_t count = groups[static_cast<std::size_t>(m)].count;
                sent += count;
                if (count > 1) {
                    m_gso_refusals_in_row = 0;
                }
            }
            return sent;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return std::unexpected(std::make_error_code(std::errc::operation_would_block));
        }
        if (n < 0 && groups[0].count > 1 && gso_refused(errno)) {
            // Every refusal takes a target out of segmenting or turns it off: the
            // retry ends.
            note_gso_refusal(datagrams[groups[0].first].target, errno);
            return try_send_batch(datagrams);
        }
        return std::unexpected(n < 0 ? last_errno() : std::make_error_code(std::errc::io_error));
    }
}

IoResult<std::size_t> UdpSocket::try_recv_batch(std::span<InDatagram> slots) {
    const std::size_t count = std::min(slots.size(), k_batch_messages);
    if (count == 0) {
        return std::size_t{0};
    }
    std::array<mmsghdr, k_batch_messages> messages{};
    std::array<iovec, k_batch_messages> iov;
    std::array<sockaddr_storage, k_batch_messages> names;
    union Control {
        char buf[CMSG_SPACE(sizeof(int))];
        cmsghdr align;
    };
    std::array<Control, k_batch_messages> controls;
    for (std::size_t i = 0; i < count; ++i) {
        iov[i].iov_base = slots[i].buffer.data();
        iov[i].iov_len = slots[i].buffer.size();
        msghdr& msg = messages[i].msg_hdr;
        msg.msg_name = &names[i];
        msg.msg_namelen = sizeof names[i];
        msg.msg_iov = &iov[i];
        msg.msg_iovlen = 1;
        if (m_gro) {
            msg.msg_control = controls[i].buf;
            msg.msg_controllen = sizeof controls[i].buf;
        }
    }
    for (;;) {
        const int n =
            ::recvmmsg(m_socket.native_handle(), messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
        if (n >= 0) {
            for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
                msghdr& msg = messages[i].msg_hdr;
                slots[i].size = std::min<std::size_t>(messages[i].msg_len, slots[i].buffer.size());
                slots[i].segment = 0;
                for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                        int segment = 0;
                        std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
                        if (segment > 0 && static_cast<std::size_t>(segment) < slots[i].size) {
                            slots[i].segment = static_cast<std::size_t>(segment);
                        }
                    }
                }
                const auto from = detail::from_sockaddr(static_cast<const sockaddr*>(msg.msg_name), msg.msg_namelen);
                slots[i].from = from ? canonical_socket_addr(*from) : SocketAddr{};
            }
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return std::unexpected(std::make_error_code(std::errc::operation_would_block));
        }
        return std::unexpected(last_errno());
    }
}

bool UdpSocket::enable_receive_coalescing() noexcept {
    const int on = 1;
    m_gro = ::setsockopt(m_socket.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
    return m_gro;
}

void UdpSocket::request_buffer_sizes(int bytes) noexcept {
    const int fd = m_socket.native_handle();
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

asio::awaitable<std::error_code> UdpSocket::wait_writable() {
    auto [ec] = co_await m_socket.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
    co_return std::error_code(ec);
}

asio::awaitable<IoResult<std::size_t>> UdpSocket::send_to_vectored(std::span<const std::span<const std::byte>> buffers,
                                                                   SocketAddr target) {
    for (;;) {
        auto sent = try_send_to_vectored(buffers, target);
        if (sent || sent.error() != std::errc::operation_would_block) {
            co_return sent;
        }
        if (const std::error_code ec = co_await wait_writable()) {
            co_return std::unexpected(ec);
        }
    }
}

asio::awaitable<IoResult<std::size_t>> UdpSocket::send_to(std::span<const std::byte> data, SocketAddr target) {
    const std::array<std::span<const std::byte>, 1> buffers{data};
    co_return co_await send_to_vectored(buffers, target);
}

asio::awaitable<IoResult<std::pair<std::size_t, SocketAddr>>> UdpSocket::recv_from(std::span<std::byte> buffer) {
    asio::ip::udp::endpoint sender;
    auto [ec, n] = co_await m_socket.async_receive_from(asio::buffer(buffer.data(), buffer.size()), sender,
                                                        asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return std::unexpected(std::error_code(ec));
    }
    co_return std::pair{n, canonical_socket_addr(from_endpoint(sender))};
}

}  // namespace swarmkeep_dualstack_sockets
