// Torrent queries for the service.
#include "torrent_state/queries.hpp"

namespace swarmkeep::torrent_state {

base::Result<bool> have_piece_in(const TorrentState& state, std::uint32_t piece) {
    return with_chunk_tracker_in(state, [piece](const chunk_tracker::ChunkTracker& chunks) {
        const Bitfield& have = chunks.have_bits();
        // The size test comes first so that get() is reached only with an index in range: with 16
        // bits, piece 16 answers false instead of an error.
        return piece < have.size() && have.get(piece);
    });
}

base::Result<bool> is_file_complete_in(const TorrentState& state, const FileInfo& file) {
    return with_chunk_tracker_in(
        state, [&file](const chunk_tracker::ChunkTracker& chunks) { return chunks.is_file_complete(file); });
}

base::Result<std::shared_ptr<streaming::TorrentStreams>> streams_or_error(
    std::shared_ptr<streaming::TorrentStreams> of_state, std::string_view state_name) {
    // Only the null pointer decides the outcome; the state's name just completes the message.
    if (!of_state) {
        return base::fail("streams: invalid state " + std::string(state_name));
    }
    return of_state;
}

std::string reference_text(const TorrentIdOrHash& id) {
    if (const auto* number = id.id()) {
        return std::to_string(*number);
    }
    // A reference without a numeric id is taken to hold an info hash, so the pointer is used
    // untested here.
    return id.info_hash()->to_hex();
}

}  // namespace swarmkeep::torrent_state
