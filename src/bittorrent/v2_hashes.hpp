// Answers to peers' BitTorrent v2 hash requests (BEP 52): runs of a file's
// Merkle tree at or above its piece layer, with the uncle hashes that prove them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bittorrent/merkle.hpp"
#include "swarmkeep/hash_source.hpp"

namespace bittorrent::v2 {

struct V2Meta;

// Most hashes one answer carries; larger requests are refused, so that no
// request can make us build or send an answer of unbounded size.
inline constexpr std::uint32_t max_hashes_per_request = 512;

// A file's piece layer ready for answering: `padded` is the layer filled up to a
// power of two with the pad hash; `piece_layer` its height above the 16 KiB
// leaves (log2 of the blocks per piece).
class FileLayer {
public:
    FileLayer(std::vector<Hash32> padded, std::uint32_t piece_layer);

    [[nodiscard]] const std::vector<Hash32>& padded() const noexcept { return m_levels.front(); }
    [[nodiscard]] std::uint32_t piece_layer() const noexcept { return m_piece_layer; }
    // Level k holds the roots of runs of 2^k hashes of `padded` (level 0 is
    // `padded`); built once so that answers cost only what they carry.
    [[nodiscard]] const std::vector<std::vector<Hash32>>& levels() const noexcept { return m_levels; }

private:
    std::vector<std::vector<Hash32>> m_levels;
    std::uint32_t m_piece_layer;
};

struct V2Hashes final : swarmkeep::V2HashSource {
    std::unordered_map<Hash32, FileLayer> files;

    // One FileLayer per file longer than one piece, from the checked layout.
    [[nodiscard]] static V2Hashes from_meta(const V2Meta& meta);

    // The requested run of the base layer followed by proof_layers uncles, or
    // nothing when the request cannot be answered.
    [[nodiscard]] std::optional<std::vector<Hash32>> answer(const swarmkeep::HashRequestFields& request) const;

    [[nodiscard]] std::string debug_text() const override;
    [[nodiscard]] std::optional<std::vector<swarmkeep::Hash32>> hashes(
        const swarmkeep::HashRequestFields& request) const override;
};

}  // namespace bittorrent::v2
