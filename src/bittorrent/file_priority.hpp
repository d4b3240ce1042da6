// File priorities of a torrent: the stored values that differ from Normal, and what
// the engine gets from them, the set of selected files and the file order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bittorrent/report.hpp"
#include "core/configuration.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio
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
// The rows store_add_selection writes, for a caller that writes them with others.
[[nodiscard]] std::vector<std::pair<std::int64_t, std::int64_t>> add_selection_rows(
    const core::DatabaseHandle& database, std::string_view info_hash, const swarmkeep::TorrentHandle& added,
    const std::vector<std::uint64_t>& only_files);

// Hands the stored selection and order to the engine, when it holds the torrent
// with its metadata; done once the engine took it. Awaited on the engine's
// runtime; the stored rows are read on `pool`. A refused selection is reported
// as "error_file_selection_failed".
boost::asio::awaitable<void> apply_stored_priorities(boost::asio::thread_pool& pool, core::Configuration config,
                                                     std::shared_ptr<swarmkeep::session::Session> engine,
                                                     std::string info_hash, ReportError report);

// Stores the clamped priority (on `pool`) and hands the new selection and order to
// the engine, as apply_stored_priorities does.
boost::asio::awaitable<void> set_file_priority(boost::asio::thread_pool& pool, core::Configuration config,
                                               std::shared_ptr<swarmkeep::session::Session> engine,
                                               std::string info_hash, std::size_t file_index, std::int64_t priority,
                                               ReportError report);
// The same for several files (file index, priority) at once: one stored change
// and one hand-over to the engine.
boost::asio::awaitable<void> set_file_priorities(boost::asio::thread_pool& pool, core::Configuration config,
                                                 std::shared_ptr<swarmkeep::session::Session> engine,
                                                 std::string info_hash,
                                                 std::vector<std::pair<std::size_t, std::int64_t>> priorities,
                                                 ReportError report);

}  // namespace bittorrent::session
