// The announce query string and the reader of announce replies.
#include "swarmkeep/tracker/http_announce.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/core.h>

#include "detail/text.hpp"
#include "swarmkeep/bencode/decode.hpp"
#include "swarmkeep/bencode/errc.hpp"
#include "swarmkeep/bencode/id.hpp"
#include "swarmkeep/bencode/value.hpp"

namespace swarmkeep_tracker_comms {

namespace bc = swarmkeep_bencode;
using swarmkeep::base::Error;

namespace {

Error reply_error(std::string message) { return bc::make_error(bc::Errc::wrong_type, std::move(message)); }

// Integers of the reply are digits only.
Result<std::uint64_t> non_negative(std::string_view key, std::int64_t value) {
    if (value < 0) {
        return std::unexpected(
            reply_error(fmt::format("\"{}\": expected a non-negative integer, found {}", key, value)));
    }
    return static_cast<std::uint64_t>(value);
}

Result<std::uint64_t> required_count(const bc::Dict& d, std::string_view key) {
    auto v = d.get_integer(key);
    if (!v) {
        return std::unexpected(v.error());
    }
    return non_negative(key, *v);
}

Result<std::optional<std::uint64_t>> optional_count(const bc::Dict& d, std::string_view key) {
    auto v = d.find_integer(key);
    if (!v) {
        return std::unexpected(v.error());
    }
    if (!*v) {
        return std::optional<std::uint64_t>();
    }
    auto n = non_negative(key, **v);
    if (!n) {
        return std::unexpected(n.error());
    }
    return std::optional<std::uint64_t>(*n);
}

Result<SocketAddr> dict_peer(std::string_view key, std::size_t index, const bc::Value& v) {
    auto fail_at = [&](const Error& e) {
        return std::unexpected(e.context(fmt::format("\"{}\": peer {}", key, index)));
    };
    auto d = v.to_dict();
    if (!d) {
        return fail_at(d.error());
    }
    auto ip_bytes = (*d)->get_bytes("ip");
    if (!ip_bytes) {
        return fail_at(ip_bytes.error());
    }
    if (!detail::is_utf8(*ip_bytes)) {
        return fail_at(reply_error("\"ip\" is not UTF-8"));
    }
    const std::string_view ip_text = bc::as_text(*ip_bytes);
    auto ip = IpAddr::parse(ip_text);
    if (!ip) {
        return fail_at(reply_error(fmt::format("invalid IP address \"{}\"", ip_text)));
    }
    auto port = (*d)->get_integer("port");
    if (!port) {
        return fail_at(port.error());
    }
    if (*port < 0 || *port > std::numeric_limits<std::uint16_t>::max()) {
        return fail_at(reply_error(fmt::format("port {} is out of range", *port)));
    }
    return SocketAddr(*ip, static_cast<std::uint16_t>(*port));
}

Result<PeerList> peer_list(const bc::Value& v, std::string_view key, std::size_t entry_size) {
    if (auto bytes = v.if_bytes()) {
        return PeerList::compact(*bytes, entry_size);
    }
    if (const bc::List* list = v.if_list()) {
        std::vector<SocketAddr> addrs;
        addrs.reserve(list->size());
        for (std::size_t i = 0; i < list->size(); ++i) {
            auto a = dict_peer(key, i, (*list)[i]);
            if (!a) {
                return std::unexpected(a.error());
            }
            addrs.push_back(*a);
        }
        return PeerList::dict(std::move(addrs));
    }
    return std::unexpected(reply_error(fmt::format(
        "\"{}\": invalid type: {}, expected a list of peers in dict or compact format", key, bc::type_name(v.type()))));
}

}  // namespace

std::string_view event_name(AnnounceEvent event) noexcept {
    switch (event) {
    case AnnounceEvent::Started:
        return "started";
    case AnnounceEvent::Stopped:
        return "stopped";
    case AnnounceEvent::Completed:
        return "completed";
    }
    return "started";
}

std::string percent_encode(ByteView bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (const std::byte b : bytes) {
        const auto c = static_cast<unsigned char>(b);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string AnnounceQuery::as_querystring() const {
    std::string q = "info_hash=" + percent_encode(info_hash);
    q += "&peer_id=" + percent_encode(peer_id);
    if (event) {
        q += "&event=";
        q += event_name(*event);
    }
    q += fmt::format("&port={}&uploaded={}&downloaded={}&left={}", port, uploaded, downloaded, left);
    q += compact ? "&compact=1" : "&compact=0";
    q += no_peer_id ? "&no_peer_id=1" : "&no_peer_id=0";
    if (ip) {
        q += "&ip=" + ip->to_string();
    }
    if (numwant) {
        q += fmt::format("&numwant={}", *numwant);
    }
    if (key) {
        q += fmt::format("&key={}", *key);
    }
    if (trackerid) {
        q += "&trackerid=" + *trackerid;
    }
    return q;
}

std::string announce_url(std::string_view tracker_url, std::string_view query) {
    const std::size_t hash = tracker_url.find('#');
    const std::string_view head = tracker_url.substr(0, hash);
    const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : tracker_url.substr(hash);
    std::string out;
    out.reserve(tracker_url.size() + query.size() + 2);
    const std::size_t mark = head.find('?');
    out.append(head.substr(0, mark));
    out += '?';
    out.append(query);
    if (mark != std::string_view::npos) {
        out += '&';
        out.append(head.substr(mark + 1));
    }
    out.append(fragment);
    return out;
}

PeerList PeerList::compact(ByteView bytes, std::size_t entry_size) noexcept {
    PeerList p;
    p.m_compact = bytes;
    p.m_entry_size = entry_size;
    return p;
}

PeerList PeerList::dict(std::vector<SocketAddr> addrs) {
    PeerList p;
    p.m_dict = std::move(addrs);
    p.m_is_dict = true;
    return p;
}

std::size_t PeerList::size() const noexcept { return m_is_dict ? m_dict.size() : m_compact.size() / m_entry_size; }

SocketAddr PeerList::at(std::size_t i) const noexcept {
    if (m_is_dict) {
        return m_dict[i];
    }
    const std::byte* e = m_compact.data() + i * m_entry_size;
    const std::size_t ip_len = m_entry_size - 2;
    const auto port =
        static_cast<std::uint16_t>(static_cast<unsigned>(e[ip_len]) << 8 | static_cast<unsigned>(e[ip_len + 1]));
    if (ip_len == 4) {
        return SocketAddr(IpAddr::v4({static_cast<std::uint8_t>(e[0]), static_cast<std::uint8_t>(e[1]),
                                      static_cast<std::uint8_t>(e[2]), static_cast<std::uint8_t>(e[3])}),
                          port);
    }
    std::array<std::uint8_t, 16> octets{};
    std::memcpy(octets.data(), e, 16);
    return SocketAddr(IpAddr::v6(octets), port);
}

Result<TrackerResponse> parse_tracker_response(ByteView body) {
    auto prefix = bc::decode_prefix(body);
    if (!prefix) {
        return std::unexpected(prefix.error());
    }
    auto top = prefix->value.to_dict();
    if (!top) {
        return std::unexpected(top.error());
    }
    const bc::Dict& d = **top;
    TrackerResponse r;
    if (auto w = d.find_bytes("warning message"); !w) {
        return std::unexpected(w.error());
    } else {
        r.warning_message = *w;
    }
    if (auto c = optional_count(d, "complete"); !c) {
        return std::unexpected(c.error());
    } else {
        r.complete = c->value_or(0);
    }
    if (auto i = required_count(d, "interval"); !i) {
        return std::unexpected(i.error());
    } else {
        r.interval = *i;
    }
    if (auto m = optional_count(d, "min interval"); !m) {
        return std::unexpected(m.error());
    } else {
        r.min_interval = *m;
    }
    if (auto t = d.find_bytes("tracker_id"); !t) {
        return std::unexpected(t.error());
    } else {
        r.tracker_id = *t;
    }
    if (auto c = optional_count(d, "incomplete"); !c) {
        return std::unexpected(c.error());
    } else {
        r.incomplete = c->value_or(0);
    }
    auto peers = d.get("peers");
    if (!peers) {
        return std::unexpected(peers.error());
    }
    auto list = peer_list(**peers, "peers", 6);
    if (!list) {
        return std::unexpected(list.error());
    }
    r.peers = std::move(*list);
    if (const bc::Value* peers6 = d.find("peers6")) {
        auto list6 = peer_list(*peers6, "peers6", 18);
        if (!list6) {
            return std::unexpected(list6.error());
        }
        r.peers6 = std::move(*list6);
    }
    return r;
}

std::optional<ByteView> parse_tracker_error(ByteView body) {
    auto prefix = bc::decode_prefix(body);
    if (!prefix) {
        return std::nullopt;
    }
    const bc::Dict* d = prefix->value.if_dict();
    if (d == nullptr) {
        return std::nullopt;
    }
    const bc::Value* reason = d->find("failure reason");
    if (reason == nullptr) {
        return std::nullopt;
    }
    return reason->if_bytes();
}

std::string display_bytes(ByteView bytes) {
    const bool all_zero =
        !bytes.empty() && std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
    if (all_zero) {
        return fmt::format("<{} bytes, all zeroes>", bytes.size());
    }
    if (detail::is_utf8(bytes)) {
        return std::string(bc::as_text(bytes));
    }
    if (bytes.size() <= 20) {
        return fmt::format("<{} bytes, 0x{}>", bytes.size(), bc::to_hex(bytes));
    }
    return fmt::format("<{} bytes>", bytes.size());
}

std::chrono::nanoseconds choose_interval(const TrackerResponse& response) noexcept {
    std::uint64_t secs = response.interval;
    if (response.min_interval && *response.min_interval > secs) {
        secs = *response.min_interval;
    }
    secs = std::max<std::uint64_t>(secs, static_cast<std::uint64_t>(min_http_announce_interval.count()));
    constexpr std::uint64_t max_secs =
        static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000);
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, max_secs)));
}

}  // namespace swarmkeep_tracker_comms
