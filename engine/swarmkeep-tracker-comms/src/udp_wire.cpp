// UDP tracker requests and responses in big-endian bytes.
#include "swarmkeep/tracker/udp_wire.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/core.h>

#include "detail/text.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/base/quote.hpp"

namespace swarmkeep_tracker_comms::tracker_comms_udp {

using swarmkeep::base::Error;
using swarmkeep_dualstack_sockets::IpAddr;

namespace {

constexpr std::string_view k_target = "swarmkeep_tracker_comms::tracker_comms_udp";

class Writer {
public:
    explicit Writer(std::span<std::byte> out) : m_out(out) {}
    template <class T>
    void be(T value) {
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            m_out[m_pos++] = static_cast<std::byte>(value >> (8 * (sizeof(T) - 1 - i)));
        }
    }
    void bytes(ByteView b) {
        std::memcpy(m_out.data() + m_pos, b.data(), b.size());
        m_pos += b.size();
    }
    [[nodiscard]] std::size_t written() const noexcept { return m_pos; }

private:
    std::span<std::byte> m_out;
    std::size_t m_pos = 0;
};

class Reader {
public:
    explicit Reader(ByteView in) : m_in(in) {}
    [[nodiscard]] std::size_t remaining() const noexcept { return m_in.size() - m_pos; }

    Result<ByteView> take(std::size_t n) {
        if (remaining() < n) {
            return std::unexpected(Error(fmt::format("expected {} bytes", n)));
        }
        ByteView out = m_in.subspan(m_pos, n);
        m_pos += n;
        return out;
    }
    template <class T>
    Result<T> be() {
        auto b = take(sizeof(T));
        if (!b) {
            return std::unexpected(b.error());
        }
        T value = 0;
        for (const std::byte x : *b) {
            value = static_cast<T>((value << 8) | static_cast<T>(x));
        }
        return value;
    }
    template <class T>
    Result<T> be(std::string_view what) {
        auto v = be<T>();
        if (!v) {
            return std::unexpected(std::move(v.error()).context(std::string(what)));
        }
        return v;
    }

private:
    ByteView m_in;
    std::size_t m_pos = 0;
};

std::string error_message(ByteView rest) {
    const auto zeros = std::count(rest.begin(), rest.end(), std::byte{0});
    if (zeros == 1 && rest.back() == std::byte{0} && detail::is_utf8(rest.first(rest.size() - 1))) {
        return std::string(swarmkeep_bencode::as_text(rest.first(rest.size() - 1)));
    }
    if (detail::is_utf8(rest)) {
        return std::string(swarmkeep_bencode::as_text(rest));
    }
    return "<invalid UTF-8>";
}

Result<Response> parse_body(std::uint32_t action, Reader& r, bool ipv6_peers) {
    switch (action) {
    case action_connect: {
        auto id = r.be<std::uint64_t>("can't parse connection id");
        if (!id) {
            return std::unexpected(id.error());
        }
        const Response so_far = ConnectResponse{*id};
        if (r.remaining() > 0) {
            return std::unexpected(Error(
                fmt::format("parsed {} so far, but got {} remaining bytes", debug_string(so_far), r.remaining())));
        }
        return so_far;
    }
    case action_announce: {
        AnnounceResponse a;
        auto interval = r.be<std::uint32_t>("can't parse interval");
        if (!interval) {
            return std::unexpected(interval.error());
        }
        auto leechers = r.be<std::uint32_t>("can't parse leechers");
        if (!leechers) {
            return std::unexpected(leechers.error());
        }
        auto seeders = r.be<std::uint32_t>("can't parse seeders");
        if (!seeders) {
            return std::unexpected(seeders.error());
        }
        a.interval = *interval;
        a.leechers = *leechers;
        a.seeders = *seeders;
        const std::size_t ip_len = ipv6_peers ? 16 : 4;
        a.addrs.reserve(r.remaining() / (ip_len + 2));
        while (r.remaining() > 0) {
            auto ip = r.take(ip_len);
            if (!ip) {
                return std::unexpected(ip.error());
            }
            auto port = r.be<std::uint16_t>();
            if (!port) {
                return std::unexpected(port.error());
            }
            if (ipv6_peers) {
                std::array<std::uint8_t, 16> octets{};
                std::memcpy(octets.data(), ip->data(), 16);
                a.addrs.emplace_back(IpAddr::v6(octets), *port);
            } else {
                a.addrs.emplace_back(
                    IpAddr::v4({static_cast<std::uint8_t>((*ip)[0]), static_cast<std::uint8_t>((*ip)[1]),
                                static_cast<std::uint8_t>((*ip)[2]), static_cast<std::uint8_t>((*ip)[3])}),
                    *port);
            }
        }
        return a;
    }
    case action_error: {
        auto rest = r.take(r.remaining());
        return ErrorResponse{error_message(*rest)};
    }
    default:
        return std::unexpected(Error(fmt::format("unsupported action {}", action)));
    }
}

}  // namespace

Result<std::size_t> serialize(const Request& request, std::uint32_t transaction_id, std::span<std::byte> buffer) {
    if (const auto* a = std::get_if<AnnounceRequest>(&request)) {
        if (buffer.size() < announce_request_size) {
            return std::unexpected(Error("not enough space in buffer"));
        }
        Writer w(buffer);
        w.be(a->connection_id);
        w.be(action_announce);
        w.be(transaction_id);
        w.bytes(a->info_hash.bytes());
        w.bytes(a->peer_id.bytes());
        w.be(a->downloaded);
        w.be(a->left);
        w.be(a->uploaded);
        w.be(a->event);
        w.be(std::uint32_t{0});  // IP address: the datagram's source is used
        w.be(a->key);
        w.be(std::uint32_t{0xFFFFFFFF});  // num_want -1: the tracker's default
        w.be(a->port);
        return w.written();
    }
    if (buffer.size() < connect_request_size) {
        return std::unexpected(Error("not enough space in buffer"));
    }
    Writer w(buffer);
    w.be(protocol_id);
    w.be(action_connect);
    w.be(transaction_id);
    return w.written();
}

Result<std::pair<std::uint32_t, Response>> parse_response(ByteView datagram, bool ipv6_peers) {
    Reader r(datagram);
    auto action = r.be<std::uint32_t>("can't parse action");
    if (!action) {
        return std::unexpected(action.error());
    }
    auto tid = r.be<std::uint32_t>("can't parse transaction id");
    if (!tid) {
        return std::unexpected(tid.error());
    }
    auto body = parse_body(*action, r, ipv6_peers);
    if (!body) {
        // The waiting request learns at once that its answer was unreadable.
        swarmkeep::log::debug(k_target, "error parsing: {}", body.error().chain());
        return std::pair<std::uint32_t, Response>{*tid, UnknownResponse{}};
    }
    return std::pair<std::uint32_t, Response>{*tid, std::move(*body)};
}

std::string debug_string(const Response& response) {
    struct Visitor {
        std::string operator()(const ConnectResponse& c) const { return fmt::format("Connect({})", c.connection_id); }
        std::string operator()(const AnnounceResponse& a) const {
            std::string addrs;
            for (std::size_t i = 0; i < a.addrs.size(); ++i) {
                if (i > 0) {
                    addrs += ", ";
                }
                addrs += a.addrs[i].to_string();
            }
            return fmt::format("Announce(AnnounceResponse {{ interval: {}, leechers: {}, seeders: {}, addrs: [{}] }})",
                               a.interval, a.leechers, a.seeders, addrs);
        }
        std::string operator()(const ErrorResponse& e) const {
            return "Error(" + swarmkeep::base::debug_quoted(e.message) + ")";
        }
        std::string operator()(const UnknownResponse&) const { return "Unknown"; }
    };
    return std::visit(Visitor{}, response);
}

}  // namespace swarmkeep_tracker_comms::tracker_comms_udp
