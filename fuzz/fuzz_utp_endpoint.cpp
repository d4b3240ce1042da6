// A live uTP endpoint fed the fuzz input as datagrams from a few peers, with time
// moving on between them: connections are opened, data is written and read, and
// timers run. Nothing may crash, leak or grow without bound.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "swarmkeep/utp/endpoint.hpp"

namespace {

namespace utp = swarmkeep_utp;
using swarmkeep_dualstack_sockets::IpAddr;
using swarmkeep_dualstack_sockets::SocketAddr;

class CountingSink : public utp::DatagramSink {
public:
    void send_datagram(const SocketAddr& to, std::span<const std::byte> header,
                       std::span<const std::byte> payload) override {
        if (header.size() < utp::header_len || !utp::looks_like_utp(header)) {
            std::abort();  // everything we send must be well-formed
        }
        if (to.is_v6() && header.size() + payload.size() > utp::ipv6_min_mtu_datagram) {
            std::abort();  // and fit an IPv6 path of the minimum MTU
        }
        bytes += header.size() + payload.size();
    }
    std::size_t bytes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    utp::EndpointOptions opts;
    opts.max_half_open = 8;
    opts.accept_backlog = 8;
    opts.connection.recv_buffer = 64 * 1024;
    opts.connection.send_buffer = 64 * 1024;
    utp::Endpoint endpoint(opts, 1);
    CountingSink sink;
    const SocketAddr peers[3] = {
        {IpAddr::v4({127, 0, 0, 2}), 6881}, {IpAddr::v4({127, 0, 0, 3}), 6881}, {*IpAddr::parse("::1"), 51413}};
    utp::TimePoint now = utp::TimePoint{} + std::chrono::hours(1);
    std::vector<utp::ConnectionHandle> mine;
    if (auto h = endpoint.connect(peers[0], now)) {
        mine.push_back(*h);
    }
    const std::vector<std::byte> chunk(3000, std::byte{0x5a});
    std::vector<std::byte> sink_buf(4096);
    std::size_t pos = 0;
    while (size - pos >= 3) {
        const std::uint8_t control = data[pos];
        const std::size_t len = std::min<std::size_t>(
            std::size_t{data[pos + 2]} + ((std::size_t{data[pos + 1]} & 0x07u) << 8), size - pos - 3);
        now += std::chrono::milliseconds((data[pos + 1] >> 3) * 50);
        const std::span<const std::byte> datagram(reinterpret_cast<const std::byte*>(data + pos + 3), len);
        pos += 3 + len;
        endpoint.handle_datagram(datagram, peers[control % 3], now);
        endpoint.on_timer(now);
        while (auto h = endpoint.pop_accepted()) {
            mine.push_back(*h);
        }
        for (const auto h : mine) {
            if (utp::Connection* c = endpoint.find(h)) {
                if (control & 0x10) {
                    c->write(chunk);
                }
                while (c->read(sink_buf) > 0) {
                }
                if (control & 0x20) {
                    c->shutdown_write();
                }
                endpoint.mark_dirty(h);
            }
        }
        if ((control & 0xc0) == 0xc0 && !mine.empty()) {
            endpoint.release(mine.back(), now);
            mine.pop_back();
        }
        endpoint.flush(now, sink);
        (void)endpoint.take_changed();
    }
    // Let every timer run out: all connections end.
    for (const auto h : mine) {
        endpoint.release(h, now);
    }
    endpoint.flush(now, sink);
    for (int i = 0; i < 64 && endpoint.next_deadline(); ++i) {
        now = std::max(now, *endpoint.next_deadline());
        endpoint.on_timer(now);
        endpoint.flush(now, sink);
    }
    if (endpoint.connection_count() != 0) {
        std::abort();
    }
    return 0;
}
