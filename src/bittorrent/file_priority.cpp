// File priorities.
#include "bittorrent/file_priority.hpp"

#include <algorithm>
#include <numeric>

#include <boost/asio/thread_pool.hpp>

#include "bittorrent/engine_lookup.hpp"
#include "core/torrent_records.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/session/session.hpp"
#include "swarmkeep/torrent_handle.hpp"
#include "swarmkeep/torrent_metadata.hpp"

namespace bittorrent::session {

namespace asio = boost::asio;

namespace {
// Keeps file priorities in the database and carries them to the engine as a set of files to
// download and an order to fetch them in. The setters store clamped rows on the blocking pool,
// then run apply_stored_priorities, which reads the whole map back, so the engine follows the
// table and not the arguments. In the other direction, the selection functions turn a list of
// chosen files into skip rows. A file without a row counts as selected, with priority 1.
constexpr std::string_view k_log_target = "ferrowisp_gui::bittorrent::session";
}  // namespace

FilePriority clamp_priority(std::int64_t value) noexcept {
    // The clamp works on the 64-bit value before the cast, so a large number cannot wrap into the
    // range: -5 gives 0 (skip) and 9 gives 3.
    return static_cast<FilePriority>(std::clamp<std::int64_t>(value, 0, 3));
}

std::set<std::size_t> selected_files(std::size_t n, const std::map<std::int64_t, std::int64_t>& stored) {
    std::set<std::size_t> out;
    for (std::size_t i = 0; i < n; ++i) {
        const auto it = stored.find(static_cast<std::int64_t>(i));
        // Only an explicit 0 leaves a file out. With n = 3 and stored {1: 0, 7: 0} the result is
        // {0, 2}; the row for 7 is never looked up, as it lies past the last file.
        if (it == stored.end() || it->second != 0) {
            out.insert(i);
        }
    }
    return out;
}

std::vector<std::size_t> file_order(std::size_t n, const std::map<std::int64_t, std::int64_t>& stored) {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    const auto prio = [&](std::size_t i) {
        const auto it = stored.find(static_cast<std::int64_t>(i));
        return it == stored.end() ? std::int64_t{1} : it->second;
    };
    // Highest priority first; the sort must be stable so that equal files stay in index order.
    // With n = 4 and stored {0: 0, 2: 3} the priorities are 0, 1, 3, 1 and the order is 2, 1, 3,
    // 0. Skipped files stay in the list, at its end.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return prio(a) > prio(b); });
    return order;
}

std::vector<std::pair<std::int64_t, std::int64_t>> skip_rows_for(std::size_t n, const std::vector<std::size_t>& only,
                                                                 const std::map<std::int64_t, std::int64_t>& stored) {
    std::vector<bool> kept(n, false);
    for (const std::size_t i : only) {
        // Indexes past the last file are dropped here, as they would write outside the vector.
        if (i < n) {
            kept[i] = true;
        }
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> rows;
    for (std::size_t i = 0; i < n; ++i) {
        // A file that already has a row keeps it, whatever its value, so a stored priority is not
        // overwritten by the selection. With n = 4, only = {0, 9} and stored {1: 2}, the rows are
        // (2, 0) and (3, 0).
        if (!kept[i] && !stored.contains(static_cast<std::int64_t>(i))) {
            rows.emplace_back(static_cast<std::int64_t>(i), static_cast<std::int64_t>(FilePriority::Skip));
        }
    }
    return rows;
}

namespace {

void store_selection(const core::DatabaseHandle& database, std::string_view info_hash, std::size_t n,
                     const std::vector<std::size_t>& only) {
    auto stored = core::database::torrent_file_priorities(database, info_hash);
    // Without the stored map there is no telling which files already have rows, so nothing is
    // written.
    if (!stored) {
        swarmkeep::log::warn(k_log_target, "{}: could not read the file priorities: {}", info_hash,
                             stored.error().chain());
        return;
    }
    const auto rows = skip_rows_for(n, only, *stored);
    if (rows.empty()) {
        return;
    }
    core::log_write_failure("torrent file priorities", info_hash,
                            core::database::set_file_priorities(database, info_hash, rows));
    swarmkeep::log::debug(k_log_target, "{} stores {} left-out file(s) of its selection", info_hash, rows.size());
}

}  // namespace

void store_engine_selection(const core::DatabaseHandle& database, std::string_view info_hash,
                            const swarmkeep::TorrentHandle& torrent) {
    // No list at all ends the function below, but a list that is present and empty goes on and
    // marks each file without a row as skipped.
    const auto only = torrent ? torrent.only_files() : std::nullopt;
    const auto meta = only ? torrent.metadata() : nullptr;
    if (!meta) {
        return;
    }
    store_selection(database, info_hash, meta->files().size(), *only);
}

// Works out the same rows as store_add_selection but leaves the writing to the caller. An empty
// result can mean no metadata, a failed read or nothing to skip.
std::vector<std::pair<std::int64_t, std::int64_t>> add_selection_rows(const core::DatabaseHandle& database,
                                                                      std::string_view info_hash,
                                                                      const swarmkeep::TorrentHandle& added,
                                                                      const std::vector<std::uint64_t>& only_files) {
    const auto meta = added ? added.metadata() : nullptr;
    if (!meta) {
        return {};
    }
    auto stored = core::database::torrent_file_priorities(database, info_hash);
    if (!stored) {
        swarmkeep::log::warn(k_log_target, "{}: could not read the file priorities: {}", info_hash,
                             stored.error().chain());
        return {};
    }
    return skip_rows_for(meta->files().size(), std::vector<std::size_t>(only_files.begin(), only_files.end()), *stored);
}

void store_add_selection(const core::DatabaseHandle& database, std::string_view info_hash,
                         const swarmkeep::TorrentHandle& added, const std::vector<std::uint64_t>& only_files) {
    const auto meta = added ? added.metadata() : nullptr;
    if (!meta) {
        return;
    }
    // The selection comes from the add's own list, not from the handle, which serves here only for
    // the file count.
    store_selection(database, info_hash, meta->files().size(),
                    std::vector<std::size_t>(only_files.begin(), only_files.end()));
}

asio::awaitable<void> apply_stored_priorities(asio::thread_pool& pool, core::Configuration config,
                                              std::shared_ptr<swarmkeep::session::Session> engine,
                                              std::string info_hash, ReportError report) {
    auto torrent = engine ? find_in_engine(*engine, info_hash) : swarmkeep::TorrentHandle{};
    const auto meta = torrent ? torrent.metadata() : nullptr;
    if (!meta) {
        co_return;
    }
    const std::size_t n = meta->files().size();
    // The references stay valid on the pool thread because the parameters live in the coroutine's
    // frame, which is suspended until the read ends.
    auto read = [&config, &info_hash] { return core::database::torrent_file_priorities(config.database(), info_hash); };
    auto stored = co_await swarmkeep::runtime::spawn_blocking(pool, std::move(read));
    const std::map<std::int64_t, std::int64_t> map =
        stored ? std::move(*stored) : std::map<std::int64_t, std::int64_t>{};
    // The selection goes first: if the engine refuses it, the error is reported and the fetch
    // order stays as it was.
    auto applied = co_await engine->update_only_files(torrent, selected_files(n, map));
    if (!applied) {
        if (report) {
            report("error_file_selection_failed", {applied.error().chain()});
        }
        co_return;
    }
    const auto order = file_order(n, map);
    torrent.set_file_priority_order(order);
}

asio::awaitable<void> set_file_priority(asio::thread_pool& pool, core::Configuration config,
                                        std::shared_ptr<swarmkeep::session::Session> engine, std::string info_hash,
                                        std::size_t file_index, std::int64_t priority, ReportError report) {
    const auto clamped = static_cast<std::int64_t>(clamp_priority(priority));
    // A storage failure is logged: the engine is still updated from what is stored.
    auto store = [&] {
        core::log_write_failure("torrent file priority", info_hash,
                                core::database::set_file_priority(config.database(), info_hash,
                                                                  static_cast<std::int64_t>(file_index), clamped));
    };
    // Awaited before the priorities are applied, since that step reads the table again and must
    // find the new row.
    co_await swarmkeep::runtime::spawn_blocking(pool, std::move(store));
    swarmkeep::log::debug(k_log_target, "{} file {} set to priority {}", info_hash, file_index, clamped);
    // config and info_hash may be moved only now: the store step used them by reference and has
    // ended.
    co_await apply_stored_priorities(pool, std::move(config), std::move(engine), std::move(info_hash),
                                     std::move(report));
}

asio::awaitable<void> set_file_priorities(asio::thread_pool& pool, core::Configuration config,
                                          std::shared_ptr<swarmkeep::session::Session> engine, std::string info_hash,
                                          std::vector<std::pair<std::size_t, std::int64_t>> priorities,
                                          ReportError report) {
    // An empty batch ends here, with no write and no new push to the engine.
    if (priorities.empty()) {
        co_return;
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> rows;
    rows.reserve(priorities.size());
    for (const auto& [file_index, priority] : priorities) {
        // Each value is clamped on its own: (0, 7) and (2, -1) are stored as (0, 3) and (2, 0).
        rows.emplace_back(static_cast<std::int64_t>(file_index), static_cast<std::int64_t>(clamp_priority(priority)));
    }
    auto store = [&] {
        core::log_write_failure("torrent file priorities", info_hash,
                                core::database::set_file_priorities(config.database(), info_hash, rows));
    };
    co_await swarmkeep::runtime::spawn_blocking(pool, std::move(store));
    swarmkeep::log::debug(k_log_target, "{} priorities of {} files set", info_hash, rows.size());
    // One pass after the whole batch is stored, so the engine gets a single selection and order
    // however many files changed.
    co_await apply_stored_priorities(pool, std::move(config), std::move(engine), std::move(info_hash),
                                     std::move(report));
}

}  // namespace bittorrent::session
