// The files a flush of the have bits syncs first.
#include "torrent_state/live/flush_files.hpp"

#include <algorithm>
#include <cstdint>

namespace swarmkeep::torrent_state::live {

std::vector<std::size_t> files_to_sync(const Bitfield& flushing, const Bitfield& flushed,
                                       std::span<const FilePieces> files) {
    std::vector<std::uint32_t> fresh;
    for (std::size_t piece = 0; piece < flushing.size(); ++piece) {
        if (flushing.get(piece) && !(piece < flushed.size() && flushed.get(piece))) {
            fresh.push_back(static_cast<std::uint32_t>(piece));
        }
    }
    std::vector<std::size_t> out;
    if (fresh.empty()) {
        return out;
    }
    for (std::size_t f = 0; f < files.size(); ++f) {
        const FilePieces& file = files[f];
        if (file.length == 0 || file.end_piece <= file.first_piece) {
            continue;
        }
        const auto it = std::lower_bound(fresh.begin(), fresh.end(), file.first_piece);
        if (it != fresh.end() && *it < file.end_piece) {
            out.push_back(f);
        }
    }
    return out;
}

}  // namespace swarmkeep::torrent_state::live
