// Extension protocol payloads: the id byte chosen from the peer's handshake when
// writing, from the engine's own ids when reading, and the bencoded bodies.
#include "swarmkeep/peer_protocol/extended.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "detail/bencode_fields.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/base/quote.hpp"
#include "swarmkeep/bencode/decode.hpp"
#include "swarmkeep/bencode/errc.hpp"
#include "swarmkeep/bencode/writer.hpp"

namespace swarmkeep_peer_protocol {

namespace {

constexpr std::string_view log_target = "swarmkeep_peer_protocol::extended";

using swarmkeep::base::Error;
using swarmkeep::base::Result;
using swarmkeep_bencode::Errc;
using swarmkeep_bencode::make_error;

template <std::size_t N>
ByteView bytes_of(const std::array<std::uint8_t, N>& octets) noexcept {
    return std::as_bytes(std::span(octets));
}

template <class Addr>
Addr addr_from(ByteView bytes) noexcept {
    Addr a;
    std::transform(bytes.begin(), bytes.end(), a.octets.begin(),
                   [](std::byte b) { return std::to_integer<std::uint8_t>(b); });
    return a;
}

Error invalid_length(std::size_t len, std::string_view expectation) {
    return make_error(Errc::invalid_length, fmt::format("invalid length {}, expected {}", len, expectation));
}

std::string opt_id(std::optional<std::uint8_t> id) { return id ? fmt::format("Some({})", *id) : std::string("None"); }

// Looks up an optional integer key and fits it into T.
template <class T>
Result<std::optional<T>> int_field(const swarmkeep_bencode::Dict& d, std::string_view key) {
    auto v = d.find_integer(key);
    if (!v) {
        return std::unexpected(std::move(v.error()));
    }
    return detail::narrow<T>(key, *v);
}

}  // namespace

// --- ExtendedMessageIds ---

void ExtendedMessageIds::write(swarmkeep_bencode::Writer& w) const {
    const auto id = [&w](std::string_view key, std::optional<std::uint8_t> value) {
        w.key(key);
        if (value) {
            w.integer(*value);
        } else {
            w.fail(make_error(Errc::writer_misuse, fmt::format("cannot write an absent value for \"{}\"", key)));
        }
    };
    w.begin_dict();
    id("ut_metadata", ut_metadata);
    id("ut_pex", ut_pex);
    w.end();
}

Result<std::size_t> ExtendedMessageIds::serialize(std::span<std::byte> out) const {
    swarmkeep_bencode::Writer w(out);
    write(w);
    return w.finish();
}

Result<ExtendedMessageIds> ExtendedMessageIds::from_value(const swarmkeep_bencode::Value& value) {
    auto dict = value.to_dict();
    if (!dict) {
        return std::unexpected(std::move(dict.error()));
    }
    auto ut_metadata = int_field<std::uint8_t>(**dict, "ut_metadata");
    if (!ut_metadata) {
        return std::unexpected(std::move(ut_metadata.error()));
    }
    auto ut_pex = int_field<std::uint8_t>(**dict, "ut_pex");
    if (!ut_pex) {
        return std::unexpected(std::move(ut_pex.error()));
    }
    return ExtendedMessageIds{*ut_metadata, *ut_pex};
}

Result<ExtendedMessageIds> ExtendedMessageIds::deserialize(ByteView body) {
    auto value = swarmkeep_bencode::decode(body);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    return from_value(*value);
}

// --- ExtendedHandshake ---

void ExtendedHandshake::write(swarmkeep_bencode::Writer& w) const {
    w.begin_dict();
    if (complete_ago) {
        w.key("complete_ago").integer(*complete_ago);
    }
    if (ipv4) {
        w.key("ipv4").bytes(bytes_of(ipv4->octets));
    }
    if (ipv6) {
        w.key("ipv6").bytes(bytes_of(ipv6->octets));
    }
    w.key("m");
    m.write(w);
    if (metadata_size) {
        w.key("metadata_size").integer(*metadata_size);
    }
    if (p) {
        w.key("p").integer(*p);
    }
    if (reqq) {
        w.key("reqq").integer(*reqq);
    }
    if (upload_only) {
        w.key("upload_only").integer(*upload_only);
    }
    if (v) {
        w.key("v").bytes(*v);
    }
    if (yourip) {
        w.key("yourip");
        std::visit([&w](const auto& a) { w.bytes(bytes_of(a.octets)); }, *yourip);
    }
    w.end();
}

Result<std::size_t> ExtendedHandshake::serialize(std::span<std::byte> out) const {
    swarmkeep_bencode::Writer w(out);
    write(w);
    return w.finish();
}

Result<ExtendedHandshake> ExtendedHandshake::from_value(const swarmkeep_bencode::Value& value) {
    auto dict = value.to_dict();
    if (!dict) {
        return std::unexpected(std::move(dict.error()));
    }
    const swarmkeep_bencode::Dict& d = **dict;
    ExtendedHandshake h;

    if (const swarmkeep_bencode::Value* m = d.find("m")) {
        auto ids = ExtendedMessageIds::from_value(*m);
        if (!ids) {
            return std::unexpected(Error("\"m\"", std::move(ids.error())));
        }
        h.m = *ids;
    }

    auto p = int_field<std::uint32_t>(d, "p");
    auto reqq = int_field<std::uint32_t>(d, "reqq");
    auto metadata_size = int_field<std::uint32_t>(d, "metadata_size");
    auto complete_ago = int_field<std::int32_t>(d, "complete_ago");
    auto upload_only = int_field<std::uint32_t>(d, "upload_only");
    for (auto* r : {&p, &reqq, &metadata_size, &upload_only}) {
        if (!*r) {
            return std::unexpected(std::move(r->error()));
        }
    }
    if (!complete_ago) {
        return std::unexpected(std::move(complete_ago.error()));
    }
    h.p = *p;
    h.reqq = *reqq;
    h.metadata_size = *metadata_size;
    h.complete_ago = *complete_ago;
    h.upload_only = *upload_only;

    auto v = d.find_bytes("v");
    if (!v) {
        return std::unexpected(std::move(v.error()));
    }
    h.v = *v;

    auto yourip = d.find_bytes("yourip");
    if (!yourip) {
        return std::unexpected(std::move(yourip.error()));
    }
    if (*yourip) {
        if ((*yourip)->size() == 4) {
            h.yourip = addr_from<Ipv4Addr>(**yourip);
        } else if ((*yourip)->size() == 16) {
            h.yourip = addr_from<Ipv6Addr>(**yourip);
        } else {
            return std::unexpected(invalid_length((*yourip)->size(), "16 bytes for IPv6 or 4 bytes for IPv4"));
        }
    }
    auto ipv6 = d.find_bytes("ipv6");
    if (!ipv6) {
        return std::unexpected(std::move(ipv6.error()));
    }
    if (*ipv6) {
        if ((*ipv6)->size() != 16) {
            return std::unexpected(invalid_length((*ipv6)->size(), "16 bytes for IPv6"));
        }
        h.ipv6 = addr_from<Ipv6Addr>(**ipv6);
    }
    auto ipv4 = d.find_bytes("ipv4");
    if (!ipv4) {
        return std::unexpected(std::move(ipv4.error()));
    }
    if (*ipv4) {
        if ((*ipv4)->size() != 4) {
            return std::unexpected(invalid_length((*ipv4)->size(), "4 bytes for IPv4"));
        }
        h.ipv4 = addr_from<Ipv4Addr>(**ipv4);
    }
    return h;
}

Result<ExtendedHandshake> ExtendedHandshake::deserialize(ByteView body) {
    auto value = swarmkeep_bencode::decode(body);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    return from_value(*value);
}

std::string ExtendedHandshake::to_string() const {
    std::string out = fmt::format("ExtendedHandshake {{ m: {{ ut_metadata: {}, ut_pex: {} }}", opt_id(m.ut_metadata),
                                  opt_id(m.ut_pex));
    const auto num = [&out](std::string_view key, const auto& value) {
        if (value) {
            out += fmt::format(", {}: {}", key, *value);
        }
    };
    num("p", p);
    if (v) {
        // Client names are outside text: shown with anything unprintable escaped.
        out += fmt::format(", v: \"{}\"", swarmkeep::base::escaped_bytes(*v));
    }
    if (yourip) {
        out += fmt::format(", yourip: {}", swarmkeep_peer_protocol::to_string(*yourip));
    }
    if (ipv6) {
        out += fmt::format(", ipv6: {}", ipv6->to_string());
    }
    if (ipv4) {
        out += fmt::format(", ipv4: {}", ipv4->to_string());
    }
    num("reqq", reqq);
    num("metadata_size", metadata_size);
    num("complete_ago", complete_ago);
    num("upload_only", upload_only);
    return out + " }";
}

// --- ExtendedMessage ---

SerializeResult ExtendedMessage::serialize(std::span<std::byte> out, PeerExtendedIds peer_extended_ids) const {
    // A peer's id of 0 means it switched the extension off (BEP 10); sending
    // under id 0 would make the message read as an extended handshake.
    std::uint8_t id = 0;
    if (is<ExtendedHandshake>()) {
        id = extended_ids::handshake;
    } else if (is<UtMetadata>()) {
        const auto ids = peer_extended_ids();
        if (!ids || !ids->ut_metadata || *ids->ut_metadata == 0) {
            return std::unexpected(SerializeError::NeedUtMetadata{});
        }
        id = *ids->ut_metadata;
    } else if (is<UtPex>()) {
        const auto ids = peer_extended_ids();
        if (!ids || !ids->ut_pex || *ids->ut_pex == 0) {
            return std::unexpected(SerializeError::NeedPex{});
        }
        id = *ids->ut_pex;
    } else {
        id = std::get<Dyn>(m_value).id;
    }
    if (out.empty()) {
        return std::unexpected(SerializeError::NoSpaceInBuffer{});
    }
    out[0] = std::byte{id};
    const std::span<std::byte> body = out.subspan(1);

    if (const auto* um = get_if<UtMetadata>()) {
        auto n = um->serialize(body);
        if (!n) {
            return std::unexpected(std::move(n.error()));
        }
        return 1 + *n;
    }
    Result<std::size_t> n = 0;
    if (const auto* h = get_if<ExtendedHandshake>()) {
        n = h->serialize(body);
    } else if (const auto* pex = get_if<UtPex>()) {
        n = pex->serialize(body);
    } else {
        swarmkeep_bencode::Writer w(body);
        w.value(std::get<Dyn>(m_value).value);
        n = w.finish();
    }
    if (!n) {
        return std::unexpected(SerializeError::Bencode{std::move(n.error())});
    }
    return 1 + *n;
}

DeserializeResult<ExtendedMessage> ExtendedMessage::deserialize(SplitBytes payload) {
    using E = MessageDeserializeError;
    auto id = payload.read_u8();
    if (!id) {
        return std::unexpected(E::NotEnoughData{1, MsgId{msg_ids::extended}});
    }
    if (*id == extended_ids::ut_metadata) {
        auto um = UtMetadata::deserialize(payload);
        if (!um) {
            return std::unexpected(std::move(um.error()));
        }
        return ExtendedMessage(std::move(*um));
    }
    if (!payload.first().empty() && !payload.second().empty()) {
        return std::unexpected(E::NeedContiguous{});
    }
    const ByteView body = payload.first().empty() ? payload.second() : payload.first();

    Result<ExtendedMessage> decoded = [&]() -> Result<ExtendedMessage> {
        if (*id == extended_ids::handshake) {
            auto h = ExtendedHandshake::deserialize(body);
            if (!h) {
                return std::unexpected(std::move(h.error()));
            }
            return ExtendedMessage(std::move(*h));
        }
        if (*id == extended_ids::ut_pex) {
            auto pex = UtPex::deserialize(body);
            if (!pex) {
                return std::unexpected(std::move(pex.error()));
            }
            return ExtendedMessage(std::move(*pex));
        }
        auto value = swarmkeep_bencode::decode(body);
        if (!value) {
            return std::unexpected(std::move(value.error()));
        }
        return ExtendedMessage(Dyn{*id, std::move(*value)});
    }();
    if (!decoded) {
        swarmkeep::log::trace(log_target, "error deserializing extended: {}", decoded.error().chain());
        return std::unexpected(E::Bencode{std::move(decoded.error())});
    }
    return std::move(*decoded);
}

std::string ExtendedMessage::to_string() const {
    if (const auto* h = get_if<ExtendedHandshake>()) {
        return fmt::format("Handshake({})", h->to_string());
    }
    if (const auto* um = get_if<UtMetadata>()) {
        return fmt::format("UtMetadata({})", um->to_string());
    }
    if (const auto* pex = get_if<UtPex>()) {
        return fmt::format("UtPex({})", pex->to_string());
    }
    const Dyn& d = std::get<Dyn>(m_value);
    return fmt::format("Dyn {{ id: {}, len: {} }}", d.id, d.value.raw().size());
}

}  // namespace swarmkeep_peer_protocol
