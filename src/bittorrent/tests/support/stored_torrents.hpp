// A profile that already holds many stored torrents, as the client leaves it after
// adding and checking them: the session index, each torrent's metainfo, its
// bitfield of verified pieces and its data. Writing them directly takes a moment;
// adding thousands through the service would take minutes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace bittorrent::testing {

struct StoredTorrent {
    std::string info_hash;  // 40 lower-case hex digits
    std::vector<std::byte> metainfo;
    std::filesystem::path data;  // the one file of the torrent
};

// `count` single-file torrents of 16 KiB each (one piece) in session_folder, their
// files under downloads, in id order. The first `unchecked` have no bitfield (so
// their data is checked at start, and a test may take it away to have it
// downloaded) and announce to `trackers`; the others have none.
std::vector<StoredTorrent> write_stored_torrents(const std::filesystem::path& session_folder,
                                                 const std::filesystem::path& downloads, std::size_t count,
                                                 std::size_t unchecked, const std::vector<std::string>& trackers);

}  // namespace bittorrent::testing
