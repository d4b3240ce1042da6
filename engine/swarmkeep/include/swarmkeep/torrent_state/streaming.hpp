// File streams: reading one file of a torrent while it is still downloading. A
// stream returns bytes only from pieces the torrent has verified and waits for the
// piece under its position otherwise; the torrent's stream registry wakes it when
// that piece completes and tells piece selection which pieces the open streams want
// next (their read-ahead windows).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "swarmkeep/base/error.hpp"

namespace swarmkeep {
class Lengths;
}  // namespace swarmkeep

namespace swarmkeep::spawn_utils {
class AsyncSemaphore;
class BlockingRunner;
}  // namespace swarmkeep::spawn_utils

namespace swarmkeep::torrent_state::streaming {

// The pieces an active file stream wants next: from its current position to 32 MiB
// further, clipped to its file.
inline constexpr std::uint64_t k_stream_window_bytes = 32ull * 1024 * 1024;

struct StreamWindow {
    std::uint32_t first_piece = 0;
    std::uint32_t end_piece = 0;  // exclusive

    friend bool operator==(const StreamWindow&, const StreamWindow&) = default;
};

// file_offset: the file's byte offset in the torrent; position: the stream's position
// in the file. A zero piece length gives an empty window.
[[nodiscard]] StreamWindow stream_window(std::uint64_t file_offset, std::uint64_t file_length,
                                         std::uint64_t position, std::uint32_t piece_length) noexcept;

// The piece geometry a stream needs of its torrent.
struct PieceLengths {
    std::uint32_t piece_length = 0;  // never 0 for a real torrent
    std::uint32_t last_piece_id = 0;
    std::uint32_t last_piece_length = 0;

    [[nodiscard]] static PieceLengths of(const Lengths& lengths) noexcept;
    friend bool operator==(const PieceLengths&, const PieceLengths&) = default;
};

// The piece under a file position and how many bytes of it lie from the position
// to the piece's end.
struct CurrentPiece {
    std::uint32_t piece = 0;
    std::uint32_t remaining = 0;

    friend bool operator==(const CurrentPiece&, const CurrentPiece&) = default;
};

// None when the position lies beyond the torrent's last piece.
[[nodiscard]] std::optional<CurrentPiece> current_piece(std::uint64_t file_offset, std::uint64_t position,
                                                        const PieceLengths& lengths) noexcept;

// One file of the torrent as a stream sees it.
struct StreamFile {
    std::size_t file_id = 0;
    std::uint64_t offset = 0;  // first byte of the file within the torrent
    std::uint64_t length = 0;
};

// What a stream needs of its torrent. Implemented by the managed torrent over its
// paused or live state; both calls may come from any thread.
class StreamSource {
public:
    virtual ~StreamSource() = default;
    // Whether the torrent has verified the piece, read under the torrent's state
    // lock. Errors: "no chunk tracker, torrent neither paused nor live", "error
    // getting chunks".
    [[nodiscard]] virtual base::Result<bool> have_piece(std::uint32_t piece) const = 0;
    // Fills the buffer from the file at the offset. Blocks; runs off the network
    // threads. Errors: the storage's, "with_storage_and_file: invalid state: " + the
    // state's name.
    [[nodiscard]] virtual base::Status read(std::size_t file_id, std::uint64_t offset,
                                            std::span<std::byte> buffer) const = 0;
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

// The permits the open streams of one engine session share. Opening a stream waits
// while `permits` streams are open (the session's blocking-work permit count), so
// open streams stay bounded; these are permits of their own, not the runner's. A
// stream's storage read takes a permit of the session's blocking runner only while
// it runs, and at most max(1, permits / 2) such reads run at once, so that open
// streams, waiting or reading, never hold every permit that block writes and
// bitfield flushes need.
class StreamPermits {
public:
    // permits: the session's blocking-work permit count (0 counts as 1).
    StreamPermits(const spawn_utils::BlockingRunner& runner, std::size_t permits);
    ~StreamPermits();
    StreamPermits(const StreamPermits&) = delete;
    StreamPermits& operator=(const StreamPermits&) = delete;

    [[nodiscard]] const spawn_utils::BlockingRunner& runner() const noexcept { return *m_runner; }
    [[nodiscard]] spawn_utils::AsyncSemaphore& open_streams() const noexcept { return *m_open; }
    [[nodiscard]] spawn_utils::AsyncSemaphore& reads() const noexcept { return *m_reads; }

private:
    std::unique_ptr<spawn_utils::BlockingRunner> m_runner;
    std::unique_ptr<spawn_utils::AsyncSemaphore> m_open;
    std::unique_ptr<spawn_utils::AsyncSemaphore> m_reads;
};

class FileReadStream;

namespace detail {
class Registry;
}  // namespace detail

// One torrent's registry of open streams, shared by the paused or live state and
// by every open stream; it survives pause and resume. Every operation is safe from
// any thread and takes only the registry's own short locks.
class TorrentStreams : public std::enable_shared_from_this<TorrentStreams> {
public:
    static std::shared_ptr<TorrentStreams> create();
    ~TorrentStreams();
    TorrentStreams(const TorrentStreams&) = delete;
    TorrentStreams& operator=(const TorrentStreams&) = delete;

    // Opens a stream on the file at position 0: waits for an open-stream permit,
    // then registers the stream. The caller has checked the torrent's state and the
    // file index. The stream keeps the source, the registry and the permit until it
    // is dropped.
    [[nodiscard]] boost::asio::awaitable<FileReadStream> open(std::shared_ptr<const StreamSource> source,
                                                              PieceLengths lengths, StreamFile file,
                                                              std::shared_ptr<const StreamPermits> permits);

    // Piece completion calls this for every piece it has just marked as present:
    // wakes the streams whose position lies in that piece.
    void wake_waiting_on_piece(std::uint32_t piece, const PieceLengths& lengths);

    // One read-ahead window per open stream, shuffled (uniformly at random) so that
    // streams take turns; piece selection consults them before its own order.
    [[nodiscard]] std::vector<StreamWindow> piece_windows(const PieceLengths& lengths) const;

    // The file ids of the open streams, one per stream (a torrent is not finished
    // while a streamed file misses pieces).
    [[nodiscard]] std::vector<std::size_t> streamed_files() const;

    // How many streams are open.
    [[nodiscard]] std::size_t size() const;

private:
    friend class FileReadStream;
    TorrentStreams();

    std::unique_ptr<detail::Registry> m_registry;
    std::atomic<std::size_t> m_next_id{0};
};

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
