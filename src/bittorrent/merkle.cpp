#include "bittorrent/merkle.hpp"

#include <array>
#include <cstring>

#include "swarmkeep/bencode/sha.hpp"

namespace bittorrent {

Hash32 node_hash(const Hash32& left, const Hash32& right) {
    std::array<std::byte, 64> pair;
    std::memcpy(pair.data(), left.bytes().data(), 32);
    std::memcpy(pair.data() + 32, right.bytes().data(), 32);
    return swarmkeep_bencode::sha256(pair);
}

std::uint64_t next_power_of_two(std::uint64_t n) noexcept {
    std::uint64_t p = 1;
    while (p < n && p != (std::uint64_t{1} << 63)) {
        p <<= 1;
    }
    return p;
}

Hash32 zero_subtree_root(std::uint64_t leaves) {
    Hash32 h;
    for (std::uint64_t n = leaves; n > 1; n >>= 1) {
        h = node_hash(h, h);
    }
    return h;
}

}  // namespace bittorrent

namespace bittorrent::torrent_create {

Hash32 merkle_root(std::span<const Hash32> hashes) {
    if (hashes.empty()) {
        return Hash32{};
    }
    std::vector<Hash32> level(hashes.begin(), hashes.end());
    while (level.size() > 1) {
        if (level.size() % 2 != 0) {
            level.emplace_back();
        }
        for (std::size_t i = 0; i < level.size() / 2; ++i) {
            level[i] = node_hash(level[2 * i], level[2 * i + 1]);
        }
        level.resize(level.size() / 2);
    }
    return level.front();
}

}  // namespace bittorrent::torrent_create
