// Torrent references: the engine session's numeric torrent ids and the reference
// by id or by info hash that the session's lookups and the bitfield store take.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/bencode/id.hpp"

namespace swarmkeep {

// Names a torrent within one engine session.
using TorrentId = std::uint64_t;

// A torrent given by its id or by its 20-byte (BitTorrent v1) info hash.
struct TorrentIdOrHash {
    std::variant<TorrentId, swarmkeep_bencode::Id20> value;

    TorrentIdOrHash(TorrentId id) : value(id) {}                           // NOLINT: implicit by design
    TorrentIdOrHash(const swarmkeep_bencode::Id20& hash) : value(hash) {}  // NOLINT

    // A reference as text: exactly 40 hexadecimal digits (either case) name an info
    // hash, anything else must be a decimal id with at most one leading "+". Errors:
    // "invalid digit found in string", "cannot parse integer from empty string",
    // "number too large to fit in target type", or the hexadecimal reader's.
    static base::Result<TorrentIdOrHash> parse(std::string_view text);

    [[nodiscard]] const TorrentId* id() const noexcept { return std::get_if<TorrentId>(&value); }
    [[nodiscard]] const swarmkeep_bencode::Id20* info_hash() const noexcept {
        return std::get_if<swarmkeep_bencode::Id20>(&value);
    }

    friend bool operator==(const TorrentIdOrHash&, const TorrentIdOrHash&) = default;
};

}  // namespace swarmkeep
