// Per-torrent piece verification that replaces the SHA-1 check against the v1
// piece table for the pieces it covers (the BitTorrent v2 piece layout is one).
#pragma once

#include <cstdint>
#include <memory>

#include "swarmkeep/bencode/bytes.hpp"

namespace swarmkeep {

class PieceHasher {
public:
    virtual ~PieceHasher() = default;
    // Feeds the piece's bytes in order.
    virtual void update(swarmkeep_bencode::ByteView bytes) = 0;
    // Ends the hasher: whether the bytes fed match the piece's expected hash.
    [[nodiscard]] virtual bool finish_and_verify() = 0;
};

class PieceHashProvider {
public:
    virtual ~PieceHashProvider() = default;
    // A hasher for the piece, or null when this provider does not cover it (the
    // piece is then checked against the v1 piece table).
    [[nodiscard]] virtual std::unique_ptr<PieceHasher> make_hasher(std::uint32_t piece) const = 0;
};

}  // namespace swarmkeep
