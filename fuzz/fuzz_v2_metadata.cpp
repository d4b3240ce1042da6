// BitTorrent v2 metadata from outside (a .torrent, an info dictionary, a magnet
// link): reading never crashes, and what is accepted is consistent: every piece
// belongs to a file with data, lengths add up, and the v1 view encodes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bittorrent/v2.hpp"
#include "bittorrent/v2_hashes.hpp"

namespace v2 = bittorrent::v2;

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

void check_meta(const v2::V2Meta& meta) {
    const auto& info = meta.info;
    check(!info.files.empty());
    check(info.piece_length >= 16384 && (info.piece_length & (info.piece_length - 1)) == 0);
    std::size_t last_file = 0;
    std::uint64_t covered = 0;
    for (const auto& piece : meta.layout.pieces) {
        check(piece.file_index < info.files.size());
        check(piece.file_index >= last_file);
        if (piece.file_index != last_file) {
            covered = 0;
            last_file = piece.file_index;
        }
        const auto& file = info.files[piece.file_index];
        check(file.pieces_root.has_value() && file.length > 0);
        check(piece.real_len > 0 && piece.real_len <= info.piece_length);
        covered += piece.real_len;
        check(covered <= file.length);
        check(piece.pad_blocks >= 1 && (piece.pad_blocks & (piece.pad_blocks - 1)) == 0);
        auto verifier = meta.layout.piece_verifier(static_cast<std::uint32_t>(&piece - meta.layout.pieces.data()));
        check(verifier != nullptr);
    }
    for (const auto& file : info.files) {
        check(!file.components.empty());
        for (const auto& c : file.components) {
            check(!c.empty() && c != "." && c != ".." && c.find('/') == std::string::npos &&
                  c.find('\\') == std::string::npos);
        }
    }
    check(v1_info(meta).encode().has_value());
    (void)v2::V2Hashes::from_meta(meta);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const v2::ByteView input(reinterpret_cast<const std::byte*>(data), size);
    if (auto torrent = v2::parse_torrent_v2(input); torrent && *torrent) {
        check_meta(**torrent);
    }
    if (auto info = v2::parse_v2_info(input); info && *info) {
        check((*info)->info_hash_v2 == swarmkeep_bencode::Id32{} || !(*info)->info_bytes.empty());
    }
    (void)v2::info_hashes(input);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)v2::magnet_info_hashes(text);
    (void)v2::v1_compatible_magnet(text);
    return 0;
}
