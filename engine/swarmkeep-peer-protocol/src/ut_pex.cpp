// ut_pex bodies: compact address lists kept as views, cut into peers on demand.
#include "swarmkeep/peer_protocol/ut_pex.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "detail/big_endian.hpp"
#include "swarmkeep/bencode/decode.hpp"
#include "swarmkeep/bencode/errc.hpp"
#include "swarmkeep/bencode/value.hpp"
#include "swarmkeep/bencode/writer.hpp"

namespace swarmkeep_peer_protocol {

namespace {

// Converts peer exchange messages between a bencoded dict and `UtPex`, whose fields are optional
// views of packed address bytes. Reading goes from `deserialize` through `from_value` to
// `read_list`, which checks list lengths but cuts nothing up. `added_peers` and `dropped_peers`
// build the peer vectors afresh on each call through `append_peers`. Because the fields are views,
// the decoded buffer has to outlive the `UtPex`.
constexpr std::size_t v4_entry = 6;
constexpr std::size_t v6_entry = 18;

// Has three outcomes: an error, an empty optional when the key is absent, or the bytes. A present
// but empty list passes, since 0 divides evenly, and stays distinct from an absent one.
swarmkeep::base::Result<std::optional<ByteView>> read_list(const swarmkeep_bencode::Dict& dict, std::string_view key,
                                                           std::size_t entry, std::string_view expectation) {
    auto bytes = dict.find_bytes(key);
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    // An `entry` of 0 means any length is accepted, and testing it first also keeps the modulo
    // from dividing by zero. With `entry` 6, 12 bytes pass and 7 are refused.
    if (*bytes && entry != 0 && (*bytes)->size() % entry != 0) {
        return std::unexpected(swarmkeep_bencode::make_error(
            swarmkeep_bencode::Errc::invalid_length,
            fmt::format("invalid length {}, expected {}", (*bytes)->size(), expectation)));
    }
    return *bytes;
}

void append_peers(std::vector<UtPexPeer>& out, std::optional<ByteView> list, std::optional<ByteView> flags, bool v6) {
    if (!list) {
        return;
    }
    const std::size_t entry = v6 ? v6_entry : v4_entry;
    const std::size_t count = list->size() / entry;
    for (std::size_t i = 0; i < count; ++i) {
        // Entries are packed without separators: in an IPv4 list, peer 1 starts at byte 6 and its
        // port at byte 10.
        const std::byte* p = list->data() + i * entry;
        UtPexPeer peer;
        if (v6) {
            Ipv6Addr a;
            std::transform(p, p + 16, a.octets.begin(), [](std::byte b) { return std::to_integer<std::uint8_t>(b); });
            peer.addr.ip = a;
            peer.addr.port = detail::get_u16(p + 16);
        } else {
            Ipv4Addr a;
            std::transform(p, p + 4, a.octets.begin(), [](std::byte b) { return std::to_integer<std::uint8_t>(b); });
            peer.addr.ip = a;
            peer.addr.port = detail::get_u16(p + 4);
        }
        // Flags pair with peers by index. A flags string shorter than the list leaves the
        // remaining peers with their initial flags, and surplus flag bytes are ignored.
        if (flags && i < flags->size()) {
            peer.flags = std::to_integer<std::uint8_t>((*flags)[i]);
        }
        out.push_back(peer);
    }
}

}  // namespace

std::string UtPexPeer::to_string() const {
    if (flags == 0) {
        return addr.to_string();
    }
    return fmt::format("{};flags={}", addr.to_string(), flags);
}

std::vector<UtPexPeer> UtPex::added_peers() const {
    std::vector<UtPexPeer> out;
    append_peers(out, added, added_f, false);
    append_peers(out, added6, added6_f, true);
    return out;
}

std::vector<UtPexPeer> UtPex::dropped_peers() const {
    std::vector<UtPexPeer> out;
    append_peers(out, dropped, std::nullopt, false);
    append_peers(out, dropped6, std::nullopt, true);
    return out;
}

void UtPex::write(swarmkeep_bencode::Writer& w) const {
    w.begin_dict();
    const auto field = [&w](std::string_view key, const std::optional<ByteView>& value) {
        if (value) {
            w.key(key).bytes(*value);
        }
    };
    // Bencode wants dict keys in byte order, so these calls must stay sorted: '.' (0x2e) comes
    // before '6' (0x36), which puts "added.f" ahead of "added6". Absent fields are left out, while
    // present empty ones are written.
    field("added", added);
    field("added.f", added_f);
    field("added6", added6);
    field("added6.f", added6_f);
    field("dropped", dropped);
    field("dropped6", dropped6);
    w.end();
}

swarmkeep::base::Result<std::size_t> UtPex::serialize(std::span<std::byte> out) const {
    swarmkeep_bencode::Writer w(out);
    write(w);
    // `write` returns nothing, so a failure such as a full buffer can only be reported here.
    return w.finish();
}

swarmkeep::base::Result<UtPex> UtPex::from_value(const swarmkeep_bencode::Value& value) {
    auto dict = value.to_dict();
    if (!dict) {
        return std::unexpected(std::move(dict.error()));
    }
    const swarmkeep_bencode::Dict& d = **dict;
    UtPex pex;
    struct Field {
        std::string_view key;
        std::optional<ByteView> UtPex::*member;
        std::size_t entry;  // 0: any length
        std::string_view expectation;
    };
    // Each row ties a key to its member, so one loop fills all six. The flag strings use 0 because
    // their length isn't checked against the address lists.
    static constexpr Field fields[] = {
        {"added", &UtPex::added, v4_entry, "6 bytes for SocketAddrV4"},
        {"added.f", &UtPex::added_f, 0, ""},
        {"added6", &UtPex::added6, v6_entry, "18 bytes for SocketAddrV6"},
        {"added6.f", &UtPex::added6_f, 0, ""},
        {"dropped", &UtPex::dropped, v4_entry, "6 bytes for SocketAddrV4"},
        {"dropped6", &UtPex::dropped6, v6_entry, "18 bytes for SocketAddrV6"},
    };
    for (const Field& f : fields) {
        auto list = read_list(d, f.key, f.entry, f.expectation);
        // The first bad list rejects the whole message; no partly filled `UtPex` is returned.
        if (!list) {
            return std::unexpected(std::move(list.error()));
        }
        pex.*f.member = *list;
    }
    return pex;
}

swarmkeep::base::Result<UtPex> UtPex::deserialize(ByteView body) {
    auto value = swarmkeep_bencode::decode(body);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    return from_value(*value);
}

// Goes through the peer vectors, so an absent list and an empty one both print as "[]".
std::string UtPex::to_string() const {
    const auto join = [](const std::vector<UtPexPeer>& peers) {
        std::string out = "[";
        for (std::size_t i = 0; i < peers.size(); ++i) {
            if (i != 0) {
                out += ", ";
            }
            out += peers[i].to_string();
        }
        return out + "]";
    };
    return fmt::format("UtPex {{ added: {}, dropped: {} }}", join(added_peers()), join(dropped_peers()));
}

}  // namespace swarmkeep_peer_protocol
