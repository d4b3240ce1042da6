// Moving and relocating data.
#include "bittorrent/move_storage.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "bittorrent/engine_lookup.hpp"
#include "bittorrent/own_files.hpp"
#include "core/detail/database_text.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/base/quote.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/runtime/spawn.hpp"
#include "swarmkeep/session/readd.hpp"
#include "swarmkeep/session/session.hpp"
#include "swarmkeep/torrent_metadata.hpp"

namespace bittorrent::session {

namespace fs = std::filesystem;
namespace ss = swarmkeep::session;
using swarmkeep::base::Error;
using swarmkeep::base::Status;

namespace {

constexpr std::string_view k_log_target = "ferrowisp_gui::bittorrent::session";
// The names a re-add is recorded under when its own step changes the data.
constexpr std::string_view k_move_operation = "move";
// finish_interrupted_readd compares the recorded operation with these two texts. A changed value
// would make it treat an interrupted move or rename as a re-add that touched no data.
constexpr std::string_view k_rename_operation = "rename";

// Looks at the entry itself and does not follow links, so a dangling symbolic link still counts as
// present and is never taken for a free place.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Whether the copy of a file is on disk, so that its source may go.
std::error_code sync_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {errno, std::generic_category()};
    }
    // errno is copied here, before close can change it.
    std::error_code ec;
    if (::fsync(fd) != 0) {
        ec = {errno, std::generic_category()};
    }
    ::close(fd);
    return ec;
}

// The one hook that hold_file_moves sets and move_one calls. As a function-local static it is
// built on first use, so it does not depend on initialisation order between source files.
std::function<void(const fs::path&, const fs::path&)>& move_hold() {
    static std::function<void(const fs::path&, const fs::path&)> hold;
    return hold;
}

// Tries the cheapest way first: a rename that refuses to replace, then a plain rename where that
// flag is not supported, then copy, sync and delete. On success only the destination is left. If
// just the last delete fails, both files are there, which folder_after_move and partial_copy_of
// allow for.
Status move_one(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    // A rename does not create missing parents. Folders that already exist are no error here.
    fs::create_directories(destination.parent_path(), ec);
    if (ec) {
        return swarmkeep::base::fail(Error("creating " + destination.parent_path().string(), Error::system(ec)));
    }
    // Runs after the parent folder exists and before the file is touched, so a hook that waits
    // holds the move between two files.
    if (const auto& hold = move_hold()) {
        hold(source, destination);
    }
    // A rename that would replace a file is refused: nothing is ever overwritten.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
        return {};
    }
    // Kept from errno at once. Apart from an existing destination, any error that remains after
    // the next two checks leads to the copy, not only the one for crossing file systems.
    ec = {errno, std::generic_category()};
    if (ec == std::errc::invalid_argument) {
        // A file system that cannot refuse: the destination was checked just before.
        if (present(destination)) {
            ec = std::make_error_code(std::errc::file_exists);
        } else {
            fs::rename(source, destination, ec);
            if (!ec) {
                return {};
            }
        }
    }
    if (ec == std::errc::file_exists) {
        return swarmkeep::base::fail(destination.string() + " already exists");
    }
    // Across file systems a rename cannot work: copy, then delete the source. The
    // copy refuses an existing destination; a copy that fails is taken back, and
    // the source goes only once its copy is on disk.
    const auto fail_copy = [&](std::error_code why) {
        // If the copy found a file already there, that file is not ours and must stay. After any
        // other error the destination can only be the cut-short copy.
        if (why != std::errc::file_exists) {
            // A separate code, so that a failed clean-up does not replace the reason that is
            // reported.
            std::error_code ignored;
            fs::remove(destination, ignored);
        }
        return swarmkeep::base::fail(Error("copying " + source.string() + " to " + destination.string(),
                                           Error::system(why ? why : std::make_error_code(std::errc::io_error))));
    };
    // With no options set, copy_file reports file_exists instead of overwriting. It can also
    // return false without an error code, which fail_copy then reports as an I/O error.
    if (!fs::copy_file(source, destination, fs::copy_options::none, ec) || ec) {
        return fail_copy(ec);
    }
    if (const auto synced = sync_file(destination)) {
        return fail_copy(synced);
    }
    // remove returns false without an error when the source was already gone; that counts as a
    // failure too.
    if (!fs::remove(source, ec) || ec) {
        return swarmkeep::base::fail(
            Error("removing " + source.string(), Error::system(ec ? ec : std::make_error_code(std::errc::io_error))));
    }
    return {};
}

// Paths relative to the output folder, in metadata order. Without metadata the list is empty, and
// the loops over it then do nothing.
std::vector<fs::path> relative_files(const swarmkeep::TorrentHandle& torrent) {
    std::vector<fs::path> out;
    if (const auto meta = torrent.metadata()) {
        for (const auto& f : meta->files()) {
            out.push_back(f.relative_filename);
        }
    }
    return out;
}

// Removes the folders a move emptied: those of the torrent's files below the old
// folder, deepest first, and the old folder itself when it is the torrent's own.
// Only empty folders go, never a link, never the folder above the old one.
void remove_emptied_folders(const fs::path& old_folder, const std::vector<fs::path>& files, bool own) {
    // A set, since many files share their folders: "a/b/1" and "a/b/2" add "a/b" and "a" once
    // each.
    std::set<fs::path> folders;
    for (const auto& rel : files) {
        // Climbs from "a/b/c.bin" to "a/b", then "a", and stops at the empty path. The root check
        // keeps absolute paths out: they would point outside the old folder, and the parent of "/"
        // is "/" again, so the loop would not end.
        for (fs::path p = rel.parent_path(); !p.empty() && p.has_relative_path() && !p.has_root_path();
             p = p.parent_path()) {
            folders.insert(p);
        }
    }
    std::vector<fs::path> ordered(folders.begin(), folders.end());
    // Deeper first, so each comes after the folders inside it.
    std::ranges::stable_sort(ordered, std::greater<>(),
                             [](const fs::path& p) { return std::distance(p.begin(), p.end()); });
    // The empty path stands for the old folder itself. It goes last because every other entry lies
    // inside it, and rmdir only removes an empty folder.
    if (own) {
        ordered.emplace_back();
    }
    for (const auto& rel : ordered) {
        const fs::path full = rel.empty() ? old_folder : old_folder / rel;
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(full, ec))) {
            // Refused for a folder that still holds anything: that stays.
            (void)::rmdir(full.c_str());
        }
    }
}

// Whether the folder that holds the torrent's files is the torrent's own: a
// torrent of several files whose folder bears its name.
bool is_own_folder(const swarmkeep::TorrentHandle& torrent, const fs::path& folder) {
    // The name has to match because the output folder may be shared: a torrent "Show" owns
    // /d/Show, but when its files lie directly in /d, that folder is not its own and is not
    // removed after a move.
    const auto meta = torrent.metadata();
    const auto name = torrent.name();
    return meta && meta->has_own_folder() && name && !name->empty() && folder.filename() == fs::path(*name);
}

// How a refusal names the torrent: its name, else its info hash.
std::string torrent_label(const swarmkeep::TorrentHandle& torrent) {
    if (auto name = torrent.name(); name && !name->empty()) {
        return *name;
    }
    return torrent.info_hash().to_hex();
}

// Turns the failed step into a message key. The caller names the key for a failed removal, as a
// move and a relocation word it differently; a failed add has one key for both. A failed snapshot
// is not reported.
void report_readd(const ReportError& report, const ss::ReaddError& e, std::string_view remove_key) {
    if (!report) {
        return;
    }
    switch (e.step) {
    case ss::ReaddStep::snapshot:
        break;
    case ss::ReaddStep::remove:
        report(remove_key, {e.error.chain()});
        break;
    case ss::ReaddStep::add:
        report("error_readd_failed", {e.error.chain()});
        break;
    }
}

}  // namespace

// Checks the disk only and changes nothing. None means the move may start; a text is the reason it
// may not.
std::optional<std::string> move_refusal(const fs::path& old_folder, const fs::path& new_folder,
                                        const std::vector<fs::path>& files) {
    std::error_code ec;
    // For the same folder reached by two paths, each file would otherwise be found in its own
    // place and refused. If either folder does not exist, equivalent gives no match and the checks
    // go on.
    if (fs::equivalent(old_folder, new_folder, ec) && !ec) {
        return std::nullopt;
    }
    // A missing target is fine, since move_one creates it. is_directory follows links, so a link
    // to a folder is accepted, while a plain file or a dangling link is refused.
    if (present(new_folder) && !fs::is_directory(new_folder, ec)) {
        return new_folder.string() + " is not a folder";
    }
    // Whether or not its own file is there: a file of the torrent that was never
    // written would otherwise take over the file found in its place.
    for (const auto& rel : files) {
        const auto destination = new_folder / rel;
        if (present(destination)) {
            return destination.string() + " already exists";
        }
    }
    return std::nullopt;
}

// Asks whether any of the files would land among the client's own files in new_folder. Without an
// OwnFiles there is nothing to compare with and nothing is refused.
std::optional<std::string> own_files_refusal(const OwnFiles* own, std::string_view name, const fs::path& new_folder,
                                             const std::vector<fs::path>& files) {
    if (own == nullptr) {
        return std::nullopt;
    }
    if (const auto place = own->first_own(new_folder, files)) {
        return "refusing to move " + std::string(name) + ": " + swarmkeep::base::debug_quoted_path(*place) +
               " would be saved among the client's own files";
    }
    return std::nullopt;
}

// Makes the checks of move_storage_task ahead of time, for a caller that only wants the answer. An
// unknown torrent or one without metadata gives none, because its files are not known.
std::optional<std::string> move_refusal(const ss::Session& engine, std::string_view info_hash, const fs::path& target,
                                        const OwnFiles* own) {
    const auto torrent = find_in_engine(engine, info_hash);
    if (!torrent || !torrent.metadata()) {
        return std::nullopt;
    }
    const auto files = relative_files(torrent);
    if (auto refused = own_files_refusal(own, torrent_label(torrent), target, files)) {
        return refused;
    }
    return move_refusal(torrent.output_folder(), target, files);
}

// Checks every destination before the first file is touched, then moves file by file and stops at
// the first failure. Files moved up to then stay in the new folder, so the caller has to ask
// folder_after_move where the data is.
Status move_torrent_files(const fs::path& old_folder, const fs::path& new_folder, const std::vector<fs::path>& files) {
    std::error_code ec;
    // move_refusal also answers none for the same folder, so without this return each file would
    // be renamed onto itself and fail as already existing.
    if (fs::equivalent(old_folder, new_folder, ec) && !ec) {
        return {};
    }
    if (auto refused = move_refusal(old_folder, new_folder, files)) {
        return swarmkeep::base::fail(std::move(*refused));
    }
    for (const auto& rel : files) {
        const auto source = old_folder / rel;
        // Files that were never written, such as ones not selected for download, are no error.
        if (!present(source)) {
            continue;
        }
        if (auto moved = move_one(source, new_folder / rel); !moved) {
            return moved;
        }
    }
    return {};
}

// Accepts a single path component: "Show 1" passes; "a/b", "..", and the empty text do not.
// Callers join the result to a parent folder, so a name that passes cannot lead out of it.
bool is_plain_name(std::string_view text) {
    // The length 3 is given because the text starts with a NUL, where a view built from the bare
    // literal would end at once. The backslash is refused too, although POSIX allows it in names.
    if (text.empty() || text == "." || text == ".." ||
        text.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos) {
        return false;
    }
    const fs::path p(text);
    std::size_t n = 0;
    for (const auto& part : p) {
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        ++n;
    }
    return n == 1 && !p.has_root_path();
}

DataFolder find_data_folder(const fs::path& folder, const std::optional<std::string>& name,
                            const fs::path& first_file) {
    return find_data_folder(folder, name, std::vector<fs::path>{first_file});
}

// Tries each file directly in the picked folder and then below the torrent's name; the first hit
// decides. With folder /d, name "Show" and file "e1.mkv" it looks for /d/e1.mkv, then
// /d/Show/e1.mkv, and the second hit gives /d/Show, marked as one level down.
DataFolder find_data_folder(const fs::path& folder, const std::optional<std::string>& name,
                            const std::vector<fs::path>& files) {
    for (const auto& rel : files) {
        if (present(folder / rel)) {
            return {folder, true, false};
        }
        if (name && present(folder / *name / rel)) {
            return {folder / *name, true, true};
        }
    }
    // None of the files is there: the picked folder is returned unchanged, marked as not found.
    return {folder, false, false};
}

// Finds where the data is after a move that may have stopped halfway, by the first file present on
// either side. The target is asked first, so a file that was copied but whose source could not be
// deleted counts as moved. With no file on either side the old folder stands.
fs::path folder_after_move(const fs::path& old_folder, const fs::path& target, const std::vector<fs::path>& files) {
    for (const auto& rel : files) {
        if (present(target / rel)) {
            return target;
        }
        if (present(old_folder / rel)) {
            return old_folder;
        }
    }
    return old_folder;
}

// Takes the torrent out of the engine, moves its files and puts it back where they ended up. The
// strings and shared pointers are taken by value because the coroutine goes on after its caller
// has returned; the runtime is a reference and must outlive it.
boost::asio::awaitable<void> move_storage_task(swarmkeep::runtime::Runtime& rt, std::shared_ptr<ss::Session> engine,
                                               std::string info_hash, std::string target, ReportError report,
                                               std::shared_ptr<const OwnFiles> own) {
    auto torrent = engine ? find_in_engine(*engine, info_hash) : swarmkeep::TorrentHandle{};
    if (!torrent || !torrent.metadata()) {
        co_return;
    }
    auto files = relative_files(torrent);
    if (files.empty()) {
        co_return;
    }
    const fs::path old_folder = torrent.output_folder();
    const fs::path target_folder(target);
    // Refused before the torrent leaves the engine: a move that cannot go through
    // changes nothing, and the torrent seeds on where it is.
    auto check = [&, label = torrent_label(torrent)] {
        auto refused = own_files_refusal(own.get(), label, target_folder, files);
        return refused ? refused : move_refusal(old_folder, target_folder, files);
    };
    if (auto refused = co_await swarmkeep::runtime::spawn_blocking(rt.blocking_pool(), std::move(check))) {
        if (report) {
            report("error_move_data_failed", {std::move(*refused)});
        }
        co_return;
    }
    // Asked before the torrent goes, whose handle the take-out consumes.
    const bool own_folder = is_own_folder(torrent, old_folder);
    // Filled before take_out, which consumes the handle these values come from. The folder
    // recorded at that point is the target, which finish_interrupted_readd later reads as the
    // planned one.
    ss::ReaddRequest request;
    request.output_folder = target_folder;
    request.paused = torrent.is_paused();
    request.check_when_paused = true;
    request.only_files = torrent.only_files();
    request.operation = std::string(k_move_operation);
    if (auto tiers = engine->tracker_tiers_of(torrent.info_hash()); !tiers.empty()) {
        request.tracker_tiers = std::move(tiers);
    }
    // From here until put_back the torrent is not in the engine, so no path in between may return
    // early.
    auto taken = co_await engine->take_out(std::move(torrent), request);
    if (!taken) {
        report_readd(report, taken.error(), "error_move_failed");
        co_return;
    }
    auto job = [&] {
        auto result = move_torrent_files(old_folder, target_folder, files);
        std::error_code ec;
        // Old folders are cleared only when every file was moved and the two folders really
        // differ; for the same folder there is nothing to tidy.
        if (result && !(fs::equivalent(old_folder, target_folder, ec) && !ec)) {
            remove_emptied_folders(old_folder, files, own_folder);
        }
        return result;
    };
    auto moved = co_await swarmkeep::runtime::spawn_blocking(rt.blocking_pool(), std::move(job));
    // A failed move is reported, but the task goes on: the torrent still has to be put back.
    if (!moved && report) {
        report("error_move_data_failed", {moved.error().chain()});
    }
    // Replaces the planned folder with the one that holds the data, so after a failed move the
    // torrent is not simply sent to the target.
    request.output_folder = folder_after_move(old_folder, target_folder, files);
    auto back = co_await engine->put_back(std::move(*taken), std::move(request));
    if (!back) {
        report_readd(report, back.error(), "error_move_failed");
    }
}

void move_storage(swarmkeep::runtime::Runtime& rt, std::shared_ptr<ss::Session> engine, std::string_view info_hash,
                  std::string_view target, ReportError report, std::shared_ptr<const OwnFiles> own) {
    // Runs to its end: cut short between taking the torrent out and putting it
    // back, it would leave the torrent out of the engine.
    swarmkeep::runtime::spawn_task(rt.executor(), swarmkeep::runtime::CancellationToken{}, k_log_target, "move_storage",
                                   move_storage_task(rt, std::move(engine), std::string(info_hash), std::string(target),
                                                     std::move(report), std::move(own)));
}

namespace {

// Takes everything by value, because set_location_task has returned by the time this runs.
boost::asio::awaitable<void> relocate(std::shared_ptr<ss::Session> engine, swarmkeep::TorrentHandle torrent,
                                      ss::ReaddRequest request, ReportError report) {
    auto back = co_await engine->readd_torrent(std::move(torrent), std::move(request));
    if (!back) {
        report_readd(report, back.error(), "error_set_location_failed");
    }
}

}  // namespace

// Does its checks at once in the calling thread and returns the re-add as a task that starts only
// when it is awaited or spawned. None means there is nothing to run: no such torrent, no metadata,
// or a refused folder. No file is moved here; only the folder the torrent uses changes.
std::optional<boost::asio::awaitable<void>> set_location_task(std::shared_ptr<ss::Session> engine,
                                                              std::string_view info_hash, std::string_view folder,
                                                              const ReportError& report, const OwnFiles* own) {
    auto torrent = engine ? find_in_engine(*engine, info_hash) : swarmkeep::TorrentHandle{};
    const auto meta = torrent ? torrent.metadata() : nullptr;
    if (!meta) {
        return std::nullopt;
    }
    // The answer for a torrent whose metadata lists no files: the folder is taken as given and
    // counts as found.
    DataFolder data{fs::path(folder), true, false};
    if (!meta->files().empty()) {
        const auto files = relative_files(torrent);
        data = find_data_folder(fs::path(folder), torrent.name(), files);
        // The torrent writes what it lacks there: the same places are refused as for a move.
        if (auto refused = own_files_refusal(own, torrent_label(torrent), data.folder, files)) {
            if (report) {
                report("error_set_location_failed", {std::move(*refused)});
            }
            return std::nullopt;
        }
        if (data.one_level_down) {
            swarmkeep::log::info(k_log_target, "data is one level down; using {}", data.folder.string());
        }
        // Missing data is reported but does not stop the relocation: the torrent is re-added in
        // the picked folder all the same, with check_when_paused left off.
        if (!data.found && report) {
            report("error_no_data_at", {std::string(folder)});
        }
    }
    ss::ReaddRequest request;
    request.output_folder = data.folder;
    request.paused = torrent.is_paused();
    request.check_when_paused = data.found;
    request.only_files = torrent.only_files();
    // Not one of the two operations finish_interrupted_readd acts on, since a relocation changes
    // no file.
    request.operation = "relocate";
    // Read before the engine pointer is moved into the task below.
    if (auto tiers = engine->tracker_tiers_of(torrent.info_hash()); !tiers.empty()) {
        request.tracker_tiers = std::move(tiers);
    }
    return relocate(std::move(engine), std::move(torrent), std::move(request), report);
}

void set_location(swarmkeep::runtime::Runtime& rt, std::shared_ptr<ss::Session> engine, std::string_view info_hash,
                  std::string_view folder, ReportError report) {
    if (auto task = set_location_task(std::move(engine), info_hash, folder, report)) {
        swarmkeep::runtime::spawn_task(rt.executor(), swarmkeep::runtime::CancellationToken{}, k_log_target,
                                       "set_location", std::move(*task));
    }
}

// The folder a rename may touch, or none if it may hold other data. It counts as the torrent's own
// if it bears the torrent's name or the shown name, or else if everything in it belongs to the
// torrent, which covers a folder that was renamed before.
std::optional<fs::path> own_folder(const ss::Session& engine, std::string_view info_hash,
                                   const std::optional<std::string>& display_name) {
    auto torrent = find_in_engine(engine, info_hash);
    const auto meta = torrent ? torrent.metadata() : nullptr;
    if (!meta || !meta->has_own_folder()) {
        return std::nullopt;
    }
    const fs::path folder = torrent.output_folder();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        return std::nullopt;
    }
    const std::string last = folder.filename().string();
    const auto name = torrent.name();
    if ((name && last == *name) || (display_name && last == *display_name)) {
        return folder;
    }
    // The first component of each file path, which is all a listing of the folder can show:
    // "sub/e1.mkv" gives "sub".
    std::set<std::string> top;
    for (const auto& f : meta->files()) {
        if (auto it = f.relative_filename.begin(); it != f.relative_filename.end()) {
            top.insert(it->string());
        }
    }
    fs::directory_iterator entries(folder, ec);
    if (ec) {
        return std::nullopt;
    }
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        if (ec) {
            return std::nullopt;
        }
        // One entry the torrent does not know makes the folder shared, and renaming it would carry
        // that entry along.
        if (!top.contains(entries->path().filename().string())) {
            return std::nullopt;
        }
    }
    return folder;
}

namespace {

// The same order as a move: take out, change the disk, put back. The folder is renamed as a whole,
// so the data is either all under the old name or all under the new one, and no search for the
// files is needed.
boost::asio::awaitable<std::expected<fs::path, std::string>> rename_and_readd(std::shared_ptr<ss::Session> engine,
                                                                              swarmkeep::TorrentHandle torrent,
                                                                              fs::path own, fs::path renamed,
                                                                              boost::asio::thread_pool& pool) {
    using Out = std::expected<fs::path, std::string>;
    ss::ReaddRequest request;
    request.output_folder = renamed;
    request.paused = torrent.is_paused();
    request.check_when_paused = true;
    request.only_files = torrent.only_files();
    request.operation = std::string(k_rename_operation);
    if (auto tiers = engine->tracker_tiers_of(torrent.info_hash()); !tiers.empty()) {
        request.tracker_tiers = std::move(tiers);
    }
    auto taken = co_await engine->take_out(std::move(torrent), request);
    if (!taken) {
        co_return Out(std::unexpect, taken.error().error.chain());
    }
    // Returns the failure as text instead of ending the coroutine, because the torrent has to be
    // put back in either case.
    auto job = [&]() -> std::optional<std::string> {
        std::error_code ec;
        fs::rename(own, renamed, ec);
        if (ec) {
            return Error("renaming " + own.string() + " to " + renamed.string(), Error::system(ec)).chain();
        }
        return std::nullopt;
    };
    const auto failure = co_await swarmkeep::runtime::spawn_blocking(pool, std::move(job));
    // After a failed rename the data is still under the old name, so the torrent returns there.
    request.output_folder = failure ? own : renamed;
    auto back = co_await engine->put_back(std::move(*taken), std::move(request));
    // This error is answered before a failed rename, since it means the torrent did not get back
    // into the engine.
    if (!back) {
        co_return Out(std::unexpect, back.error().error.chain());
    }
    if (failure) {
        co_return Out(std::unexpect, *failure);
    }
    co_return renamed;
}

}  // namespace

// Trims and checks the new name, then hands over to rename_and_readd. Renaming /d/Old to "New"
// gives /d/New; the folder keeps its parent. The answer is the folder's new path, or a text saying
// why it was not renamed.
boost::asio::awaitable<std::expected<fs::path, std::string>> async_rename_folder(
    boost::asio::thread_pool& pool, std::shared_ptr<ss::Session> engine, std::string info_hash, std::string new_name,
    std::optional<std::string> display_name) {
    using Out = std::expected<fs::path, std::string>;
    // What the checks found: the torrent and its folders, or the answer already.
    struct Plan {
        swarmkeep::TorrentHandle torrent;
        fs::path own;
        fs::path renamed;
    };
    // They look at the disk: off the network threads.
    auto check = [&]() -> std::expected<Plan, Out> {
        const std::string trimmed(core::detail::trim_whitespace(new_name));
        if (!is_plain_name(trimmed)) {
            return std::unexpected(Out(std::unexpect, trimmed + " is not a folder name"));
        }
        const auto own = engine ? own_folder(*engine, info_hash, display_name) : std::nullopt;
        if (!own) {
            return std::unexpected(Out(std::unexpect, "this torrent has no folder of its own to rename"));
        }
        const fs::path renamed = own->parent_path() / trimmed;
        if (renamed == *own) {
            return std::unexpected(Out(renamed));
        }
        // Checked here because a plain rename may replace an empty folder of that name.
        if (present(renamed)) {
            return std::unexpected(Out(std::unexpect, renamed.string() + " already exists"));
        }
        auto torrent = find_in_engine(*engine, info_hash);
        if (!torrent || !torrent.metadata()) {
            return std::unexpected(Out(std::unexpect, "the torrent is gone"));
        }
        return Plan{std::move(torrent), *own, renamed};
    };
    auto plan = co_await swarmkeep::runtime::spawn_blocking(pool, std::move(check));
    if (!plan) {
        co_return std::move(plan.error());
    }
    co_return co_await rename_and_readd(std::move(engine), std::move(plan->torrent), std::move(plan->own),
                                        std::move(plan->renamed), pool);
}

// Blocks the calling thread until the rename and the re-add are done. The views are copied into
// strings for the coroutine.
std::expected<fs::path, std::string> rename_folder(swarmkeep::runtime::Runtime& rt,
                                                   const std::shared_ptr<ss::Session>& engine,
                                                   std::string_view info_hash, std::string_view new_name,
                                                   const std::optional<std::string>& display_name) {
    return swarmkeep::runtime::block_on(rt, async_rename_folder(rt.blocking_pool(), engine, std::string(info_hash),
                                                                std::string(new_name), display_name));
}

// An empty function switches the hook off, since move_one tests it before the call.
void hold_file_moves(std::function<void(const fs::path& source, const fs::path& destination)> hold) {
    move_hold() = std::move(hold);
}

namespace {

// Whether the file at destination is a copy of source cut short: a plain file of
// at most the source's length holding the source's first bytes. A file that is
// anything else was not written by the move.
bool partial_copy_of(const fs::path& destination, const fs::path& source) {
    std::error_code ec;
    // The destination is looked at without following links, because the move's copy step writes a
    // plain file there; the source may be reached through one.
    if (!fs::is_regular_file(fs::symlink_status(destination, ec)) || !fs::is_regular_file(source, ec)) {
        return false;
    }
    const auto copied = fs::file_size(destination, ec);
    // The second call is left out after an error, as a successful file_size would clear ec and
    // hide the first failure.
    const auto whole = ec ? 0 : fs::file_size(source, ec);
    if (ec || copied > whole) {
        return false;
    }
    std::ifstream a(destination, std::ios::binary);
    std::ifstream b(source, std::ios::binary);
    std::vector<char> x(64 * 1024);
    std::vector<char> y(x.size());
    // Compares in blocks of 64 KiB: a copy of 150 KiB takes 64, 64 and 22. An empty destination
    // skips the loop and counts as a copy cut short; so does a whole copy whose source was not yet
    // deleted.
    for (std::uintmax_t left = copied; left > 0;) {
        const auto n = static_cast<std::streamsize>(std::min<std::uintmax_t>(left, x.size()));
        if (!a.read(x.data(), n) || !b.read(y.data(), n) || !std::equal(x.begin(), x.begin() + n, y.begin())) {
            return false;
        }
        left -= static_cast<std::uintmax_t>(n);
    }
    return true;
}

}  // namespace

// Completes a move that was interrupted. An empty FinishedMove means the files are in the new
// folder or the two folders are the same; one that carries a path means that foreign file was in
// the way and the move was undone.
swarmkeep::base::Result<FinishedMove> finish_move(const fs::path& old_folder, const fs::path& new_folder,
                                                  const std::vector<fs::path>& files) {
    std::error_code ec;
    if (fs::equivalent(old_folder, new_folder, ec) && !ec) {
        return FinishedMove{};
    }
    // The move began only where no destination existed, so beside a source still
    // there it can have left only a copy cut short; any other file was put there
    // since, and the move is taken back rather than replace it.
    for (const auto& rel : files) {
        const auto source = old_folder / rel;
        const auto destination = new_folder / rel;
        if (present(source) && present(destination) && !partial_copy_of(destination, source)) {
            if (auto back = undo_move(old_folder, new_folder, files); !back) {
                return std::unexpected(std::move(back.error()));
            }
            return FinishedMove{destination};
        }
    }
    // Starts as success and keeps only the first failure. The loop goes on after it, so as many
    // files as possible reach the new folder.
    Status first;
    for (const auto& rel : files) {
        const auto source = old_folder / rel;
        if (!present(source)) {
            continue;
        }
        // A copy cut short (checked above): made again from the source, whole.
        const auto destination = new_folder / rel;
        // The partial copy has to go first, because move_one refuses an existing destination.
        if (present(destination)) {
            fs::remove(destination, ec);
            if (ec && first) {
                first = swarmkeep::base::fail(Error("removing " + destination.string(), Error::system(ec)));
            }
        }
        if (auto moved = move_one(source, destination); !moved && first) {
            first = std::move(moved);
        }
    }
    if (!first) {
        return std::unexpected(std::move(first.error()));
    }
    return FinishedMove{};
}

// Decides per file: nothing in the new folder, skip; only there, move it back; in both places,
// delete the new one if it is a copy of the source, whole or cut short, and otherwise leave both.
// It goes on after a failure and returns the first one.
Status undo_move(const fs::path& old_folder, const fs::path& new_folder, const std::vector<fs::path>& files) {
    std::error_code ec;
    if (fs::equivalent(old_folder, new_folder, ec) && !ec) {
        return {};
    }
    Status first;
    for (const auto& rel : files) {
        const auto moved = new_folder / rel;
        const auto source = old_folder / rel;
        if (!present(moved)) {
            continue;
        }
        if (!present(source)) {
            if (auto back = move_one(moved, source); !back && first) {
                first = std::move(back);
            }
        } else if (partial_copy_of(moved, source)) {
            // The copy the move was cutting short; any other file stays.
            fs::remove(moved, ec);
            if (ec && first) {
                first = swarmkeep::base::fail(Error("removing " + moved.string(), Error::system(ec)));
            }
        }
    }
    return first;
}

// Brings the disk into a settled state after a run ended between take-out and put-back, and
// returns the folder the torrent should be re-added with. Failures are logged, not returned, so
// the caller gets a folder in every case.
fs::path finish_interrupted_readd(const swarmkeep::session::InterruptedReadd& readd, const OwnFiles* own) {
    const fs::path& planned = readd.request.output_folder;
    // Stands in for the name in the messages, as only the record of the re-add is at hand.
    const std::string hash = readd.info_hash.to_hex();
    if (readd.request.operation == k_move_operation) {
        // A move the last run was making among the client's own files (an older
        // version checked none) is taken back, not finished.
        if (auto refused = own_files_refusal(own, hash, planned, readd.files)) {
            swarmkeep::log::error(k_log_target, "{}; putting it back in {}", *refused, readd.from.string());
            if (auto back = undo_move(readd.from, planned, readd.files); !back) {
                swarmkeep::log::error(k_log_target, "the move of {} to {} could not be taken back: {}", hash,
                                      planned.string(), back.error().chain());
            }
            // The arguments are swapped on purpose: after an undo the original folder is the
            // target, and the planned one is the answer only when the first file found is still
            // there.
            return folder_after_move(planned, readd.from, readd.files);
        }
        auto finished = finish_move(readd.from, planned, readd.files);
        if (!finished) {
            swarmkeep::log::error(k_log_target, "the move of {} to {} could not be finished: {}", hash,
                                  planned.string(), finished.error().chain());
        } else if (finished->foreign) {
            swarmkeep::log::error(k_log_target,
                                  "the move of {} to {} was taken back: {} is not a file the move wrote, and stays",
                                  hash, planned.string(), swarmkeep::base::debug_quoted_path(*finished->foreign));
            return readd.from;
        } else {
            // The torrent's name is not known here: its own folder may stay, empty.
            remove_emptied_folders(readd.from, readd.files, false);
        }
        // Also reached after a failed finish, where some files may be on either side, so the disk
        // is asked again.
        return folder_after_move(readd.from, planned, readd.files);
    }
    if (readd.request.operation == k_rename_operation) {
        // If the new name exists, the rename was already done; if the old one is missing, there is
        // nothing left to rename. Both leave the planned folder as the answer.
        if (present(planned) || !present(readd.from)) {
            return planned;
        }
        std::error_code ec;
        fs::rename(readd.from, planned, ec);
        if (ec) {
            swarmkeep::log::error(k_log_target, "the rename of {} to {} could not be finished: {}", readd.from.string(),
                                  planned.string(), ec.message());
            return readd.from;
        }
        return planned;
    }
    // Any other operation changed no data, so the recorded folder still holds.
    return planned;
}

}  // namespace bittorrent::session
