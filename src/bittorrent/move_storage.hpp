// Moving and relocating a torrent's data: moving its files to another folder and
// adding it back there, and pointing it at a folder that already holds the data.
// Both take the torrent out of the engine and add it back from its own metainfo.
// A move never overwrites a file at the destination: it checks every destination
// first and refuses, moving nothing, when one is taken.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bittorrent/report.hpp"
#include "swarmkeep/base/error.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio
namespace swarmkeep::runtime {
class Runtime;
}  // namespace swarmkeep::runtime
namespace swarmkeep::session {
class Session;
struct InterruptedReadd;
}  // namespace swarmkeep::session

namespace bittorrent::session {

class OwnFiles;

// Moves each file (relative path) from old_folder to new_folder: a rename, or across
// file systems a copy (synced) followed by the delete of the source; a copy that
// fails is removed again. Missing sources are skipped. Errors: destination +
// " already exists" (checked for every file before any is moved, and again as
// each is moved), or the first file-system error; files moved before it stay moved.
[[nodiscard]] swarmkeep::base::Status move_torrent_files(const std::filesystem::path& old_folder,
                                                         const std::filesystem::path& new_folder,
                                                         const std::vector<std::filesystem::path>& files);

// Why moving the files from old_folder to new_folder would be refused, without
// moving anything: new_folder + " is not a folder" when something else has that
// name, or the first destination + " already exists" (also for a file whose
// source was never written, which would take the other file over). None when the
// folders are the same or the move may go ahead.
[[nodiscard]] std::optional<std::string> move_refusal(const std::filesystem::path& old_folder,
                                                      const std::filesystem::path& new_folder,
                                                      const std::vector<std::filesystem::path>& files);
// Why the files of the torrent called name may not go to new_folder, when one of
// them would land among the client's own files (own null: no check): "refusing to
// move " + name + ": " + that place + " would be saved among the client's own files".
[[nodiscard]] std::optional<std::string> own_files_refusal(const OwnFiles* own, std::string_view name,
                                                           const std::filesystem::path& new_folder,
                                                           const std::vector<std::filesystem::path>& files);
// The same as both for a torrent of the engine moved to target, the client's own
// files first; none for a torrent the engine lacks or that has no metadata. Lets
// a caller refuse a move at once instead of learning of it from the move task's
// report.
[[nodiscard]] std::optional<std::string> move_refusal(const swarmkeep::session::Session& engine,
                                                      std::string_view info_hash, const std::filesystem::path& target,
                                                      const OwnFiles* own = nullptr);

// What finishing an interrupted move did.
struct FinishedMove {
    // Set when the move was taken back instead: the file at the target that the
    // move did not write, left as it is.
    std::optional<std::filesystem::path> foreign;
};
// Finishes a move that a crash cut short: each file still at old_folder is moved,
// replacing the copy of it at new_folder that the move had not finished (the move
// began only where no destination existed, so that copy holds the source's first
// bytes and no more). When a file at a target is anything else, the move is
// taken back instead: the copies cut short are removed, the files already moved
// go back to old_folder, and the file found stays. The first error, after trying
// every file.
[[nodiscard]] swarmkeep::base::Result<FinishedMove> finish_move(const std::filesystem::path& old_folder,
                                                                const std::filesystem::path& new_folder,
                                                                const std::vector<std::filesystem::path>& files);

// Takes back the part of a move that a crash cut short: each file found at
// new_folder and not at old_folder goes back, and a copy cut short beside its
// source (a file of at most the source's length holding its first bytes) is
// removed; any other file stays. The first error, after trying every file.
[[nodiscard]] swarmkeep::base::Status undo_move(const std::filesystem::path& old_folder,
                                                const std::filesystem::path& new_folder,
                                                const std::vector<std::filesystem::path>& files);

// What the engine runs at start for a re-add a crash cut short: a move is
// finished and the torrent goes where folder_after_move says, unless its target
// lies among the client's own files (own null: no check), when it is taken back
// and the torrent goes back to its source; a folder rename is done unless it was
// (back in the old folder when it fails); anything else goes back to the folder
// its take-out planned.
[[nodiscard]] std::filesystem::path finish_interrupted_readd(const swarmkeep::session::InterruptedReadd& readd,
                                                             const OwnFiles* own = nullptr);

// Tests only: called before each file is moved, with its source and destination.
void hold_file_moves(
    std::function<void(const std::filesystem::path& source, const std::filesystem::path& destination)> hold);

// Not empty, not "." or "..", no NUL, "/" or "\", and exactly one normal component.
[[nodiscard]] bool is_plain_name(std::string_view text);

// Where set-location finds the data: the folder when folder/f0 exists, else
// folder/name when folder/name/f0 exists; found is false when neither holds it.
struct DataFolder {
    std::filesystem::path folder;
    bool found = false;
    bool one_level_down = false;
};
[[nodiscard]] DataFolder find_data_folder(const std::filesystem::path& folder, const std::optional<std::string>& name,
                                          const std::filesystem::path& first_file);
// The same over the files in order: the first file found in either place decides, so
// that a skipped file the engine never created does not hide the data.
[[nodiscard]] DataFolder find_data_folder(const std::filesystem::path& folder, const std::optional<std::string>& name,
                                          const std::vector<std::filesystem::path>& files);

// Where a moved torrent is added back: the target when the first of its files found
// in either folder is at the target, else the old folder (also when none is found).
[[nodiscard]] std::filesystem::path folder_after_move(const std::filesystem::path& old_folder,
                                                      const std::filesystem::path& target,
                                                      const std::vector<std::filesystem::path>& files);

// The move task: delete keeping files, move them (a failure reported as
// "error_move_data_failed"), then add back where folder_after_move says, paused as it was. "error_move_failed" when the
// delete is refused, "error_readd_failed" when the add is. Does nothing for a torrent the engine lacks or that has no
// metadata or no file. A move move_refusal refuses (own: the client's own files, null for no such check) is reported
// as "error_move_data_failed" and the torrent stays as it is.
boost::asio::awaitable<void> move_storage_task(swarmkeep::runtime::Runtime& rt,
                                               std::shared_ptr<swarmkeep::session::Session> engine,
                                               std::string info_hash, std::string target, ReportError report,
                                               std::shared_ptr<const OwnFiles> own = nullptr);
// Starts move_storage_task on rt and returns at once.
void move_storage(swarmkeep::runtime::Runtime& rt, std::shared_ptr<swarmkeep::session::Session> engine,
                  std::string_view info_hash, std::string_view target, ReportError report,
                  std::shared_ptr<const OwnFiles> own = nullptr);

// Set location: the data check runs on the caller's thread ("error_no_data_at" with
// the folder text when nothing is found; the torrent is still pointed there and,
// its old pieces forgotten, downloads again), then the returned task re-adds it.
// "error_set_location_failed" when the delete is refused, "error_readd_failed" when
// the add is. Null task for a torrent the engine lacks or without metadata, and
// for a folder where a file of the torrent would lie among the client's own
// files (reported as "error_set_location_failed"; the torrent stays as it is).
[[nodiscard]] std::optional<boost::asio::awaitable<void>> set_location_task(
    std::shared_ptr<swarmkeep::session::Session> engine, std::string_view info_hash, std::string_view folder,
    const ReportError& report, const OwnFiles* own = nullptr);
void set_location(swarmkeep::runtime::Runtime& rt, std::shared_ptr<swarmkeep::session::Session> engine,
                  std::string_view info_hash, std::string_view folder, ReportError report);

// The torrent's output folder when it belongs to the torrent alone: a multi-file
// torrent whose folder exists and is named after the torrent (or its display
// name), or holds nothing but the torrent's top-level entries.
[[nodiscard]] std::optional<std::filesystem::path> own_folder(const swarmkeep::session::Session& engine,
                                                              std::string_view info_hash,
                                                              const std::optional<std::string>& display_name);

// Renames the torrent's own folder and adds the torrent back there; done once
// that is over. Awaited on the engine's runtime; the disk work runs on `pool`.
// Returns the new folder or an error text: name + " is not a folder name", "this
// torrent has no folder of its own to rename", new + " already exists", "the
// torrent is gone", or the failing engine or file-system error.
[[nodiscard]] boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> async_rename_folder(
    boost::asio::thread_pool& pool, std::shared_ptr<swarmkeep::session::Session> engine, std::string info_hash,
    std::string new_name, std::optional<std::string> display_name);
// The same, blocking the caller on rt until it is over (a thread of its own: see block_on).
[[nodiscard]] std::expected<std::filesystem::path, std::string> rename_folder(
    swarmkeep::runtime::Runtime& rt, const std::shared_ptr<swarmkeep::session::Session>& engine,
    std::string_view info_hash, std::string_view new_name, const std::optional<std::string>& display_name);

}  // namespace bittorrent::session
