// Loopback throughput of one uTP stream against one TCP stream, both between two
// endpoints of ours in this process, with the ratio printed at the end. uTP runs
// in user space over UDP (one datagram per 1200-byte packet, acks and LEDBAT), so
// it is expected to stay well below the kernel's TCP on loopback.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/utp/socket.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
namespace utp = swarmkeep_utp;
using swarmkeep_dualstack_sockets::IpAddr;
using swarmkeep_dualstack_sockets::SocketAddr;

namespace {

constexpr std::size_t transfer_bytes = 64u << 20;
constexpr std::size_t chunk = 256u << 10;
double g_utp_rate = 0;
double g_tcp_rate = 0;

template <class Writer, class Reader>
asio::awaitable<void> pump(Writer& w, Reader& r) {
    std::vector<std::byte> out(chunk, std::byte{0x42});
    std::vector<std::byte> in(chunk);
    auto send = [&]() -> asio::awaitable<void> {
        for (std::size_t sent = 0; sent < transfer_bytes; sent += chunk) {
            co_await asio::async_write(w, asio::buffer(out), asio::use_awaitable);
        }
    };
    auto receive = [&]() -> asio::awaitable<void> {
        for (std::size_t got = 0; got < transfer_bytes; got += chunk) {
            co_await asio::async_read(r, asio::buffer(in), asio::use_awaitable);
        }
    };
    co_await (send() && receive());
}

std::shared_ptr<utp::UtpSocket> utp_socket(swarmkeep::runtime::Runtime& rt) {
    auto udp =
        swarmkeep_dualstack_sockets::UdpSocket::bind(rt.executor(), SocketAddr{IpAddr::v4({127, 0, 0, 1}), 0}, {});
    auto s = utp::UtpSocket::create(std::make_shared<swarmkeep_dualstack_sockets::UdpSocket>(std::move(*udp)), {});
    return *s;
}

void BM_UtpLoopbackStream(benchmark::State& state) {
    swarmkeep::runtime::Runtime rt(2);
    auto a = utp_socket(rt);
    auto b = utp_socket(rt);
    auto setup = [&]() -> asio::awaitable<std::pair<utp::UtpStream, utp::UtpStream>> {
        auto c = co_await a->connect(b->local_addr());
        std::array<std::byte, 1> hello{};
        co_await asio::async_write(*c, asio::buffer(hello), asio::use_awaitable);
        auto s = co_await b->accept();
        co_await asio::async_read(*s, asio::buffer(hello), asio::use_awaitable);
        co_return std::pair{std::move(*c), std::move(*s)};
    };
    auto [client, server] = swarmkeep::runtime::block_on(rt, setup());
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        swarmkeep::runtime::block_on(rt, pump(client, server));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * transfer_bytes));
    g_utp_rate = static_cast<double>(state.iterations() * transfer_bytes) / seconds;
}

void BM_TcpLoopbackStream(benchmark::State& state) {
    swarmkeep::runtime::Runtime rt(2);
    asio::ip::tcp::acceptor acceptor(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    using Sockets = std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket>;
    auto setup = [&]() -> asio::awaitable<std::shared_ptr<Sockets>> {
        asio::ip::tcp::socket c(rt.executor());
        co_await c.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        auto s = co_await acceptor.async_accept(asio::use_awaitable);
        co_return std::make_shared<Sockets>(std::move(c), std::move(s));
    };
    const auto sockets = swarmkeep::runtime::block_on(rt, setup());
    auto& [client, server] = *sockets;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        swarmkeep::runtime::block_on(rt, pump(client, server));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * transfer_bytes));
    g_tcp_rate = static_cast<double>(state.iterations() * transfer_bytes) / seconds;
}

BENCHMARK(BM_UtpLoopbackStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_TcpLoopbackStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_utp_rate > 0 && g_tcp_rate > 0) {
        std::printf("cores: %u\nuTP %.1f MiB/s, TCP %.1f MiB/s, uTP/TCP = %.3f\n", std::thread::hardware_concurrency(),
                    g_utp_rate / (1 << 20), g_tcp_rate / (1 << 20), g_utp_rate / g_tcp_rate);
    }
    return 0;
}
