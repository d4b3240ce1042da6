// ut_metadata bodies. The dictionary is at most a few dozen bytes, so it is read
// from a short window at the front of the body and the reader's work never grows
// with the piece size; the piece bytes stay where they are.
#include "swarmkeep/peer_protocol/ut_metadata.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/core.h>

#include "detail/bencode_fields.hpp"
#include "swarmkeep/bencode/decode.hpp"
#include "swarmkeep/bencode/writer.hpp"

namespace swarmkeep_peer_protocol {

namespace {

// Longest ut_metadata dictionary accepted: msg_type, piece and total_size with
// 10-digit values, with room to spare.
constexpr std::size_t dict_window = 55;

using E = MessageDeserializeError;

void write_dict(swarmkeep_bencode::Writer& w, std::int64_t msg_type, std::uint32_t piece,
                std::optional<std::uint32_t> total_size) {
    w.begin_dict().key("msg_type").integer(msg_type).key("piece").integer(piece);
    if (total_size) {
        w.key("total_size").integer(*total_size);
    }
    w.end();
}

struct Fields {
    std::int64_t msg_type = 0;
    std::uint32_t piece = 0;
    std::optional<std::uint32_t> total_size;
};

swarmkeep::base::Result<Fields> read_fields(const swarmkeep_bencode::Value& value) {
    auto dict = value.to_dict();
    if (!dict) {
        return std::unexpected(std::move(dict.error()));
    }
    auto msg_type = (*dict)->get_integer("msg_type");
    if (!msg_type) {
        return std::unexpected(std::move(msg_type.error()));
    }
    auto piece = (*dict)->get_integer("piece");
    if (!piece) {
        return std::unexpected(std::move(piece.error()));
    }
    auto piece32 = detail::narrow<std::uint32_t>("piece", *piece);
    if (!piece32) {
        return std::unexpected(std::move(piece32.error()));
    }
    auto total_size = (*dict)->find_integer("total_size");
    if (!total_size) {
        return std::unexpected(std::move(total_size.error()));
    }
    auto total32 = detail::narrow<std::uint32_t>("total_size", *total_size);
    if (!total32) {
        return std::unexpected(std::move(total32.error()));
    }
    return Fields{*msg_type, *piece32, *total32};
}

}  // namespace

void UtMetadataData::copy_to(std::span<std::byte> dest) const noexcept { SplitBytes(data_0, data_1).copy_to(dest); }

SerializeResult UtMetadata::serialize(std::span<std::byte> out) const {
    swarmkeep_bencode::Writer w(out);
    const Data* data = std::get_if<Data>(&m_value);
    if (const auto* r = std::get_if<Request>(&m_value)) {
        write_dict(w, 0, r->piece, std::nullopt);
    } else if (const auto* j = std::get_if<Reject>(&m_value)) {
        write_dict(w, 2, j->piece, std::nullopt);
    } else {
        write_dict(w, 1, data->piece, data->total_size);
    }
    auto written = w.finish();
    if (!written) {
        return std::unexpected(SerializeError::Bencode{std::move(written.error())});
    }
    std::size_t n = *written;
    if (data != nullptr) {
        if (data->len() > out.size() - n) {
            return std::unexpected(SerializeError::NoSpaceInBuffer{});
        }
        data->copy_to(out.subspan(n));
        n += data->len();
    }
    return n;
}

DeserializeResult<UtMetadata> UtMetadata::deserialize(SplitBytes body) {
    const std::size_t total = body.size();
    const std::size_t w = std::min(total, dict_window);
    ByteView window;
    bool may_straddle = false;
    if (body.first().size() >= w) {
        window = body.first().first(w);
    } else if (body.first().empty()) {
        window = body.second().first(w);
    } else {
        window = body.first();
        may_straddle = true;
    }

    auto prefix = swarmkeep_bencode::decode_prefix(window);
    if (!prefix) {
        if (may_straddle) {
            return std::unexpected(E::NeedContiguous{});
        }
        return std::unexpected(E::Bencode{std::move(prefix.error())});
    }
    auto fields = read_fields(prefix->value);
    if (!fields) {
        return std::unexpected(E::Bencode{std::move(fields.error())});
    }
    body.advance(prefix->consumed);

    switch (fields->msg_type) {
    case 0:
    case 2:
        if (!body.empty()) {
            return std::unexpected(E::UtMetadataTrailingBytes{});
        }
        if (fields->msg_type == 0) {
            return UtMetadata(Request{fields->piece});
        }
        return UtMetadata(Reject{fields->piece});
    case 1: {
        const std::uint64_t data_len = body.size();
        if (!fields->total_size || *fields->total_size == 0) {
            return std::unexpected(E::UtMetadataMissingTotalSize{});
        }
        const std::uint32_t total_size = *fields->total_size;
        // The engine never takes metadata this large, so neither does it accept a
        // piece of it (the size would otherwise decide what a caller allocates).
        if (total_size > max_metadata_size) {
            return std::unexpected(E::UtMetadataTotalSizeTooLarge{total_size});
        }
        if (data_len > metadata_piece_len) {
            return std::unexpected(E::UtMetadataTooLarge{data_len});
        }
        const std::uint64_t total_pieces = (std::uint64_t{total_size} + metadata_piece_len - 1) / metadata_piece_len;
        if (fields->piece >= total_pieces) {
            return std::unexpected(
                E::UtMetadataPieceOutOfBounds{static_cast<std::uint32_t>(total_pieces), fields->piece});
        }
        const std::uint64_t expected =
            std::min<std::uint64_t>(metadata_piece_len, total_size - std::uint64_t{fields->piece} * metadata_piece_len);
        if (data_len != expected) {
            return std::unexpected(E::UtMetadataSizeMismatch{expected, data_len});
        }
        return UtMetadata(Data{fields->piece, total_size, body.first(), body.second()});
    }
    default:
        return std::unexpected(E::UtMetadataTypeUnknown{fields->msg_type});
    }
}

std::string UtMetadata::to_string() const {
    if (const auto* r = std::get_if<Request>(&m_value)) {
        return fmt::format("Request {{ piece: {} }}", r->piece);
    }
    if (const auto* j = std::get_if<Reject>(&m_value)) {
        return fmt::format("Reject {{ piece: {} }}", j->piece);
    }
    const Data& d = std::get<Data>(m_value);
    return fmt::format("Data {{ piece: {}, total_size: {}, len: {} }}", d.piece, d.total_size, d.len());
}

}  // namespace swarmkeep_peer_protocol
