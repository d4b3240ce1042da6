// File streaming.
#include "bittorrent/file_stream.hpp"

#include <algorithm>

#include "bittorrent/detail/text.hpp"
#include "bittorrent/engine_lookup.hpp"
#include "swarmkeep/file_read_stream.hpp"
#include "swarmkeep/session/session.hpp"
#include "swarmkeep/torrent_metadata.hpp"

namespace bittorrent::session {

namespace {

namespace streaming = swarmkeep::torrent_state::streaming;
using Sender = swarmkeep::runtime::ItemSender<StreamChunk>;

StreamChunk error_chunk(std::string text) { return StreamChunk{{}, std::move(text)}; }

boost::asio::awaitable<void> stream_file(swarmkeep::TorrentHandle torrent, std::size_t file_index, std::uint64_t start,
                                         std::uint64_t end, Sender tx) {
    auto stream = co_await torrent.open_file_reader(file_index);
    torrent = {};
    if (!stream) {
        (void)co_await tx.send(error_chunk(stream.error().chain()));
        co_return;
    }
    if (start > 0) {
        if (auto moved = stream->seek(streaming::SeekStart{start}); !moved) {
            (void)co_await tx.send(error_chunk(moved.error().error.chain()));
            co_return;
        }
    }
    std::uint64_t remaining = end - start + 1;
    std::vector<std::byte> buffer(k_stream_buffer_bytes);
    while (remaining > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
        auto n = co_await stream->read(std::span<std::byte>(buffer.data(), want));
        if (!n) {
            (void)co_await tx.send(error_chunk(n.error().error.chain()));
            co_return;
        }
        if (*n == 0) {
            co_return;
        }
        remaining -= *n;
        StreamChunk chunk;
        chunk.bytes.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
        if (!co_await tx.send(std::move(chunk))) {
            co_return;  // the receiver is gone
        }
    }
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> stream_range(
    std::uint64_t length, std::optional<std::pair<std::uint64_t, std::uint64_t>> range) {
    if (length == 0) {
        return std::nullopt;
    }
    const std::uint64_t last = length - 1;
    if (!range) {
        return std::pair{std::uint64_t{0}, last};
    }
    const auto start = std::min(range->first, last);
    const auto end = std::min(range->second, last);
    if (start > end) {
        return std::nullopt;
    }
    return std::pair{start, end};
}

std::optional<StreamedFile> open_file_stream(const swarmkeep::session::Session& engine, std::string_view info_hash,
                                             std::size_t file_index,
                                             std::optional<std::pair<std::uint64_t, std::uint64_t>> range) {
    auto torrent = find_in_engine(engine, info_hash);
    const auto meta = torrent ? torrent.metadata() : nullptr;
    if (!meta || file_index >= meta->files().size()) {
        return std::nullopt;
    }
    const auto& file = meta->files()[file_index];
    const auto bounds = stream_range(file.length, range);
    if (!bounds) {
        return std::nullopt;
    }
    const auto leaf = file.relative_filename.filename();
    std::string name =
        leaf.empty() ? std::string("file") : bittorrent::detail::utf8_lossy(std::string_view(leaf.native()));
    const auto [start, end] = *bounds;
    swarmkeep::runtime::ItemStream<StreamChunk> chunks(
        k_stream_channel_capacity, [torrent, file_index, start = start, end = end](const auto& producers) {
            producers.spawn(stream_file(torrent, file_index, start, end, producers.sender()));
        });
    return StreamedFile{std::move(name), std::move(chunks), file.length, start, end};
}

}  // namespace bittorrent::session
