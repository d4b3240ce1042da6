// A torrent's engine states: initializing (files being opened and checked), paused,
// live and error, with the records the first two hold. The initial check turns an
// initializing state into a paused one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chunk_tracker.hpp"
#include "swarmkeep/base/error.hpp"
#include "swarmkeep/storage/torrent_storage.hpp"
#include "torrent_shared.hpp"
#include "torrent_state/streaming.hpp"

namespace swarmkeep::torrent_state {

namespace live {
class LiveState;
}  // namespace live

// Stopped; its chunk tracker and open files stay in place.
struct PausedState {
    chunk_tracker::ChunkTracker chunk_tracker;
    std::shared_ptr<const ManagedTorrentShared> shared;
    std::shared_ptr<const TorrentMetadata> metadata;
    std::unique_ptr<storage::TorrentStorage> storage;
    // The have set is unverified: the next start checks the files for real.
    bool check_pending = false;
    // The torrent's open file streams; they live on through pauses and restarts.
    // Made when the first stream opens: most torrents of a large collection never
    // stream a file.
    std::shared_ptr<streaming::TorrentStreams> streams;
};

class InitializingState {
public:
    InitializingState(std::shared_ptr<const ManagedTorrentShared> shared,
                      std::shared_ptr<const TorrentMetadata> metadata, std::unique_ptr<storage::TorrentStorage> storage,
                      std::optional<std::vector<std::size_t>> only_files, bool previously_errored, bool defer_check);

    // Decides the have set (fast resume from the stored bitfield after a spot
    // check, else a full check stored as the new bitfield; with defer_check no
    // file is read), builds the chunk tracker, gives every selected file its length
    // and hands the storage on. Called once per initializer run; a run after a
    // paused one starts over. Errors: "session is dead", "error loading
    // have_pieces", "initial check paused" (a pause arrived), "error storing
    // initial check bitfield", "error creating chunk tracker", and the storage's.
    static boost::asio::awaitable<base::Result<PausedState>> check(std::shared_ptr<InitializingState> self);

    [[nodiscard]] const std::optional<std::vector<std::size_t>>& only_files() const noexcept { return m_only_files; }
    [[nodiscard]] const std::shared_ptr<const ManagedTorrentShared>& shared() const noexcept { return m_shared; }
    [[nodiscard]] const std::shared_ptr<const TorrentMetadata>& metadata() const noexcept { return m_metadata; }
    // The storage until a check succeeds; the check takes the open files over.
    [[nodiscard]] const storage::TorrentStorage& storage() const noexcept { return *m_storage; }
    [[nodiscard]] bool previously_errored() const noexcept { return m_previously_errored; }
    [[nodiscard]] bool defer_check() const noexcept { return m_defer_check; }
    // Before the check runs only (under the torrent's write lock): the whole
    // metadata in place of one without its piece hashes.
    void use_metadata(std::shared_ptr<const TorrentMetadata> metadata) { m_metadata = std::move(metadata); }

    // Bytes checked so far, never above the torrent's length (a check run after a
    // paused one counts from the start again).
    [[nodiscard]] std::uint64_t checked_bytes() const noexcept;
    // Bytes the check vouches for so far, never above the torrent's length: the
    // pieces a full check found present, or the stored have set's share a spot
    // check has passed (all of it once it passed). This is the torrent's progress
    // while it initializes: bytes merely read are no data held.
    [[nodiscard]] std::uint64_t verified_bytes() const noexcept;

    // The open file streams of the paused state this check replaces (null when
    // none opened); the checked state takes them over, so they are woken by the
    // pieces the torrent gets once it runs.
    std::shared_ptr<streaming::TorrentStreams> streams;
    // Set by pause from any thread; the full check stops before its next piece.
    std::atomic<bool> pause_requested{false};
    std::atomic<bool> initializer_running{false};
    // Advanced by the check; read checked_bytes().
    std::atomic<std::uint64_t> checked_bytes_counter{0};
    // Advanced by the check as it finds data; read verified_bytes().
    std::atomic<std::uint64_t> verified_bytes_counter{0};

private:
    std::optional<std::vector<std::size_t>> m_only_files;
    std::unique_ptr<storage::TorrentStorage> m_storage;
    std::shared_ptr<const ManagedTorrentShared> m_shared;
    std::shared_ptr<const TorrentMetadata> m_metadata;
    bool m_previously_errored;
    bool m_defer_check;
};

// Held only while an operation replaces the state under the torrent's write lock.
struct NoneState {};

// Exactly one of the states; the error state holds the error that stopped it.
using TorrentState = std::variant<NoneState, std::shared_ptr<InitializingState>, PausedState,
                                  std::shared_ptr<live::LiveState>, base::Error>;

// Blocking. Gives one data file of the torrent its length. A failure, and a file
// that was already longer (its length is kept), are logged at WARN; true when the
// file has at least its length.
bool give_file_length(const storage::TorrentStorage& storage, std::size_t index, const FileInfo& file,
                      const ManagedTorrentShared& shared);

// "initializing", "paused", "live", "error" or "<invalid: none>".
[[nodiscard]] std::string_view state_name(const TorrentState& state) noexcept;

// Byte amounts in the check's log lines: below 1024 a plain integer, else one
// decimal place and a binary prefix with no unit letter ("1.5Ki", "3.0Mi").
[[nodiscard]] std::string size_text(std::uint64_t bytes);

}  // namespace swarmkeep::torrent_state
