// What a torrent has and still needs, piece by piece. The live torrent keeps it under
// its state lock; the piece scans read and change it there.
#pragma once

#include <cstdint>
#include <vector>

#include "swarmkeep/bitfield.hpp"

namespace swarmkeep::chunk_tracker {

struct ChunkTracker {
    // Set: still to fetch (needed, not had, not reserved by a peer).
    Bitfield queued;
    // Set: verified.
    Bitfield have;
    // Bytes of each file already had, in file order; a file is complete when this
    // equals its length.
    std::vector<std::uint64_t> per_file_have_bytes;
};

}  // namespace swarmkeep::chunk_tracker
