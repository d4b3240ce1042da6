// The BT-SEARCH announce of local service discovery: writing ours and reading what
// other hosts on the LAN send. Pure functions of text, for tests and fuzzing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace swarmkeep::lsd {

using InfoHash20 = std::array<std::byte, 20>;

// Announces longer than this are not read (one Ethernet frame holds about 30
// info hashes; we never send more than one).
inline constexpr std::size_t k_max_announce_bytes = 1400;
// Info hashes read from one announce at most.
inline constexpr std::size_t k_max_info_hashes = 16;

struct Announce {
    std::uint16_t port = 0;
    std::vector<InfoHash20> info_hashes;
    std::optional<std::string> cookie;
};

// "BT-SEARCH * HTTP/1.1\r\nHost: HOST\r\nPort: PORT\r\nInfohash: HEX\r\ncookie: COOKIE\r\n\r\n\r\n".
[[nodiscard]] std::string format_announce(std::string_view host, std::uint16_t port, const InfoHash20& info_hash,
                                          std::string_view cookie);

// None unless the datagram is a BT-SEARCH request with a port of 1 to 65535 and at
// least one 40-digit hexadecimal info hash. Header names are matched without regard
// to case; unknown headers are skipped; lines end in CRLF or LF.
[[nodiscard]] std::optional<Announce> parse_announce(std::span<const std::byte> datagram);

}  // namespace swarmkeep::lsd
