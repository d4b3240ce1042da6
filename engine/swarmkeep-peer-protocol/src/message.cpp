// Framing of peer wire messages. The reader checks that the whole frame is there
// before it looks at the id, so an incomplete frame always asks for more bytes;
// fixed fields are copied out, variable payloads stay views into the input.
#include "swarmkeep/peer_protocol/message.hpp"

#include <cstring>

#include <fmt/core.h>

#include "detail/big_endian.hpp"
#include "detail/hex.hpp"
#include "swarmkeep/base/overloaded.hpp"

namespace swarmkeep_peer_protocol {

namespace {

using E = MessageDeserializeError;

constexpr std::size_t head_len = 5;  // length prefix and id byte
constexpr std::uint32_t hash_len = 32;

std::unexpected<MessageDeserializeError> bad_len(std::uint8_t id, std::uint32_t received, std::uint32_t expected) {
    return std::unexpected<MessageDeserializeError>(E::IncorrectMsgLen{received, expected, MsgId{id}});
}

// Writes the length prefix and id of a frame with a payload of payload_len bytes,
// once the buffer is known to hold the whole frame.
void put_head(std::span<std::byte> out, std::uint8_t id, std::size_t payload_len) noexcept {
    detail::put_u32(out.data(), static_cast<std::uint32_t>(payload_len + 1));
    out[4] = std::byte{id};
}

// Room for a frame with this payload, and a length that the 32-bit prefix can say.
bool fits(std::span<std::byte> out, std::size_t payload_len) noexcept {
    return payload_len < std::numeric_limits<std::uint32_t>::max() && out.size() >= head_len &&
           out.size() - head_len >= payload_len;
}

SerializeResult write_empty(std::span<std::byte> out, std::uint8_t id) {
    if (!fits(out, 0)) {
        return std::unexpected(SerializeError::NoSpaceInBuffer{});
    }
    put_head(out, id, 0);
    return head_len;
}

SerializeResult write_index(std::span<std::byte> out, std::uint8_t id, std::uint32_t index) {
    if (!fits(out, 4)) {
        return std::unexpected(SerializeError::NoSpaceInBuffer{});
    }
    put_head(out, id, 4);
    detail::put_u32(out.data() + head_len, index);
    return head_len + 4;
}

SerializeResult write_request(std::span<std::byte> out, std::uint8_t id, const Request& r) {
    if (!fits(out, Request::wire_len)) {
        return std::unexpected(SerializeError::NoSpaceInBuffer{});
    }
    put_head(out, id, Request::wire_len);
    r.serialize(out.subspan(head_len).first<Request::wire_len>());
    return head_len + Request::wire_len;
}

SerializeResult write_hash_request(std::span<std::byte> out, std::uint8_t id, const HashRequest& r, ByteView hashes) {
    const std::size_t payload = HashRequest::wire_len + hashes.size();
    if (!fits(out, payload)) {
        return std::unexpected(SerializeError::NoSpaceInBuffer{});
    }
    put_head(out, id, payload);
    r.serialize(out.subspan(head_len).first<HashRequest::wire_len>());
    if (!hashes.empty()) {
        std::memcpy(out.data() + head_len + HashRequest::wire_len, hashes.data(), hashes.size());
    }
    return head_len + payload;
}

std::string request_text(std::string_view name, const Request& r) {
    return fmt::format("{} {{ index: {}, begin: {}, length: {} }}", name, r.index, r.begin, r.length);
}

std::string hash_request_text(const HashRequest& r) {
    return fmt::format("{{ pieces_root: {}, base_layer: {}, index: {}, length: {}, proof_layers: {} }}",
                       detail::hex(r.pieces_root), r.base_layer, r.index, r.length, r.proof_layers);
}

}  // namespace

// --- records ---

std::size_t Request::serialize(std::span<std::byte, wire_len> out) const noexcept {
    detail::put_u32(out.data(), index);
    detail::put_u32(out.data() + 4, begin);
    detail::put_u32(out.data() + 8, length);
    return wire_len;
}

std::expected<Request, std::size_t> Request::deserialize(SplitBytes& input) noexcept {
    auto bytes = input.read_array<wire_len>();
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    const std::byte* p = bytes->data();
    return Request{detail::get_u32(p), detail::get_u32(p + 4), detail::get_u32(p + 8)};
}

std::size_t HashRequest::serialize(std::span<std::byte, wire_len> out) const noexcept {
    std::memcpy(out.data(), pieces_root.data(), pieces_root.size());
    detail::put_u32(out.data() + 32, base_layer);
    detail::put_u32(out.data() + 36, index);
    detail::put_u32(out.data() + 40, length);
    detail::put_u32(out.data() + 44, proof_layers);
    return wire_len;
}

std::expected<HashRequest, std::size_t> HashRequest::deserialize(SplitBytes& input) noexcept {
    auto bytes = input.read_array<wire_len>();
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    const std::byte* p = bytes->data();
    HashRequest r;
    std::memcpy(r.pieces_root.data(), p, r.pieces_root.size());
    r.base_layer = detail::get_u32(p + 32);
    r.index = detail::get_u32(p + 36);
    r.length = detail::get_u32(p + 40);
    r.proof_layers = detail::get_u32(p + 44);
    return r;
}

// --- Message ---

std::optional<MsgId> Message::id() const noexcept {
    return std::visit(swarmkeep::Overloaded{
                          [](const Request&) { return std::optional{MsgId{msg_ids::request}}; },
                          [](const Cancel&) { return std::optional{MsgId{msg_ids::cancel}}; },
                          [](const Bitfield&) { return std::optional{MsgId{msg_ids::bitfield}}; },
                          [](const KeepAlive&) { return std::optional<MsgId>{}; },
                          [](const Have&) { return std::optional{MsgId{msg_ids::have}}; },
                          [](const Choke&) { return std::optional{MsgId{msg_ids::choke}}; },
                          [](const Unchoke&) { return std::optional{MsgId{msg_ids::unchoke}}; },
                          [](const Interested&) { return std::optional{MsgId{msg_ids::interested}}; },
                          [](const NotInterested&) { return std::optional{MsgId{msg_ids::not_interested}}; },
                          [](const Piece&) { return std::optional{MsgId{msg_ids::piece}}; },
                          [](const Extended&) { return std::optional{MsgId{msg_ids::extended}}; },
                          [](const SuggestPiece&) { return std::optional{MsgId{msg_ids::suggest_piece}}; },
                          [](const HaveAll&) { return std::optional{MsgId{msg_ids::have_all}}; },
                          [](const HaveNone&) { return std::optional{MsgId{msg_ids::have_none}}; },
                          [](const RejectRequest&) { return std::optional{MsgId{msg_ids::reject_request}}; },
                          [](const AllowedFast&) { return std::optional{MsgId{msg_ids::allowed_fast}}; },
                          [](const HashRequest&) { return std::optional{MsgId{msg_ids::hash_request}}; },
                          [](const Hashes&) { return std::optional{MsgId{msg_ids::hashes}}; },
                          [](const HashReject&) { return std::optional{MsgId{msg_ids::hash_reject}}; },
                      },
                      m_value);
}

DeserializeResult<Decoded<Message>> Message::deserialize(ByteView first, ByteView second, std::size_t max_frame_len) {
    return deserialize(SplitBytes(first, second), max_frame_len);
}

DeserializeResult<Decoded<Message>> Message::deserialize(SplitBytes input, std::size_t max_frame_len) {
    auto n = input.read_u32();
    if (!n) {
        return std::unexpected(E::NotEnoughData{n.error(), std::nullopt});
    }
    const std::uint64_t frame_len = std::uint64_t{*n} + 4;
    // A frame the caller's buffer can never hold is refused now rather than
    // answered with a request for bytes that could never arrive.
    if (frame_len > max_frame_len) {
        return std::unexpected(E::MessageTooLong{frame_len, max_frame_len});
    }
    if (*n == 0) {
        return Decoded<Message>{KeepAlive{}, 4};
    }
    auto id_byte = input.read_u8();
    if (!id_byte) {
        return std::unexpected(E::NotEnoughData{*n, std::nullopt});
    }
    const std::uint8_t id = *id_byte;
    const std::uint32_t p = *n - 1;
    if (input.size() < p) {
        return std::unexpected(E::NotEnoughData{p - input.size(), MsgId{id}});
    }
    SplitBytes payload = input.take(p);
    const auto done = [&](Message m) { return Decoded<Message>{std::move(m), static_cast<std::size_t>(frame_len)}; };
    const auto index_of = [&payload]() { return *payload.read_u32(); };

    switch (id) {
    case msg_ids::choke:
    case msg_ids::unchoke:
    case msg_ids::interested:
    case msg_ids::not_interested:
    case msg_ids::have_all:
    case msg_ids::have_none:
        if (p != 0) {
            return bad_len(id, p, 0);
        }
        switch (id) {
        case msg_ids::choke:
            return done(Choke{});
        case msg_ids::unchoke:
            return done(Unchoke{});
        case msg_ids::interested:
            return done(Interested{});
        case msg_ids::not_interested:
            return done(NotInterested{});
        case msg_ids::have_all:
            return done(HaveAll{});
        default:
            return done(HaveNone{});
        }
    case msg_ids::have:
    case msg_ids::suggest_piece:
    case msg_ids::allowed_fast:
        if (p != 4) {
            return bad_len(id, p, 4);
        }
        if (id == msg_ids::have) {
            return done(Have{index_of()});
        }
        if (id == msg_ids::suggest_piece) {
            return done(SuggestPiece{index_of()});
        }
        return done(AllowedFast{index_of()});
    case msg_ids::request:
    case msg_ids::cancel:
    case msg_ids::reject_request: {
        if (p != swarmkeep_peer_protocol::Request::wire_len) {
            return bad_len(id, p, swarmkeep_peer_protocol::Request::wire_len);
        }
        const auto r = *swarmkeep_peer_protocol::Request::deserialize(payload);
        if (id == msg_ids::request) {
            return done(Request{r});
        }
        if (id == msg_ids::cancel) {
            return done(Cancel{r});
        }
        return done(RejectRequest{r});
    }
    case msg_ids::bitfield: {
        if (p < 1) {
            return bad_len(id, p, 1);
        }
        auto bytes = payload.take_contiguous(p);
        if (!bytes) {
            return std::unexpected(E::NeedContiguous{});
        }
        return done(Bitfield{*bytes});
    }
    case msg_ids::piece: {
        if (p < 9) {
            return bad_len(id, p, 9);
        }
        const std::uint32_t index = index_of();
        const std::uint32_t begin = index_of();
        return done(Piece{{index, begin, payload.take(p - 8)}});
    }
    case msg_ids::extended: {
        if (p < 1) {
            return bad_len(id, p, 1);
        }
        auto ext = ExtendedMessage::deserialize(payload);
        if (!ext) {
            return std::unexpected(std::move(ext.error()));
        }
        return done(Extended{std::move(*ext)});
    }
    case msg_ids::hash_request:
    case msg_ids::hash_reject: {
        if (p != swarmkeep_peer_protocol::HashRequest::wire_len) {
            return bad_len(id, p, swarmkeep_peer_protocol::HashRequest::wire_len);
        }
        const auto r = *swarmkeep_peer_protocol::HashRequest::deserialize(payload);
        if (id == msg_ids::hash_request) {
            return done(HashRequest{r});
        }
        return done(HashReject{r});
    }
    case msg_ids::hashes: {
        constexpr std::uint32_t header = swarmkeep_peer_protocol::HashRequest::wire_len;
        if (p < header) {
            return bad_len(id, p, header);
        }
        if ((p - header) % hash_len != 0) {
            return bad_len(id, p, header + hash_len * ((p - header) / hash_len + 1));
        }
        const auto r = *swarmkeep_peer_protocol::HashRequest::deserialize(payload);
        auto hashes = payload.take_contiguous(p - header);
        if (!hashes) {
            return std::unexpected(E::NeedContiguous{});
        }
        return done(Hashes{{r, *hashes}});
    }
    default:
        return std::unexpected(E::UnsupportedMessageId{id});
    }
}

SerializeResult Message::serialize(std::span<std::byte> out, PeerExtendedIds peer_extended_ids) const {
    return std::visit(
        swarmkeep::Overloaded{
            [&](const Request& m) { return write_request(out, msg_ids::request, m); },
            [&](const Cancel& m) { return write_request(out, msg_ids::cancel, m); },
            [&](const RejectRequest& m) { return write_request(out, msg_ids::reject_request, m); },
            [&](const Bitfield& m) -> SerializeResult {
                if (!fits(out, m.bytes.size())) {
                    return std::unexpected(SerializeError::NoSpaceInBuffer{});
                }
                put_head(out, msg_ids::bitfield, m.bytes.size());
                if (!m.bytes.empty()) {
                    std::memcpy(out.data() + head_len, m.bytes.data(), m.bytes.size());
                }
                return head_len + m.bytes.size();
            },
            [&](const KeepAlive&) -> SerializeResult {
                if (out.size() < 4) {
                    return std::unexpected(SerializeError::NoSpaceInBuffer{});
                }
                detail::put_u32(out.data(), 0);
                return 4;
            },
            [&](const Have& m) { return write_index(out, msg_ids::have, m.index); },
            [&](const SuggestPiece& m) { return write_index(out, msg_ids::suggest_piece, m.index); },
            [&](const AllowedFast& m) { return write_index(out, msg_ids::allowed_fast, m.index); },
            [&](const Choke&) { return write_empty(out, msg_ids::choke); },
            [&](const Unchoke&) { return write_empty(out, msg_ids::unchoke); },
            [&](const Interested&) { return write_empty(out, msg_ids::interested); },
            [&](const NotInterested&) { return write_empty(out, msg_ids::not_interested); },
            [&](const HaveAll&) { return write_empty(out, msg_ids::have_all); },
            [&](const HaveNone&) { return write_empty(out, msg_ids::have_none); },
            [&](const Piece& m) -> SerializeResult {
                const std::size_t payload = 8 + m.block.size();
                if (!fits(out, payload)) {
                    return std::unexpected(SerializeError::NoSpaceInBuffer{});
                }
                put_head(out, msg_ids::piece, payload);
                detail::put_u32(out.data() + 5, m.index);
                detail::put_u32(out.data() + 9, m.begin);
                m.block.copy_to(out.subspan(13));
                return head_len + payload;
            },
            [&](const Extended& m) -> SerializeResult {
                // The frame head, the extended id and at least one body byte.
                if (out.size() < head_len + 2) {
                    return std::unexpected(SerializeError::NoSpaceInBuffer{});
                }
                auto body = m.message.serialize(out.subspan(head_len), peer_extended_ids);
                if (!body) {
                    return std::unexpected(std::move(body.error()));
                }
                if (!fits(out, *body)) {
                    return std::unexpected(SerializeError::NoSpaceInBuffer{});
                }
                put_head(out, msg_ids::extended, *body);
                return head_len + *body;
            },
            [&](const HashRequest& m) { return write_hash_request(out, msg_ids::hash_request, m, {}); },
            [&](const HashReject& m) { return write_hash_request(out, msg_ids::hash_reject, m, {}); },
            [&](const Hashes& m) { return write_hash_request(out, msg_ids::hashes, m.request, m.hashes); },
        },
        m_value);
}

std::string Message::to_string() const {
    return std::visit(swarmkeep::Overloaded{
                          [](const Request& m) { return request_text("Request", m); },
                          [](const Cancel& m) { return request_text("Cancel", m); },
                          [](const RejectRequest& m) { return request_text("RejectRequest", m); },
                          [](const Bitfield& m) { return fmt::format("Bitfield {{ len: {} }}", m.bytes.size()); },
                          [](const KeepAlive&) { return std::string("KeepAlive"); },
                          [](const Have& m) { return fmt::format("Have({})", m.index); },
                          [](const SuggestPiece& m) { return fmt::format("SuggestPiece({})", m.index); },
                          [](const AllowedFast& m) { return fmt::format("AllowedFast({})", m.index); },
                          [](const Choke&) { return std::string("Choke"); },
                          [](const Unchoke&) { return std::string("Unchoke"); },
                          [](const Interested&) { return std::string("Interested"); },
                          [](const NotInterested&) { return std::string("NotInterested"); },
                          [](const HaveAll&) { return std::string("HaveAll"); },
                          [](const HaveNone&) { return std::string("HaveNone"); },
                          [](const Piece& m) {
                              return fmt::format("Piece {{ index: {}, begin: {}, len: {}, len_0: {}, len_1: {} }}",
                                                 m.index, m.begin, m.block.size(), m.block.first().size(),
                                                 m.block.second().size());
                          },
                          [](const Extended& m) { return fmt::format("Extended({})", m.message.to_string()); },
                          [](const HashRequest& m) { return "HashRequest " + hash_request_text(m); },
                          [](const HashReject& m) { return "HashReject " + hash_request_text(m); },
                          [](const Hashes& m) {
                              return fmt::format("Hashes {{ request: {}, hashes: {} }}", hash_request_text(m.request),
                                                 m.hashes.size() / hash_len);
                          },
                      },
                      m_value);
}

std::size_t serialize_piece_preamble(std::uint32_t piece_index, std::uint32_t offset, std::uint32_t size,
                                     std::span<std::byte, piece_preamble_len> out) noexcept {
    detail::put_u32(out.data(), size + 9);
    out[4] = std::byte{msg_ids::piece};
    detail::put_u32(out.data() + 5, piece_index);
    detail::put_u32(out.data() + 9, offset);
    return piece_preamble_len;
}

}  // namespace swarmkeep_peer_protocol
