// Reading one file of a torrent while it is still downloading: a stream returns
// bytes only from pieces the torrent has verified and waits for the piece under
// its position otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "swarmkeep/base/error.hpp"

namespace swarmkeep {
class Lengths;
}  // namespace swarmkeep

namespace swarmkeep::torrent_state::streaming {

class StreamSource;
class StreamPermits;
class TorrentStreams;

// The piece geometry a stream needs of its torrent.
struct PieceLengths {
    std::uint32_t piece_length = 0;  // never 0 for a real torrent
    std::uint32_t last_piece_id = 0;
    std::uint32_t last_piece_length = 0;

    [[nodiscard]] static PieceLengths of(const Lengths& lengths) noexcept;
    friend bool operator==(const PieceLengths&, const PieceLengths&) = default;
};

// One file of the torrent as a stream sees it.
struct StreamFile {
    std::size_t file_id = 0;
    std::uint64_t offset = 0;  // first byte of the file within the torrent
    std::uint64_t length = 0;
};

// How a failed stream operation should read to a byte-stream consumer.
enum class StreamErrorKind : unsigned char {
    other,          // the read could not be served (storage, state, bad position)
    invalid_input,  // the caller asked for a position outside the file
};

struct StreamError {
    StreamErrorKind kind = StreamErrorKind::other;
    base::Error error;
};

template <class T>
using StreamResult = std::expected<T, StreamError>;

// Seek origins: from the start, from the end and from the current position.
struct SeekStart {
    std::uint64_t offset = 0;
};
struct SeekEnd {
    std::int64_t delta = 0;
};
struct SeekCurrent {
    std::int64_t delta = 0;
};
using SeekFrom = std::variant<SeekStart, SeekEnd, SeekCurrent>;

// An open stream on one file, owned by its reader. Move-only; dropping it closes the
// stream, and a moved-from stream is only destroyed or assigned to. One reader at a
// time: read and seek are not called concurrently.
class FileReadStream {
public:
    FileReadStream(FileReadStream&& other) noexcept;
    FileReadStream& operator=(FileReadStream&& other) noexcept;
    FileReadStream(const FileReadStream&) = delete;
    FileReadStream& operator=(const FileReadStream&) = delete;
    ~FileReadStream();

    // Reads from the current position into the buffer, waiting while the piece under
    // the position is missing. Returns the bytes read: never more than the rest of
    // that piece, the buffer or the file; 0 at the end of the file. Errors leave the
    // position unchanged: kind other with "invalid position", the source's errors, or
    // the wait's cancellation. Cancellable while it waits for a piece.
    [[nodiscard]] boost::asio::awaitable<StreamResult<std::size_t>> read(std::span<std::byte> buffer);

    // Moves the position; never waits. Returns the new position. Errors: kind
    // invalid_input "invalid seek" (before the start or past the end), kind other
    // with the integer-conversion error.
    [[nodiscard]] StreamResult<std::uint64_t> seek(SeekFrom from);

    [[nodiscard]] std::uint64_t position() const noexcept { return m_position; }
    [[nodiscard]] std::size_t stream_id() const noexcept { return m_stream_id; }
    [[nodiscard]] std::size_t file_id() const noexcept { return m_file.file_id; }
    [[nodiscard]] std::uint64_t file_length() const noexcept { return m_file.length; }

private:
    friend class TorrentStreams;
    FileReadStream(std::shared_ptr<const StreamSource> source, std::shared_ptr<TorrentStreams> streams,
                   std::shared_ptr<const StreamPermits> permits, PieceLengths lengths, StreamFile file,
                   std::size_t stream_id);
    void close() noexcept;
    void store_position(std::uint64_t position);

    std::shared_ptr<const StreamSource> m_source;
    std::shared_ptr<TorrentStreams> m_streams;
    std::shared_ptr<const StreamPermits> m_permits;  // m_permits->open_streams() holds one for us
    PieceLengths m_lengths;
    StreamFile m_file;
    std::size_t m_stream_id = 0;
    std::uint64_t m_position = 0;
};

}  // namespace swarmkeep::torrent_state::streaming
