// Metainfo reader: never crashes, and what it accepts has a sound geometry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "swarmkeep/bencode/metainfo.hpp"

using namespace swarmkeep_bencode;

namespace {

void check(const TorrentMetaV1Info& info) {
    if (info.piece_length == 0 || info.piece_length > max_piece_length || info.files.empty() ||
        info.total_length == 0) {
        std::abort();
    }
    std::uint64_t offset = 0;
    for (const InfoFile& f : info.files) {
        if (f.offset != offset || (info.multi_file && f.path.empty())) {
            std::abort();
        }
        offset += f.length;
    }
    if (offset != info.total_length) {
        std::abort();
    }
    const std::uint32_t n = info.piece_count();
    if (n == 0 || (info.total_length - 1) / info.piece_length + 1 != n) {
        std::abort();
    }
    const std::uint32_t last = info.piece_size(n - 1);
    if (last == 0 || last > info.piece_length || !info.piece_hash(n - 1) || info.piece_hash(n)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(reinterpret_cast<const std::byte*>(data), size);
    if (auto info = parse_info(input)) {
        check(*info);
        if (info->raw.size() != size) {
            std::abort();
        }
    }
    if (auto meta = parse_torrent(input)) {
        check(meta->info);
        if (meta->info_hash_v2.has_value() != (meta->info.meta_version == std::int64_t{2})) {
            std::abort();
        }
        const InfoHashes hashes = info_hashes(meta->info.raw);
        if (hashes.v1 != meta->info_hash || hashes.v2 != meta->info_hash_v2) {
            std::abort();
        }
    }
    (void)info_hashes(input);
    return 0;
}
