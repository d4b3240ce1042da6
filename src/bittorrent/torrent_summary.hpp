// One row of the torrent snapshot that every front end shows: a plain value
// with owned texts, filled by the service for each engine torrent and each
// magnet link still waiting for its metadata.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bittorrent::session {

// The state of a row; the numbers are stored and shown to plugins.
enum class TorrentStatus : std::uint8_t {
    Unknown = 0,              // never produced by the snapshot
    Error = 1,                // the engine torrent failed, or a stopped magnet has an error
    CheckingFiles = 2,        // opening files, initial hash check
    Downloading = 3,          // live, metadata known, not finished
    DownloadingMetadata = 4,  // live without metadata, or a magnet being resolved
    DownloadingPaused = 5,    // paused and not finished, or a stopped magnet
    Uploading = 6,            // live and finished
    UploadingPaused = 7,      // paused and finished
    // Started, and held back by the queue limits until a slot frees: the engine
    // has it paused, but nobody paused it, and the queue starts it on its own.
    DownloadingQueued = 8,  // not finished: waits for a download slot
    UploadingQueued = 9,    // finished: waits for a seeding slot
};

// Transfer rates in bytes per second, down and up.
struct TransferRates {
    std::uint64_t download = 0;
    std::uint64_t upload = 0;

    friend bool operator==(const TransferRates&, const TransferRates&) = default;
};

// A moment as local date and time with its UTC offset.
struct LocalDateTime {
    std::chrono::sys_seconds instant;
    std::chrono::seconds utc_offset{0};

    friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

// Which version of its torrent's row a row is: the service gives a torrent's row
// a new number whenever anything in it may have changed, so two rows of one
// torrent with the same nonzero number are equal and a front end can skip the
// second. It is bookkeeping, not part of the row's value: it never makes two rows
// differ. 0: unknown, compare the fields.
struct RowRevision {
    std::uint64_t value = 0;

    friend bool operator==(const RowRevision&, const RowRevision&) { return true; }
};

struct TorrentSummary {
    std::string info_hash;  // 40 lower-case hex digits
    std::string name;
    TorrentStatus state = TorrentStatus::Unknown;
    bool paused = false;    // paused by someone, not held back by the queue
    float progress = 0.0F;  // 0.0 .. 1.0
    std::uint64_t size = 0;
    std::uint64_t remaining = 0;
    // Bytes per second over the last few seconds, from the service's rate sampler
    // (the session's figure is their sum): 0 unless live, and the download rate 0
    // unless downloading.
    std::uint64_t download_rate = 0;
    std::uint64_t upload_rate = 0;
    std::uint64_t peers = 0;
    std::uint64_t peers_total = 0;
    std::uint64_t seeds = 0;
    std::uint64_t seeds_total = 0;
    float ratio = 0.0F;
    std::optional<std::chrono::nanoseconds> eta;
    float availability = -1.0F;  // -1: unknown
    std::string save_path;
    std::string label;  // empty: none
    std::optional<std::int32_t> label_id;
    std::int64_t queue_position = 0;
    LocalDateTime added_on;
    std::optional<LocalDateTime> completed_on;
    std::string error;
    std::uint64_t downloaded = 0;
    std::uint64_t uploaded = 0;
    std::optional<std::string> infohash_v1;
    std::optional<std::string> infohash_v2;
    RowRevision revision;

    // Every field; floats as floats, so that a progress that is not a number always differs.
    friend bool operator==(const TorrentSummary&, const TorrentSummary&) = default;
};

// A listed row, shared and never changed: lists hand out an unchanged row again
// without copying it.
using SharedTorrentSummary = std::shared_ptr<const TorrentSummary>;
// One listing of every torrent; never changed once made. A listing in which
// nothing changed may be the very object the last one was.
using TorrentList = std::shared_ptr<const std::vector<SharedTorrentSummary>>;

// An engine speed in MiB per second as whole bytes per second, truncated; not a
// number and negative speeds give 0, speeds of 2^63 bytes and more the largest
// signed 64-bit value.
[[nodiscard]] std::uint64_t rate_bytes_per_second(double mibps);

// The time the remaining bytes take at the download speed; none when nothing is
// left or the speed is at most one byte per second.
[[nodiscard]] std::optional<std::chrono::nanoseconds> estimated_time_left(std::uint64_t size, std::uint64_t downloaded,
                                                                          double download_mibps);
// The same at a rate in whole bytes per second, as the rows hold it.
[[nodiscard]] std::optional<std::chrono::nanoseconds> estimated_time_left_at(std::uint64_t size,
                                                                             std::uint64_t downloaded,
                                                                             std::uint64_t download_rate);

}  // namespace bittorrent::session
