// The uTP packet (BEP 29): the 20-byte version 1 header, its chain of extensions
// (selective ack is the one we read and write; others are skipped) and the
// payload. Decoding checks everything that comes from the network and never
// reads past the datagram; the views it returns point into the caller's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace swarmkeep_utp {

enum class PacketType : std::uint8_t {
    data = 0,   // ST_DATA: carries payload, takes a sequence number
    fin = 1,    // ST_FIN: the sender's last sequence number
    state = 2,  // ST_STATE: an ack without payload, takes no sequence number
    reset = 3,  // ST_RESET: the sender has no state for this connection
    syn = 4,    // ST_SYN: opens a connection
};

inline constexpr std::uint8_t protocol_version = 1;
inline constexpr std::size_t header_len = 20;
inline constexpr std::uint8_t extension_selective_ack = 1;
// The longest selective ack bitmask we send: 256 packets past ack_nr + 1.
inline constexpr std::size_t max_sent_sack_len = 32;
// Room for our header with the longest selective ack we send.
inline constexpr std::size_t max_header_len = header_len + 2 + max_sent_sack_len;
// The UDP payload an IPv6 path of the minimum MTU (1280) carries unfragmented:
// 1280 less the IPv6 header (40) and the UDP header (8).
inline constexpr std::size_t ipv6_min_mtu_datagram = 1280 - 40 - 8;
// The payload of a data packet to an IPv6 peer: with our longest header the
// datagram still fits ipv6_min_mtu_datagram.
inline constexpr std::size_t ipv6_packet_size = ipv6_min_mtu_datagram - max_header_len;
// Extensions past this many in one packet make it malformed.
inline constexpr std::size_t max_extensions = 8;

struct Header {
    PacketType type = PacketType::data;
    std::uint16_t connection_id = 0;
    std::uint32_t timestamp_us = 0;
    std::uint32_t timestamp_difference_us = 0;
    std::uint32_t wnd_size = 0;
    std::uint16_t seq_nr = 0;
    std::uint16_t ack_nr = 0;

    friend bool operator==(const Header&, const Header&) = default;
};

// A decoded datagram; sack and payload view the decoded bytes.
struct Packet {
    Header header;
    // The selective ack bitmask, empty when absent. BEP 29 asks for a multiple of
    // 4 bytes, but widely used stacks send any length: 1 to 255 bytes.
    std::span<const std::byte> sack;
    std::span<const std::byte> payload;
};

enum class DecodeError : std::uint8_t {
    too_short,                // fewer than 20 bytes
    bad_version,              // version nibble is not 1
    bad_type,                 // type nibble is above ST_SYN
    truncated_extension,      // an extension runs past the end of the datagram
    bad_selective_ack,        // a selective ack of 0 bytes
    duplicate_selective_ack,  // two selective ack extensions
    too_many_extensions,      // a longer extension chain than any sender needs
};

// "datagram shorter than a uTP header", ...
[[nodiscard]] std::string_view describe(DecodeError error) noexcept;

[[nodiscard]] std::expected<Packet, DecodeError> decode_packet(std::span<const std::byte> datagram) noexcept;

// Whether a datagram is a well-formed uTP packet, so that the owner of a shared
// UDP socket can route everything else (DHT, tracker replies) elsewhere.
[[nodiscard]] bool looks_like_utp(std::span<const std::byte> datagram) noexcept;

// Whether a refusal was of a datagram with a uTP header (version and type right)
// whose extensions were broken: most likely a uTP peer's packet we could not
// read, rather than another protocol's datagram.
[[nodiscard]] bool refused_utp_header(DecodeError error) noexcept;

// Writes the header, followed by a selective ack extension when sack is not empty,
// into out. sack is at most 255 bytes (ours are multiples of 4); out must hold
// header_len + (sack.empty() ? 0 : 2 + sack.size()) bytes. Returns the bytes written.
std::size_t encode_header(const Header& header, std::span<const std::byte> sack, std::span<std::byte> out) noexcept;

// Bit i of a selective ack bitmask stands for ack_nr + 2 + i: byte i / 8, least
// significant bit first.
[[nodiscard]] bool sack_bit(std::span<const std::byte> mask, std::size_t i) noexcept;
void set_sack_bit(std::span<std::byte> mask, std::size_t i) noexcept;

}  // namespace swarmkeep_utp
