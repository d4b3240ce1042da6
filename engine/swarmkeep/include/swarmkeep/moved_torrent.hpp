// A live torrent whose payload counters grew since the session was last asked
// (Session::take_moved): what a rate sampler needs to visit only what moved.
#pragma once

#include <cstdint>

#include "swarmkeep/torrent_id.hpp"

namespace swarmkeep {

struct MovedTorrent {
    TorrentId id = 0;
    // The live period it moved in (LiveSummary::serial).
    std::uint64_t serial = 0;
    // Its counters just before its first growth since the last ask: where they
    // stood at that ask, unless the live period began after it (then they count
    // from the period's start).
    std::uint64_t received_before = 0;
    std::uint64_t uploaded_before = 0;
};

}  // namespace swarmkeep
