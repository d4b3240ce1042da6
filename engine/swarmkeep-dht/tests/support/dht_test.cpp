// Helpers of the DHT tests.
#include "dht_test.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dht_test {

namespace {

sockaddr_storage to_sockaddr(const SocketAddr& addr, socklen_t& len) {
    sockaddr_storage ss{};
    if (addr.is_v4()) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(addr.port());
        std::memcpy(&sin->sin_addr, addr.ip().bytes().data(), 4);
        len = sizeof(sockaddr_in);
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(addr.port());
        std::memcpy(&sin6->sin6_addr, addr.ip().bytes().data(), 16);
        len = sizeof(sockaddr_in6);
    }
    return ss;
}

SocketAddr from_sockaddr(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
        std::array<std::uint8_t, 4> o{};
        std::memcpy(o.data(), &sin->sin_addr, 4);
        return SocketAddr(swarmkeep_dht::IpAddr::v4(o), ntohs(sin->sin_port));
    }
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::array<std::uint8_t, 16> o{};
    std::memcpy(o.data(), &sin6->sin6_addr, 16);
    return SocketAddr(swarmkeep_dht::IpAddr::v6(o), ntohs(sin6->sin6_port));
}

}  // namespace

RawSocket::RawSocket(const std::string& ip) {
    auto parsed = swarmkeep_dht::IpAddr::parse(ip);
    if (!parsed) {
        throw std::runtime_error("bad test address " + ip);
    }
    const SocketAddr bind_to(*parsed, 0);
    m_fd = ::socket(bind_to.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t len = 0;
    sockaddr_storage ss = to_sockaddr(bind_to, len);
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        throw std::runtime_error(std::string("test socket: ") + std::strerror(errno));
    }
    len = sizeof ss;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&ss), &len);
    m_local = from_sockaddr(ss);
}

RawSocket::~RawSocket() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

void RawSocket::send(std::string_view datagram, const SocketAddr& to) const {
    socklen_t len = 0;
    sockaddr_storage ss = to_sockaddr(to, len);
    (void)::sendto(m_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
}

std::optional<std::pair<std::string, SocketAddr>> RawSocket::receive(std::chrono::milliseconds bound) const {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) {
        return std::nullopt;
    }
    std::string buffer(65536, '\0');
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const ssize_t n = ::recvfrom(m_fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) {
        return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(n));
    return std::pair{std::move(buffer), from_sockaddr(ss)};
}

std::vector<std::string> RawSocket::drain(std::chrono::milliseconds bound) const {
    std::vector<std::string> out;
    while (auto got = receive(bound)) {
        out.push_back(std::move(got->first));
    }
    return out;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

swarmkeep_dht::DhtConfig loopback_config(const std::string& ip, std::vector<std::string> bootstrap) {
    swarmkeep_dht::DhtConfig config;
    config.listen_addr = SocketAddr(*swarmkeep_dht::IpAddr::parse(ip), 0);
    config.bootstrap_addrs = std::move(bootstrap);
    config.tuning.query_timeout = std::chrono::milliseconds(1000);
    config.tuning.maintenance_interval = std::chrono::milliseconds(500);
    config.tuning.search_retry = std::chrono::milliseconds(500);
    config.tuning.bootstrap_retry = std::chrono::milliseconds(300);
    return config;
}

std::string ping_query(std::string_view tid) {
    return "d1:ad2:id20:abcdefghij0123456789e1:q4:ping1:t" + std::to_string(tid.size()) + ":" + std::string(tid) +
           "1:y1:qe";
}

swarmkeep_dht::NodeId id_from_hex(std::string_view hex) { return *swarmkeep_dht::NodeId::from_hex(hex); }

}  // namespace dht_test

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "swarmkeep/runtime/runtime.hpp"

namespace dht_test {

std::optional<SocketAddr> next_peer(swarmkeep::runtime::Runtime& rt, swarmkeep_dht::PeerStream& stream,
                                    std::chrono::milliseconds bound) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    auto wait = [](swarmkeep_dht::PeerStream& s,
                   std::chrono::milliseconds b) -> asio::awaitable<std::optional<SocketAddr>> {
        asio::steady_timer timer(co_await asio::this_coro::executor, b);
        auto result = co_await (s.next() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (result.index() == 0) {
            co_return std::get<0>(result);
        }
        co_return std::nullopt;
    };
    // The race of `||` runs on a strand, as it must on a multi-threaded executor.
    auto strand = asio::make_strand(rt.executor());
    return asio::co_spawn(strand, wait(stream, bound), asio::use_future).get();
}

}  // namespace dht_test
