// Torrent references: the engine session's numeric torrent ids and the reference
// by id or by info hash that the session's lookups and the bitfield store take.
#pragma once

#include <cstdint>
#include <variant>

#include "swarmkeep/bencode/id.hpp"

namespace swarmkeep {

// Names a torrent within one engine session.
using TorrentId = std::uint64_t;

// A torrent given by its id or by its 20-byte (BitTorrent v1) info hash.
struct TorrentIdOrHash {
    std::variant<TorrentId, swarmkeep_bencode::Id20> value;

    TorrentIdOrHash(TorrentId id) : value(id) {}                         // NOLINT: implicit by design
    TorrentIdOrHash(const swarmkeep_bencode::Id20& hash) : value(hash) {}  // NOLINT

    [[nodiscard]] const TorrentId* id() const noexcept { return std::get_if<TorrentId>(&value); }
    [[nodiscard]] const swarmkeep_bencode::Id20* info_hash() const noexcept {
        return std::get_if<swarmkeep_bencode::Id20>(&value);
    }

    friend bool operator==(const TorrentIdOrHash&, const TorrentIdOrHash&) = default;
};

}  // namespace swarmkeep
