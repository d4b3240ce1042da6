// File priorities of a torrent: the stored values that differ from Normal, and what
// the engine gets from them, the set of selected files and the file order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "bittorrent/report.hpp"
#include "core/configuration.hpp"

namespace swarmkeep::runtime {
class Runtime;
}  // namespace swarmkeep::runtime
namespace swarmkeep::session {
class Session;
}  // namespace swarmkeep::session
namespace swarmkeep {
class TorrentHandle;
}  // namespace swarmkeep

namespace bittorrent::session {

enum class FilePriority : std::int64_t {
    Skip = 0,
    Normal = 1,
    High = 2,
    Maximum = 3,
};

// Below 0 is Skip, above 3 is Maximum.
[[nodiscard]] FilePriority clamp_priority(std::int64_t value) noexcept;

// Every index below n whose stored priority is not Skip; rows at n and above are ignored.
[[nodiscard]] std::set<std::size_t> selected_files(std::size_t n, const std::map<std::int64_t, std::int64_t>& stored);
// Indices below n by priority, highest first (a missing row is Normal), stable.
[[nodiscard]] std::vector<std::size_t> file_order(std::size_t n, const std::map<std::int64_t, std::int64_t>& stored);

// The Skip rows that make the stored priorities hold a selection the engine was
// given (the Add dialog's, or one from before the rows were kept): each file below
// n that `only` leaves out and that has no stored row. Files with a row keep it.
[[nodiscard]] std::vector<std::pair<std::int64_t, std::int64_t>> skip_rows_for(
    std::size_t n, const std::vector<std::size_t>& only, const std::map<std::int64_t, std::int64_t>& stored);

// Stores the engine's selection of the torrent as its priorities (see skip_rows_for),
// so that a later change, which rebuilds the selection from the stored rows, keeps
// the files left out. Needs the torrent's row; does nothing without metadata or
// when every file is selected. Blocking: call it off the runtime's threads.
void store_engine_selection(const core::DatabaseHandle& database, std::string_view info_hash,
                            const swarmkeep::TorrentHandle& torrent);
// The same for the selection an add asked for, `added` being the torrent the
// engine answered that add with: read from it, not from the engine's table, which
// a re-add may have taken the torrent out of meanwhile.
void store_add_selection(const core::DatabaseHandle& database, std::string_view info_hash,
                         const swarmkeep::TorrentHandle& added, const std::vector<std::uint64_t>& only_files);

// Hands the stored selection and order to the engine, when it holds the torrent
// with its metadata, blocking the caller on rt. Never call it from a thread of rt.
// A refused selection is reported as "error_file_selection_failed".
void apply_stored_priorities(swarmkeep::runtime::Runtime& rt, const core::Configuration& config,
                             const std::shared_ptr<swarmkeep::session::Session>& engine, std::string_view info_hash,
                             const ReportError& report);

// Stores the clamped priority and hands the new selection and order to the engine,
// blocking the caller on rt until the engine took it. Never call it from a thread
// of rt. A refused selection is reported as "error_file_selection_failed".
void set_file_priority(swarmkeep::runtime::Runtime& rt, const core::Configuration& config,
                       const std::shared_ptr<swarmkeep::session::Session>& engine, std::string_view info_hash,
                       std::size_t file_index, std::int64_t priority, const ReportError& report);
// The same for several files (file index, priority) at once: one stored change
// and one hand-over to the engine.
void set_file_priorities(swarmkeep::runtime::Runtime& rt, const core::Configuration& config,
                         const std::shared_ptr<swarmkeep::session::Session>& engine, std::string_view info_hash,
                         const std::vector<std::pair<std::size_t, std::int64_t>>& priorities,
                         const ReportError& report);

}  // namespace bittorrent::session
