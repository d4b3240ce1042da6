// uTP header codec.
#include "swarmkeep/utp/packet.hpp"

namespace swarmkeep_utp {

namespace {

std::uint16_t read_u16(std::span<const std::byte> b, std::size_t at) noexcept {
    return static_cast<std::uint16_t>((std::to_integer<unsigned>(b[at]) << 8) | std::to_integer<unsigned>(b[at + 1]));
}

std::uint32_t read_u32(std::span<const std::byte> b, std::size_t at) noexcept {
    return (std::uint32_t{read_u16(b, at)} << 16) | read_u16(b, at + 2);
}

void write_u16(std::span<std::byte> b, std::size_t at, std::uint16_t v) noexcept {
    b[at] = static_cast<std::byte>(v >> 8);
    b[at + 1] = static_cast<std::byte>(v & 0xff);
}

void write_u32(std::span<std::byte> b, std::size_t at, std::uint32_t v) noexcept {
    write_u16(b, at, static_cast<std::uint16_t>(v >> 16));
    write_u16(b, at + 2, static_cast<std::uint16_t>(v & 0xffff));
}

}  // namespace

std::string_view describe(DecodeError error) noexcept {
    switch (error) {
    case DecodeError::too_short:
        return "datagram shorter than a uTP header";
    case DecodeError::bad_version:
        return "unsupported uTP version";
    case DecodeError::bad_type:
        return "unknown uTP packet type";
    case DecodeError::truncated_extension:
        return "uTP extension runs past the datagram";
    case DecodeError::bad_selective_ack:
        return "malformed selective ack";
    case DecodeError::duplicate_selective_ack:
        return "duplicate selective ack";
    case DecodeError::too_many_extensions:
        return "too many uTP extensions";
    }
    return "malformed uTP packet";
}

std::expected<Packet, DecodeError> decode_packet(std::span<const std::byte> d) noexcept {
    if (d.size() < header_len) {
        return std::unexpected(DecodeError::too_short);
    }
    const unsigned first = std::to_integer<unsigned>(d[0]);
    if ((first & 0x0f) != protocol_version) {
        return std::unexpected(DecodeError::bad_version);
    }
    if ((first >> 4) > static_cast<unsigned>(PacketType::syn)) {
        return std::unexpected(DecodeError::bad_type);
    }
    Packet p;
    p.header.type = static_cast<PacketType>(first >> 4);
    p.header.connection_id = read_u16(d, 2);
    p.header.timestamp_us = read_u32(d, 4);
    p.header.timestamp_difference_us = read_u32(d, 8);
    p.header.wnd_size = read_u32(d, 12);
    p.header.seq_nr = read_u16(d, 16);
    p.header.ack_nr = read_u16(d, 18);

    unsigned extension = std::to_integer<unsigned>(d[1]);
    std::size_t pos = header_len;
    std::size_t count = 0;
    bool have_sack = false;
    while (extension != 0) {
        if (++count > max_extensions) {
            return std::unexpected(DecodeError::too_many_extensions);
        }
        if (d.size() - pos < 2) {
            return std::unexpected(DecodeError::truncated_extension);
        }
        const unsigned next = std::to_integer<unsigned>(d[pos]);
        const std::size_t len = std::to_integer<std::size_t>(d[pos + 1]);
        pos += 2;
        if (d.size() - pos < len) {
            return std::unexpected(DecodeError::truncated_extension);
        }
        if (extension == extension_selective_ack) {
            // Any length of at least a byte: peers send 5, 7, 13 or 27 bytes as
            // readily as multiples of 4, and each byte holds 8 whole bits.
            if (len == 0) {
                return std::unexpected(DecodeError::bad_selective_ack);
            }
            if (have_sack) {
                return std::unexpected(DecodeError::duplicate_selective_ack);
            }
            have_sack = true;
            p.sack = d.subspan(pos, len);
        }
        // Unknown extensions are skipped, as the protocol asks.
        pos += len;
        extension = next;
    }
    p.payload = d.subspan(pos);
    return p;
}

bool looks_like_utp(std::span<const std::byte> datagram) noexcept { return decode_packet(datagram).has_value(); }

bool refused_utp_header(DecodeError error) noexcept {
    switch (error) {
    case DecodeError::too_short:
    case DecodeError::bad_version:
    case DecodeError::bad_type:
        return false;
    case DecodeError::truncated_extension:
    case DecodeError::bad_selective_ack:
    case DecodeError::duplicate_selective_ack:
    case DecodeError::too_many_extensions:
        return true;
    }
    return false;
}

std::size_t encode_header(const Header& h, std::span<const std::byte> sack, std::span<std::byte> out) noexcept {
    out[0] = static_cast<std::byte>((static_cast<unsigned>(h.type) << 4) | protocol_version);
    out[1] = static_cast<std::byte>(sack.empty() ? 0 : extension_selective_ack);
    write_u16(out, 2, h.connection_id);
    write_u32(out, 4, h.timestamp_us);
    write_u32(out, 8, h.timestamp_difference_us);
    write_u32(out, 12, h.wnd_size);
    write_u16(out, 16, h.seq_nr);
    write_u16(out, 18, h.ack_nr);
    if (sack.empty()) {
        return header_len;
    }
    out[header_len] = std::byte{0};
    out[header_len + 1] = static_cast<std::byte>(sack.size());
    for (std::size_t i = 0; i < sack.size(); ++i) {
        out[header_len + 2 + i] = sack[i];
    }
    return header_len + 2 + sack.size();
}

bool sack_bit(std::span<const std::byte> mask, std::size_t i) noexcept {
    if (i / 8 >= mask.size()) {
        return false;
    }
    return (std::to_integer<unsigned>(mask[i / 8]) >> (i % 8) & 1u) != 0;
}

void set_sack_bit(std::span<std::byte> mask, std::size_t i) noexcept {
    if (i / 8 < mask.size()) {
        mask[i / 8] |= static_cast<std::byte>(1u << (i % 8));
    }
}

}  // namespace swarmkeep_utp
