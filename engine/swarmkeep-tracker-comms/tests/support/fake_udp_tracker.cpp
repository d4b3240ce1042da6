// The scripted UDP tracker.
#include "support/fake_udp_tracker.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tracker_test {

namespace asio = boost::asio;
using asio::ip::udp;
namespace ds = swarmkeep_dualstack_sockets;

namespace {

template <class T>
void put(Bytes& out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<std::byte>(value >> (8 * (sizeof(T) - 1 - i))));
    }
}

template <class T>
T get(const Bytes& in, std::size_t at) {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T) && at + i < in.size(); ++i) {
        v = static_cast<T>((v << 8) | static_cast<T>(in[at + i]));
    }
    return v;
}

udp::endpoint to_endpoint(const SocketAddr& a) {
    if (a.is_v4()) {
        return {asio::ip::address_v4(a.ip().v4_octets()), a.port()};
    }
    return {asio::ip::address_v6(a.ip().bytes(), a.scope_id()), a.port()};
}

SocketAddr from_endpoint(const udp::endpoint& ep) {
    if (ep.address().is_v4()) {
        return SocketAddr(ds::IpAddr::v4(ep.address().to_v4().to_bytes()), ep.port());
    }
    return ds::canonical_socket_addr(SocketAddr(ds::IpAddr::v6(ep.address().to_v6().to_bytes()), ep.port()));
}

}  // namespace

UdpRequest read_request(const Bytes& b) {
    UdpRequest r;
    r.connection_id = get<std::uint64_t>(b, 0);
    r.action = get<std::uint32_t>(b, 8);
    r.tid = get<std::uint32_t>(b, 12);
    if (r.action == 1) {
        r.downloaded = get<std::uint64_t>(b, 56);
        r.left = get<std::uint64_t>(b, 64);
        r.uploaded = get<std::uint64_t>(b, 72);
        r.event = get<std::uint32_t>(b, 80);
        r.key = get<std::uint32_t>(b, 88);
        r.num_want = get<std::uint32_t>(b, 92);
        r.port = get<std::uint16_t>(b, 96);
    }
    return r;
}

Bytes connect_reply(std::uint32_t tid, std::uint64_t connection_id) {
    Bytes out;
    put<std::uint32_t>(out, 0);
    put(out, tid);
    put(out, connection_id);
    return out;
}

Bytes announce_reply(std::uint32_t tid, std::uint32_t interval, std::uint32_t leechers, std::uint32_t seeders,
                     const std::string& peers) {
    Bytes out;
    put<std::uint32_t>(out, 1);
    put(out, tid);
    put(out, interval);
    put(out, leechers);
    put(out, seeders);
    for (char c : peers) {
        out.push_back(static_cast<std::byte>(c));
    }
    return out;
}

Bytes error_reply(std::uint32_t tid, const std::string& message) {
    Bytes out;
    put<std::uint32_t>(out, 3);
    put(out, tid);
    for (char c : message) {
        out.push_back(static_cast<std::byte>(c));
    }
    return out;
}

Bytes raw(std::string_view bytes) {
    Bytes out;
    for (char c : bytes) {
        out.push_back(static_cast<std::byte>(c));
    }
    return out;
}

struct FakeUdpTracker::Impl {
    Handler handler;
    asio::io_context io{1};
    udp::socket socket{io};
    std::thread thread;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Datagram> received;

    asio::awaitable<void> serve() {
        std::vector<std::byte> buf(65536);
        for (;;) {
            udp::endpoint from;
            auto [ec, n] =
                co_await socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
            if (ec) {
                co_return;
            }
            Datagram d{Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), from_endpoint(from)};
            {
                std::lock_guard lock(mutex);
                received.push_back(d);
            }
            changed.notify_all();
            for (const Bytes& answer : handler(d)) {
                boost::system::error_code ignored;
                socket.send_to(asio::buffer(answer), from, 0, ignored);
            }
        }
    }
};

FakeUdpTracker::FakeUdpTracker(Handler handler, std::string ip) : m_impl(std::make_shared<Impl>()) {
    m_impl->handler = std::move(handler);
    const udp::endpoint ep(asio::ip::make_address(ip), 0);
    m_impl->socket.open(ep.protocol());
    m_impl->socket.bind(ep);
    m_addr = from_endpoint(m_impl->socket.local_endpoint());
    asio::co_spawn(m_impl->io, m_impl->serve(), asio::detached);
    m_impl->thread = std::thread([impl = m_impl.get()] { impl->io.run(); });
}

FakeUdpTracker::~FakeUdpTracker() {
    m_impl->io.stop();
    m_impl->thread.join();
}

std::string FakeUdpTracker::url() const { return "udp://" + m_addr.to_string() + "/announce"; }

std::vector<Datagram> FakeUdpTracker::received() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->received;
}

bool FakeUdpTracker::wait_for(std::size_t n, std::chrono::milliseconds bound) const {
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, bound, [&] { return m_impl->received.size() >= n; });
}

void FakeUdpTracker::send(Bytes bytes, const SocketAddr& to) {
    asio::post(m_impl->io, [impl = m_impl.get(), b = std::move(bytes), ep = to_endpoint(to)] {
        boost::system::error_code ignored;
        impl->socket.send_to(asio::buffer(b), ep, 0, ignored);
    });
}

}  // namespace tracker_test
