// Stream windows.
#include "swarmkeep/torrent_state/streaming.hpp"

#include <algorithm>
#include <limits>

namespace swarmkeep::torrent_state::streaming {

namespace {

std::uint32_t clamp_u32(std::uint64_t v) noexcept {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

StreamWindow stream_window(std::uint64_t file_offset, std::uint64_t file_length, std::uint64_t position,
                           std::uint32_t piece_length) noexcept {
    if (piece_length == 0) {
        return {};
    }
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    auto add = [](std::uint64_t a, std::uint64_t b) { return a > max - b ? max : a + b; };
    const std::uint64_t start = add(file_offset, position);
    const std::uint64_t end = std::min(add(start, k_stream_window_bytes), add(file_offset, file_length));
    const std::uint32_t first = clamp_u32(start / piece_length);
    const std::uint32_t last_end = clamp_u32(end / piece_length + (end % piece_length != 0 ? 1 : 0));
    return {first, std::max(first, last_end)};
}

}  // namespace swarmkeep::torrent_state::streaming
