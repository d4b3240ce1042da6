// Which block a peer's request stands for, or why it stands for none: the
// torrent's block rules, and for a v2-only torrent the padding after its last
// file, which a peer that lays every file out in whole pieces (BEP 52) asks for.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "swarmkeep/chunk_info.hpp"
#include "swarmkeep/lengths.hpp"

namespace swarmkeep::torrent_state::live {

// The block a request (index, begin, length) asks for: a block of the torrent's
// geometry, or with padded_tail a whole 16384-byte block of the last piece taken
// as piece length long (past the torrent's end it is zeros). Otherwise the reason,
// "piece index is invalid" or "chunk data is invalid".
[[nodiscard]] std::expected<ChunkInfo, std::string_view> requested_chunk(const Lengths& lengths, bool padded_tail,
                                                                         std::uint32_t index, std::uint32_t begin,
                                                                         std::uint32_t length) noexcept;

// The part of a block that lies in the torrent's data: the block itself, a shorter
// one when it runs past the torrent's end, or a size of 0 when it lies past it.
[[nodiscard]] ChunkInfo data_part(const Lengths& lengths, const ChunkInfo& chunk) noexcept;

}  // namespace swarmkeep::torrent_state::live
