#include "support/utp_fixture.hpp"

#include <random>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace utp_test {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::vector<std::byte> random_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::byte> out(n);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t v = rng();
        for (int k = 0; k < 8; ++k) {
            out[i + static_cast<std::size_t>(k)] = static_cast<std::byte>(v >> (8 * k));
        }
    }
    for (; i < n; ++i) {
        out[i] = static_cast<std::byte>(rng());
    }
    return out;
}

std::shared_ptr<swarmkeep_utp::UtpSocket> make_socket(swarmkeep::runtime::Runtime& rt,
                                                      const swarmkeep_utp::SocketAddr& addr,
                                                      swarmkeep_utp::UtpSocketOptions options, bool dualstack) {
    swarmkeep_dualstack_sockets::BindOpts opts;
    opts.request_dualstack = dualstack;
    auto udp = swarmkeep_dualstack_sockets::UdpSocket::bind(rt.executor(), addr, opts);
    if (!udp) {
        ADD_FAILURE() << "bind: " << udp.error().message();
        return nullptr;
    }
    auto shared = std::make_shared<swarmkeep_dualstack_sockets::UdpSocket>(std::move(*udp));
    auto s = swarmkeep_utp::UtpSocket::create(std::move(shared), std::move(options));
    if (!s) {
        ADD_FAILURE() << "uTP socket: " << s.error().chain();
        return nullptr;
    }
    return *s;
}

namespace {

asio::awaitable<void> write_all(swarmkeep_utp::UtpWriteHalf& w, const std::vector<std::byte>& data) {
    co_await asio::async_write(w, asio::buffer(data), asio::use_awaitable);
    w.shutdown_send();
}

asio::awaitable<std::vector<std::byte>> read_all(swarmkeep_utp::UtpReadHalf& r) {
    std::vector<std::byte> got;
    std::vector<std::byte> buf(64 * 1024);
    for (;;) {
        auto [ec, n] = co_await r.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        if (ec == asio::error::eof) {
            co_return got;
        }
        if (ec) {
            throw boost::system::system_error(ec);
        }
    }
}

}  // namespace

asio::awaitable<std::vector<std::byte>> exchange(swarmkeep_utp::UtpStream stream, std::vector<std::byte> data) {
    auto [r, w] = std::move(stream).split();
    auto results = co_await (write_all(w, data) && read_all(r));
    co_return results;
}

}  // namespace utp_test
