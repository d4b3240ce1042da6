// SHA-256 Merkle trees of BitTorrent v2 (BEP 52): 16 KiB leaves, node hash =
// SHA-256(left || right), zero hashes beyond the end of a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "swarmkeep/bencode/id.hpp"

namespace bittorrent {

using Hash32 = swarmkeep_bencode::Id32;

// The leaf size of v2 trees.
inline constexpr std::uint32_t block_size = 16384;

// SHA-256 of the two hashes one after the other.
[[nodiscard]] Hash32 node_hash(const Hash32& left, const Hash32& right);

// The smallest power of two not below n (1 for n <= 1).
[[nodiscard]] std::uint64_t next_power_of_two(std::uint64_t n) noexcept;

// The root of a subtree of `leaves` zero leaves (a power of two): the pad hash of
// a piece layer, or the zero hash itself for one leaf.
[[nodiscard]] Hash32 zero_subtree_root(std::uint64_t leaves);

}  // namespace bittorrent

namespace bittorrent::torrent_create {

// The root of a list of hashes whose count is a power of two, pairs hashed level
// by level; one hash is its own root. Callers pad their lists first. Outside that
// contract an empty list gives the zero hash and a level of odd length is padded
// with one zero hash, so the function never reads out of range.
[[nodiscard]] Hash32 merkle_root(std::span<const Hash32> hashes);

}  // namespace bittorrent::torrent_create
