// Magnet links (BEP 9, with BEP 52 "urn:btmh" topics and BEP 53 "so"): reading
// and writing. Parameter values are percent-decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/bencode/id.hpp"

namespace swarmkeep_bencode {

// A peer address of "x.pe": a host (name, IPv4, or IPv6 without its brackets) and a port.
struct PeerAddress {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
};

struct Magnet {
    std::optional<Id20> info_hash_v1;                       // "xt=urn:btih:" (40 hex or 32 base32 characters)
    std::optional<Id32> info_hash_v2;                       // "xt=urn:btmh:" (SHA2-256 multihash in hex)
    std::optional<std::string> name;                        // "dn" ("+" read as a space; invalid UTF-8 replaced)
    std::vector<std::string> trackers;                      // every "tr", in order, duplicates kept
    std::vector<std::string> web_seeds;                     // every "ws"
    std::vector<PeerAddress> peers;                         // every readable "x.pe"
    std::optional<std::vector<std::uint32_t>> select_only;  // "so": file indices, ranges expanded
};

// Most file indices one link may select through "so" ranges; the rest is dropped,
// so that a range such as 0-4294967295 cannot exhaust memory.
inline constexpr std::size_t max_select_only = std::size_t{1} << 20;

// Reads a magnet link. The text must begin with "magnet:?" (the scheme is
// compared as written); a bare 40-digit hex v1 info hash is read as a link that
// carries only that hash. Topics are "xt" and numbered "xt.1", "xt.2", ...; the
// first topic of each kind counts. Errors (Errc::invalid_magnet), by message():
//   "magnet link must be a valid URL"         not a URL (bad scheme, control
//                                             characters, bad percent escapes)
//   "expected scheme magnet"                  a URL of another scheme
//   "did not find infohash"                   no BitTorrent topic, or one whose
//                                             hash cannot be read (cause says why)
//   "expected xt to start with btih or btmh"  only topics of other URN kinds
// Unreadable "x.pe" and "so" entries are skipped.
[[nodiscard]] swarmkeep::base::Result<Magnet> parse_magnet(std::string_view text);

// Writes a link: "magnet:?xt=urn:btih:<hex>", "xt=urn:btmh:1220<hex>", then "dn",
// every "tr", "ws", "x.pe" and one "so" with the indices joined by ",";
// values percent-encoded outside the unreserved characters of RFC 3986.
[[nodiscard]] std::string to_magnet_link(const Magnet& magnet);

}  // namespace swarmkeep_bencode
