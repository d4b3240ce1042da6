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
#include "swarmkeep/file_read_stream.hpp"

namespace swarmkeep {
class Lengths;
}  // namespace swarmkeep

namespace swarmkeep::runtime {
class AsyncSemaphore;
}  // namespace swarmkeep::runtime

namespace swarmkeep::spawn_utils {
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
[[nodiscard]] StreamWindow stream_window(std::uint64_t file_offset, std::uint64_t file_length, std::uint64_t position,
                                         std::uint32_t piece_length) noexcept;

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
    [[nodiscard]] runtime::AsyncSemaphore& open_streams() const noexcept { return *m_open; }
    [[nodiscard]] runtime::AsyncSemaphore& reads() const noexcept { return *m_reads; }

private:
    std::unique_ptr<spawn_utils::BlockingRunner> m_runner;
    std::unique_ptr<runtime::AsyncSemaphore> m_open;
    std::unique_ptr<runtime::AsyncSemaphore> m_reads;
};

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

}  // namespace swarmkeep::torrent_state::streaming
