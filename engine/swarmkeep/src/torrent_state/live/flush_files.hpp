// Which data files a flush of the have bits must sync first: those that hold a
// piece the flush records and the last one did not. A piece's bit may reach the
// session folder only once its data is on disk, and syncing the other files of a
// large torrent on every flush would cost far more than the flush itself.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "bitfield.hpp"
#include "torrent_state/live/piece_selection.hpp"

namespace swarmkeep::torrent_state::live {

// The indices of the files, in order, that hold at least one piece set in
// `flushing` but not in `flushed`. Files of no length hold no piece; a piece past
// either bitfield's end counts as not set there.
[[nodiscard]] std::vector<std::size_t> files_to_sync(const Bitfield& flushing, const Bitfield& flushed,
                                                     std::span<const FilePieces> files);

}  // namespace swarmkeep::torrent_state::live
