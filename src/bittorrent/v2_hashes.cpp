#include "bittorrent/v2_hashes.hpp"

#include <fmt/core.h>

#include <cstring>

#include "bittorrent/v2.hpp"

namespace bittorrent::v2 {

namespace {

bool is_power_of_two(std::uint64_t n) noexcept { return n != 0 && (n & (n - 1)) == 0; }

std::uint32_t log2_exact(std::uint64_t n) noexcept {
    std::uint32_t k = 0;
    while (n > 1) {
        n >>= 1;
        ++k;
    }
    return k;
}

}  // namespace

FileLayer::FileLayer(std::vector<Hash32> padded, std::uint32_t piece_layer) : m_piece_layer(piece_layer) {
    // A count that is not a power of two cannot come from a checked layout; fill
    // it up with zero hashes so that every level pairs up.
    padded.resize(static_cast<std::size_t>(next_power_of_two(padded.size())));
    m_levels.push_back(std::move(padded));
    while (m_levels.back().size() > 1) {
        const std::vector<Hash32>& below = m_levels.back();
        std::vector<Hash32> above(below.size() / 2);
        for (std::size_t i = 0; i < above.size(); ++i) {
            above[i] = node_hash(below[2 * i], below[2 * i + 1]);
        }
        m_levels.push_back(std::move(above));
    }
}

V2Hashes V2Hashes::from_meta(const V2Meta& meta) {
    V2Hashes out;
    const std::uint64_t blocks_per_piece = meta.info.piece_length / block_size;
    const Hash32 pad = zero_subtree_root(blocks_per_piece);
    const std::uint32_t piece_layer = log2_exact(blocks_per_piece);
    std::size_t next = 0;  // the layout's first piece of the file being looked at
    for (std::size_t index = 0; index < meta.info.files.size(); ++index) {
        const V2File& file = meta.info.files[index];
        if (!file.pieces_root) {
            continue;
        }
        std::vector<Hash32> hashes;
        while (next < meta.layout.pieces.size() && meta.layout.pieces[next].file_index == index) {
            hashes.push_back(meta.layout.pieces[next].hash);
            ++next;
        }
        const std::uint64_t blocks = file.length / block_size + (file.length % block_size != 0 ? 1 : 0);
        if (blocks <= blocks_per_piece || out.files.contains(*file.pieces_root)) {
            continue;
        }
        hashes.resize(static_cast<std::size_t>(next_power_of_two(blocks) / blocks_per_piece), pad);
        out.files.emplace(*file.pieces_root, FileLayer(std::move(hashes), piece_layer));
    }
    return out;
}

std::optional<std::vector<Hash32>> V2Hashes::answer(const swarmkeep::HashRequestFields& request) const {
    const auto found = files.find(Hash32(request.pieces_root));
    if (found == files.end()) {
        return std::nullopt;
    }
    const FileLayer& layer = found->second;
    if (request.base_layer < layer.piece_layer()) {
        return std::nullopt;
    }
    if (request.length < 2 || !is_power_of_two(request.length) || request.length > max_hashes_per_request) {
        return std::nullopt;
    }
    if (request.index % request.length != 0) {
        return std::nullopt;
    }
    const std::uint32_t d = request.base_layer - layer.piece_layer();
    // levels()[d] exists exactly when 2^d hashes of `padded` fit.
    if (d >= 64 || d >= layer.levels().size()) {
        return std::nullopt;
    }
    const std::vector<Hash32>& base = layer.levels()[d];
    if (std::uint64_t{request.index} + request.length > base.size()) {
        return std::nullopt;
    }
    std::vector<Hash32> out(base.begin() + request.index, base.begin() + request.index + request.length);

    std::size_t level = d + log2_exact(request.length);
    std::uint64_t position = request.index / request.length;
    for (std::uint32_t i = 0; i < request.proof_layers; ++i) {
        if (level >= layer.levels().size() || layer.levels()[level].size() < 2) {
            return std::nullopt;
        }
        out.push_back(layer.levels()[level][static_cast<std::size_t>(position ^ 1)]);
        ++level;
        position /= 2;
    }
    return out;
}

std::string V2Hashes::debug_text() const { return fmt::format("V2Hashes {{ files: {} }}", files.size()); }

std::optional<std::vector<swarmkeep::Hash32>> V2Hashes::hashes(const swarmkeep::HashRequestFields& request) const {
    auto found = answer(request);
    if (!found) {
        return std::nullopt;
    }
    std::vector<swarmkeep::Hash32> out(found->size());
    for (std::size_t i = 0; i < found->size(); ++i) {
        std::memcpy(out[i].data(), (*found)[i].bytes().data(), 32);
    }
    return out;
}

}  // namespace bittorrent::v2
