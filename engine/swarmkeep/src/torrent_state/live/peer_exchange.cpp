#include "torrent_state/live/peer_exchange.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "swarmkeep/base/log.hpp"

namespace swarmkeep::torrent_state::live {

namespace asio = boost::asio;
namespace pp = swarmkeep_peer_protocol;
namespace ds = swarmkeep_dualstack_sockets;

namespace {

constexpr std::string_view k_target = "swarmkeep::torrent_state::live";

bool is_v6_private(const ds::IpAddr& ip) noexcept {
    return ds::is_loopback(ip) || (ip.bytes()[0] == 0xfe && (ip.bytes()[1] & 0xc0) == 0x80) || ds::is_unique_local(ip);
}

ds::SocketAddr from_wire(const pp::SocketAddr& addr) {
    if (const auto* v4 = std::get_if<pp::Ipv4Addr>(&addr.ip)) {
        return {ds::IpAddr::v4(v4->octets), addr.port};
    }
    return {ds::IpAddr::v6(std::get<pp::Ipv6Addr>(addr.ip).octets), addr.port};
}

bool is_multicast(const ds::IpAddr& ip) noexcept {
    return ip.is_v4() ? (ip.bytes()[0] & 0xf0) == 0xe0 : ip.bytes()[0] == 0xff;
}

bool is_broadcast(const ds::IpAddr& ip) noexcept {
    return ip.is_v4() && ip.v4_octets() == std::array<std::uint8_t, 4>{255, 255, 255, 255};
}

void append_compact(std::string& out, const SocketAddr& addr) {
    if (addr.is_v4()) {
        for (const auto octet : addr.ip().v4_octets()) {
            out.push_back(static_cast<char>(octet));
        }
    } else {
        for (const auto octet : addr.ip().bytes()) {
            out.push_back(static_cast<char>(octet));
        }
    }
    out.push_back(static_cast<char>(addr.port() >> 8));
    out.push_back(static_cast<char>(addr.port() & 0xff));
}

}  // namespace

bool is_private_pex_address(const SocketAddr& addr) noexcept {
    const auto& ip = addr.ip();
    return ip.is_v4() ? ds::is_private_v4(ip) : is_v6_private(ip);
}

bool is_public_pex_recipient(const SocketAddr& addr) noexcept {
    const auto& ip = addr.ip();
    return ip.is_v4() ? !ds::is_private_v4(ip) : !(ds::is_loopback(ip) || ds::is_unique_local(ip));
}

PexTick collect_pex_tick(const SocketAddr& recipient, const std::unordered_set<SocketAddr>& live, const SentSet& sent) {
    PexTick tick;
    const bool public_recipient = is_public_pex_recipient(recipient);
    for (const auto& addr : live) {
        if (tick.connected.size() >= k_pex_max_list) {
            break;
        }
        if (addr == recipient || sent.contains(addr) || (public_recipient && is_private_pex_address(addr))) {
            continue;
        }
        tick.connected.push_back(addr);
    }
    for (const auto& addr : sent) {
        if (tick.dropped.size() >= k_pex_max_list) {
            break;
        }
        if (!live.contains(addr)) {
            tick.dropped.push_back(addr);
        }
    }
    return tick;
}

peer_connection::WriterRequest::UtPex pex_message(const PexTick& tick) {
    // One buffer holds the four lists end to end; the message's views point into it.
    std::string added;
    std::string added6;
    std::string dropped;
    std::string dropped6;
    for (const auto& a : tick.connected) {
        append_compact(a.is_v4() ? added : added6, a);
    }
    for (const auto& a : tick.dropped) {
        append_compact(a.is_v4() ? dropped : dropped6, a);
    }
    auto storage = std::make_shared<std::string>(added + added6 + dropped + dropped6);
    const auto* base = reinterpret_cast<const std::byte*>(storage->data());
    std::size_t offset = 0;
    const auto view = [&](const std::string& part) -> std::optional<pp::ByteView> {
        const pp::ByteView v(base + offset, part.size());
        offset += part.size();
        if (part.empty()) {
            return std::nullopt;
        }
        return v;
    };
    pp::UtPex message;
    message.added = view(added);
    message.added6 = view(added6);
    message.dropped = view(dropped);
    message.dropped6 = view(dropped6);
    return {message, std::move(storage)};
}

asio::awaitable<void> send_pex_to_peer(SocketAddr recipient, LiveAddressVisitor live,
                                       peer_connection::WriterQueueSender tx, PexSenderTiming timing) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(timing.first_delay);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    SentSet sent;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        if (tx.is_closed()) {
            co_return;
        }
        PexTick tick;
        live([&](const std::unordered_set<SocketAddr>& addrs) { tick = collect_pex_tick(recipient, addrs, sent); });
        log::trace(k_target, "connected_len={} dropped_len={}", tick.connected.size(), tick.dropped.size());
        if (!tick.connected.empty() || !tick.dropped.empty()) {
            if (!tx.send(pex_message(tick))) {
                co_return;
            }
            for (const auto& a : tick.dropped) {
                sent.erase(a);
            }
            sent.insert(tick.connected.begin(), tick.connected.end());
        }
        next += timing.interval;
        timer.expires_at(next);
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

std::vector<SocketAddr> pex_candidates(const pp::UtPex& message, const PexIntakeFilter& filter) {
    std::vector<SocketAddr> out;
    std::unordered_set<SocketAddr> seen;
    for (const auto& peer : message.added_peers()) {
        if (out.size() >= k_pex_max_candidates) {
            break;
        }
        const SocketAddr addr = ds::canonical_socket_addr(from_wire(peer.addr));
        const auto& ip = addr.ip();
        if (addr.port() == 0 || ip.is_unspecified() || is_multicast(ip) || is_broadcast(ip) ||
            (filter.ipv4_only && !addr.is_v4())) {
            continue;
        }
        if (std::find(filter.own_addrs.begin(), filter.own_addrs.end(), addr) != filter.own_addrs.end()) {
            continue;
        }
        if (seen.insert(addr).second) {
            out.push_back(addr);
        }
    }
    return out;
}

}  // namespace swarmkeep::torrent_state::live
