// Streaming one file of a torrent while it downloads: the exact byte range to
// deliver and a bounded stream of chunks fed by a task that reads the engine's file
// stream. Dropping the receiving end cancels the task wherever it waits, also in a
// read that waits for pieces of a paused torrent, so the engine stream is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "swarmkeep/runtime/item_stream.hpp"

namespace swarmkeep {
class TorrentHandle;
}  // namespace swarmkeep
namespace swarmkeep::session {
class Session;
}  // namespace swarmkeep::session

namespace bittorrent::session {

// A chunk of bytes, or the one I/O error that ends the stream.
struct StreamChunk {
    std::vector<std::byte> bytes;
    std::optional<std::string> error;
};

struct StreamedFile {
    std::string name;
    swarmkeep::runtime::ItemStream<StreamChunk> chunks;
    std::uint64_t length = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // inclusive
};

inline constexpr std::size_t k_stream_channel_capacity = 4;
inline constexpr std::size_t k_stream_buffer_bytes = 65536;

// (start, end) for a file of the length and an optional (first, last) request;
// none when the clamped first byte lies after the last one.
[[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> stream_range(
    std::uint64_t length, std::optional<std::pair<std::uint64_t, std::uint64_t>> range);

// None for an unknown torrent, one without metadata, a bad file index, an empty
// file or a refused range. Never waits for the network.
[[nodiscard]] std::optional<StreamedFile> open_file_stream(
    const swarmkeep::session::Session& engine, std::string_view info_hash, std::size_t file_index,
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range);

}  // namespace bittorrent::session
