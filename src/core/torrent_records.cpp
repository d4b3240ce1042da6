// Accessors over torrent, torrent_magnet_uri, torrent_tracker and torrent_file_priority.
#include "core/torrent_records.hpp"

#include <charconv>

#include "core/configuration.hpp"
#include "core/detail/database_statements.hpp"
#include "core/detail/database_text.hpp"

namespace core::database {

using core::detail::Cache;
using core::detail::execute;
using core::detail::query;
using core::detail::query_i64_map;
using core::detail::query_one;

namespace {

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

Result<ShareLimits> read_limits(const sqlite::Statement& s, int first) {
    auto ratio = s.get_opt_f64(first);
    if (!ratio) {
        return fail(std::move(ratio.error()));
    }
    auto minutes = s.get_opt_i64(first + 1);
    if (!minutes) {
        return fail(std::move(minutes.error()));
    }
    return ShareLimits{*ratio, *minutes};
}

}  // namespace

Result<std::vector<std::string>> list_info_hashes(const DatabaseHandle& handle) {
    return access(handle, [](sqlite::Connection& c) {
        return query<std::string>(c, "select info_hash from torrent",
                                  [](const sqlite::Statement& s) { return s.get_text(0); });
    });
}

Result<std::vector<TorrentRow>> list_torrents(const DatabaseHandle& handle) {
    return access(handle, [](sqlite::Connection& c) {
        return query<TorrentRow>(
            c,
            "select info_hash, queue_position, label_id, added_on, completed_on, uploaded_bytes, display_name from "
            "torrent",
            [](const sqlite::Statement& s) -> Result<TorrentRow> {
                TorrentRow row;
                auto hash = s.get_text(0);
                auto position = s.get_i64(1);
                auto label = s.get_opt_i32(2);
                auto added = s.get_opt_i64(3);
                auto completed = s.get_opt_i64(4);
                auto uploaded = s.get_i64(5);
                auto name = s.get_opt_text(6);
                if (!hash)
                    return fail(std::move(hash.error()));
                if (!position)
                    return fail(std::move(position.error()));
                if (!label)
                    return fail(std::move(label.error()));
                if (!added)
                    return fail(std::move(added.error()));
                if (!completed)
                    return fail(std::move(completed.error()));
                if (!uploaded)
                    return fail(std::move(uploaded.error()));
                if (!name)
                    return fail(std::move(name.error()));
                return TorrentRow{std::move(*hash), *position, *label, *added, *completed, *uploaded, std::move(*name)};
            });
    });
}

std::string confinement_text(const Confinement& confinement) {
    std::string out;
    const auto field = [&out](char tag, std::string_view text) {
        out += tag;
        out += std::to_string(text.size());
        out += ':';
        out += text;
    };
    if (confinement.refuse_unverified_files) {
        field('r', "");
    }
    if (confinement.folder) {
        field('f', *confinement.folder);
    }
    for (const auto& folder : confinement.folders) {
        field('d', folder);
    }
    return out;
}

Confinement read_confinement(std::string_view text) {
    Confinement out;
    while (!text.empty()) {
        const char tag = text.front();
        const auto colon = text.find(':');
        std::size_t size = 0;
        const auto digits = text.substr(1, colon == std::string_view::npos ? 0 : colon - 1);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
        if (colon == std::string_view::npos || digits.empty() || ec != std::errc() ||
            end != digits.data() + digits.size() || size > text.size() - colon - 1) {
            return Confinement{};
        }
        const std::string_view value = text.substr(colon + 1, size);
        text.remove_prefix(colon + 1 + size);
        if (tag == 'd') {
            out.folders.emplace_back(value);
        } else if (tag == 'f') {
            out.folder.emplace(value);
        } else if (tag == 'r') {
            out.refuse_unverified_files = true;
        }
    }
    return out;
}

Result<std::optional<Confinement>> torrent_confinement(const DatabaseHandle& handle, std::string_view info_hash) {
    return access(handle, [&](sqlite::Connection& c) -> Result<std::optional<Confinement>> {
        auto text = query_one<std::optional<std::string>>(
            c, "select confinement from torrent where info_hash = ?1",
            [](const sqlite::Statement& s) { return s.get_opt_text(0); }, info_hash);
        if (!text) {
            return fail(std::move(text.error()));
        }
        if (!*text || !**text) {
            return std::optional<Confinement>();
        }
        return std::optional<Confinement>(read_confinement(***text));
    });
}

Result<std::map<std::string, Confinement>> all_confinements(const DatabaseHandle& handle) {
    return access(handle, [](sqlite::Connection& c) -> Result<std::map<std::string, Confinement>> {
        auto rows = query<std::pair<std::string, std::string>>(
            c, "select info_hash, confinement from torrent where confinement is not null",
            [](const sqlite::Statement& s) -> Result<std::pair<std::string, std::string>> {
                auto hash = s.get_text(0);
                if (!hash) {
                    return fail(std::move(hash.error()));
                }
                auto text = s.get_text(1);
                if (!text) {
                    return fail(std::move(text.error()));
                }
                return std::pair(std::move(*hash), std::move(*text));
            });
        if (!rows) {
            return fail(std::move(rows.error()));
        }
        std::map<std::string, Confinement> out;
        for (auto& [hash, text] : *rows) {
            out.emplace(std::move(hash), read_confinement(text));
        }
        return out;
    });
}

Result<std::optional<MagnetRow>> get_torrent_magnet(const DatabaseHandle& handle, std::string_view info_hash) {
    return access(handle, [&](sqlite::Connection& c) {
        return query_one<MagnetRow>(
            c, "select magnet_uri, save_path from torrent_magnet_uri where info_hash = ?1",
            [](const sqlite::Statement& s) -> Result<MagnetRow> {
                auto uri = s.get_text(0);
                if (!uri)
                    return fail(std::move(uri.error()));
                auto path = s.get_text(1);
                if (!path)
                    return fail(std::move(path.error()));
                return MagnetRow{std::move(*uri), std::move(*path)};
            },
            info_hash);
    });
}

Result<std::int64_t> insert_torrent(const DatabaseHandle& handle, std::string_view info_hash,
                                    std::optional<std::int32_t> label_id, std::chrono::system_clock::time_point added,
                                    bool at_top) {
    const std::int64_t seconds = unix_seconds(added);
    return access(handle, [&](sqlite::Connection& c) -> Result<std::int64_t> {
        if (!at_top) {
            return execute(c, Cache::prepare_each_time,
                           "insert into torrent (info_hash, queue_position, label_id, added_on) values (?1, "
                           "(select count(*) from torrent), ?2, ?3) on conflict (info_hash) do nothing",
                           info_hash, label_id, seconds);
        }
        // Shifting every row before an insert that then finds the torrent stored
        // would leave a gap at 0 and a duplicate: move a stored torrent instead.
        return core::detail::in_transaction(c, [&]() -> Result<std::int64_t> {
            auto existing = query_one<std::int64_t>(
                c, "select queue_position from torrent where info_hash = ?1",
                [](const sqlite::Statement& s) { return s.get_i64(0); }, info_hash);
            if (!existing) {
                return fail(std::move(existing.error()));
            }
            if (*existing) {
                auto shifted = execute(
                    c, Cache::cached,
                    "update torrent set queue_position = queue_position + 1 where queue_position < ?1", **existing);
                if (!shifted) {
                    return fail(std::move(shifted.error()));
                }
                auto moved = execute(c, Cache::prepare_each_time,
                                     "update torrent set queue_position = 0 where info_hash = ?1", info_hash);
                if (!moved) {
                    return fail(std::move(moved.error()));
                }
                return std::int64_t{0};
            }
            auto shifted = execute(c, Cache::cached, "update torrent set queue_position = queue_position + 1");
            if (!shifted) {
                return fail(std::move(shifted.error()));
            }
            return execute(c, Cache::prepare_each_time,
                           "insert into torrent (info_hash, queue_position, label_id, added_on) values (?1, 0, ?2, "
                           "?3) on conflict (info_hash) do nothing",
                           info_hash, label_id, seconds);
        });
    });
}

namespace {

Status store_added_rows(sqlite::Connection& c, const AddedTorrentRows& add) {
    const std::int64_t seconds = unix_seconds(add.added);
    const auto done = [](const auto& written) -> Status {
        if (!written) {
            return fail(written.error());
        }
        return {};
    };
    if (add.at_top) {
        auto existing = query_one<std::int64_t>(
            c, "select queue_position from torrent where info_hash = ?1",
            [](const sqlite::Statement& s) { return s.get_i64(0); }, add.info_hash);
        if (!existing) {
            return fail(std::move(existing.error()));
        }
        // A stored torrent moves to the top instead, as insert_torrent does.
        if (auto shifted = *existing
                               ? execute(c, Cache::cached,
                                         "update torrent set queue_position = queue_position + 1 where "
                                         "queue_position < ?1",
                                         **existing)
                               : execute(c, Cache::cached, "update torrent set queue_position = queue_position + 1");
            !shifted) {
            return fail(std::move(shifted.error()));
        }
        auto placed = *existing ? execute(c, Cache::cached,
                                          "update torrent set queue_position = 0 where info_hash = ?1", add.info_hash)
                                : execute(c, Cache::cached,
                                          "insert into torrent (info_hash, queue_position, label_id, added_on) values "
                                          "(?1, 0, ?2, ?3) on conflict (info_hash) do nothing",
                                          add.info_hash, add.label_id, seconds);
        if (!placed) {
            return fail(std::move(placed.error()));
        }
    } else if (auto inserted =
                   execute(c, Cache::cached,
                           "insert into torrent (info_hash, queue_position, label_id, added_on) values "
                           "(?1, (select count(*) from torrent), ?2, ?3) on conflict (info_hash) do nothing",
                           add.info_hash, add.label_id, seconds);
               !inserted) {
        return fail(std::move(inserted.error()));
    }
    for (const auto& [info_hash, position] : add.queue_positions) {
        if (auto moved = done(execute(c, Cache::cached, "update torrent set queue_position = ?1 where info_hash = ?2",
                                      position, info_hash));
            !moved) {
            return moved;
        }
    }
    if (add.completed) {
        const std::int64_t now = unix_seconds(std::chrono::system_clock::now());
        if (auto dated = done(execute(c, Cache::cached, "update torrent set completed_on = ?1 where info_hash = ?2",
                                      now, add.info_hash));
            !dated) {
            return dated;
        }
    }
    for (const auto& [file_index, priority] : add.file_priorities) {
        if (auto written = done(execute(c, Cache::cached,
                                        "insert into torrent_file_priority (info_hash, file_index, priority) values "
                                        "(?1, ?2, ?3) on conflict(info_hash, file_index) do update set priority = ?3",
                                        add.info_hash, file_index, priority));
            !written) {
            return written;
        }
    }
    if (add.magnet) {
        if (auto written = done(execute(
                c, Cache::cached,
                "insert or replace into torrent_magnet_uri (info_hash, magnet_uri, save_path) values (?1, ?2, ?3)",
                add.info_hash, add.magnet->magnet_uri, add.magnet->save_path));
            !written) {
            return written;
        }
    }
    for (const auto tag_id : add.tag_ids) {
        if (auto written =
                done(execute(c, Cache::cached, "insert or ignore into torrent_tag (info_hash, tag_id) values (?1, ?2)",
                             add.info_hash, tag_id));
            !written) {
            return written;
        }
    }
    if (add.confinement) {
        if (auto written = done(execute(c, Cache::cached, "update torrent set confinement = ?1 where info_hash = ?2",
                                        confinement_text(*add.confinement), add.info_hash));
            !written) {
            return written;
        }
    }
    if (add.ratio_limit) {
        if (auto written = done(execute(c, Cache::cached, "update torrent set ratio_limit = ?1 where info_hash = ?2",
                                        *add.ratio_limit, add.info_hash));
            !written) {
            return written;
        }
    }
    if (add.seed_time_limit) {
        if (auto written =
                done(execute(c, Cache::cached, "update torrent set seed_time_limit = ?1 where info_hash = ?2",
                             *add.seed_time_limit, add.info_hash));
            !written) {
            return written;
        }
    }
    return {};
}

}  // namespace

Status store_added_torrents(const DatabaseHandle& handle, const std::vector<AddedTorrentRows>& adds) {
    return access(handle, [&](sqlite::Connection& c) {
        return core::detail::in_transaction(c, [&]() -> Status {
            for (const auto& add : adds) {
                if (auto stored = store_added_rows(c, add); !stored) {
                    return stored;
                }
            }
            return {};
        });
    });
}

Result<std::int64_t> set_torrent_magnet(const DatabaseHandle& handle, std::string_view info_hash,
                                        std::string_view magnet_uri, std::string_view save_path) {
    return access(handle, [&](sqlite::Connection& c) {
        return execute(
            c, Cache::prepare_each_time,
            "insert or replace into torrent_magnet_uri (info_hash, magnet_uri, save_path) values (?1, ?2, ?3)",
            info_hash, magnet_uri, save_path);
    });
}

Result<std::int64_t> delete_torrent(const DatabaseHandle& handle, std::string_view info_hash) {
    return access(handle, [&](sqlite::Connection& c) -> Result<std::int64_t> {
        // The magnet row references the torrent without a delete action.
        auto magnet =
            execute(c, Cache::prepare_each_time, "delete from torrent_magnet_uri where info_hash = ?1", info_hash);
        if (!magnet) {
            return fail(std::move(magnet.error()));
        }
        return execute(c, Cache::prepare_each_time, "delete from torrent where info_hash = ?1", info_hash);
    });
}

Result<std::int64_t> set_queue_position(const DatabaseHandle& handle, std::string_view info_hash,
                                        std::int64_t position) {
    return access(handle, [&](sqlite::Connection& c) {
        return execute(c, Cache::prepare_each_time, "update torrent set queue_position = ?1 where info_hash = ?2",
                       position, info_hash);
    });
}

Status set_queue_positions(const DatabaseHandle& handle,
                           const std::vector<std::pair<std::string, std::int64_t>>& positions) {
    return access(handle, [&](sqlite::Connection& c) -> Status {
        if (auto begun = c.exec("BEGIN;"); !begun) {
            return fail(std::move(begun.error()));
        }
        Status outcome{};
        for (const auto& [info_hash, position] : positions) {
            auto updated = execute(c, Cache::cached, "update torrent set queue_position = ?1 where info_hash = ?2",
                                   position, info_hash);
            if (!updated) {
                outcome = fail(std::move(updated.error()));
                break;
            }
        }
        // The pairs written before a failing one stay written.
        if (auto committed = c.exec("COMMIT;"); !committed) {
            if (c.in_transaction()) {
                (void)c.exec("ROLLBACK;");
            }
            return fail(std::move(committed.error()));
        }
        return outcome;
    });
}

Result<std::int64_t> set_torrent_label(const DatabaseHandle& handle, std::string_view info_hash,
                                       std::optional<std::int32_t> label_id) {
    return access(handle, [&](sqlite::Connection& c) {
        return execute(c, Cache::prepare_each_time, "update torrent set label_id = ?1 where info_hash = ?2", label_id,
                       info_hash);
    });
}

Result<std::int64_t> set_display_name(const DatabaseHandle& handle, std::string_view info_hash,
                                      const std::optional<std::string>& name) {
    return access(handle, [&](sqlite::Connection& c) {
        return execute(c, Cache::prepare_each_time, "update torrent set display_name = ?1 where info_hash = ?2", name,
                       info_hash);
    });
}

Status set_completed_on(const DatabaseHandle& handle, const std::vector<std::string>& info_hashes) {
    const std::int64_t now = unix_seconds(std::chrono::system_clock::now());
    return access(handle, [&](sqlite::Connection& c) {
        return core::detail::in_transaction(c, [&]() -> Status {
            for (const auto& info_hash : info_hashes) {
                auto updated = execute(c, Cache::cached, "update torrent set completed_on = ?1 where info_hash = ?2",
                                       now, info_hash);
                if (!updated) {
                    return fail(std::move(updated.error()));
                }
            }
            return {};
        });
    });
}

Result<ShareLimits> torrent_share_limits(const DatabaseHandle& handle, std::string_view info_hash) {
    return access(handle, [&](sqlite::Connection& c) -> Result<ShareLimits> {
        auto row = query_one<ShareLimits>(
            c, "select ratio_limit, seed_time_limit from torrent where info_hash = ?1",
            [](const sqlite::Statement& s) { return read_limits(s, 0); }, info_hash);
        if (!row) {
            return fail(std::move(row.error()));
        }
        if (!*row) {
            return fail(AppError::sqlite(101, "Query returned no rows"));
        }
        return **row;
    });
}

Result<std::map<std::string, ShareLimits>> torrents_with_share_limits(const DatabaseHandle& handle) {
    return access(handle, [&](sqlite::Connection& c) -> Result<std::map<std::string, ShareLimits>> {
        auto rows = query<std::pair<std::string, ShareLimits>>(
            c,
            "SELECT info_hash, ratio_limit, seed_time_limit FROM torrent WHERE ratio_limit IS NOT NULL OR "
            "seed_time_limit IS NOT NULL",
            [](const sqlite::Statement& s) -> Result<std::pair<std::string, ShareLimits>> {
                auto hash = s.get_text(0);
                if (!hash)
                    return fail(std::move(hash.error()));
                auto limits = read_limits(s, 1);
                if (!limits)
                    return fail(std::move(limits.error()));
                return std::pair{std::move(*hash), *limits};
            });
        if (!rows) {
            return fail(std::move(rows.error()));
        }
        return std::map<std::string, ShareLimits>(std::make_move_iterator(rows->begin()),
                                                  std::make_move_iterator(rows->end()));
    });
}

Result<std::int64_t> set_torrent_ratio_limit(const DatabaseHandle& handle, std::string_view info_hash,
                                             std::optional<double> ratio) {
    return access(handle, [&](sqlite::Connection& c) {
        return execute(c, Cache::prepare_each_time, "update torrent set ratio_limit = ?1 where info_hash = ?2", ratio,
                       info_hash);
    });
}

Result<std::int64_t> set_torrent_seed_time_limit(const DatabaseHandle& handle, std::string_view info_hash,
                                                 std::optional<std::int64_t> minutes) {
    return access(handle, [&](sqlite::Connection& c) {
        return execute(c, Cache::prepare_each_time, "update torrent set seed_time_limit = ?1 where info_hash = ?2",
                       minutes, info_hash);
    });
}

namespace {

// The torrent's stored tracker rows, in tier order.
Result<std::vector<TrackerRow>> tracker_rows(sqlite::Connection& c, std::string_view info_hash) {
    return query<TrackerRow>(
        c, "select tier, url from torrent_tracker where info_hash = ?1 order by tier, rowid",
        [](const sqlite::Statement& s) -> Result<TrackerRow> {
            auto tier = s.get_i64(0);
            if (!tier)
                return fail(std::move(tier.error()));
            auto url = s.get_text(1);
            if (!url)
                return fail(std::move(url.error()));
            return TrackerRow{*tier, std::move(*url)};
        },
        info_hash);
}

}  // namespace

Result<std::vector<TrackerRow>> torrent_trackers(const DatabaseHandle& handle, std::string_view info_hash) {
    return access(handle, [&](sqlite::Connection& c) { return tracker_rows(c, info_hash); });
}

Result<std::map<std::string, std::vector<TrackerRow>>> all_torrent_trackers(const DatabaseHandle& handle) {
    auto rows = access(handle, [&](sqlite::Connection& c) {
        return query<std::pair<std::string, TrackerRow>>(
            c, "select info_hash, tier, url from torrent_tracker order by info_hash, tier, rowid",
            [](const sqlite::Statement& s) -> Result<std::pair<std::string, TrackerRow>> {
                auto hash = s.get_text(0);
                if (!hash)
                    return fail(std::move(hash.error()));
                auto tier = s.get_i64(1);
                if (!tier)
                    return fail(std::move(tier.error()));
                auto url = s.get_text(2);
                if (!url)
                    return fail(std::move(url.error()));
                return std::pair{std::move(*hash), TrackerRow{*tier, std::move(*url)}};
            });
    });
    if (!rows) {
        return fail(std::move(rows.error()));
    }
    std::map<std::string, std::vector<TrackerRow>> out;
    for (auto& [hash, row] : *rows) {
        out[hash].push_back(std::move(row));
    }
    return out;
}

namespace {

// The stored rows grouped into tiers, in tier order.
Result<TrackerTiers> stored_tiers(sqlite::Connection& c, std::string_view info_hash) {
    auto rows = tracker_rows(c, info_hash);
    if (!rows) {
        return fail(std::move(rows.error()));
    }
    TrackerTiers tiers;
    std::optional<std::int64_t> current;
    for (auto& row : *rows) {
        if (!current || *current != row.tier) {
            tiers.emplace_back();
            current = row.tier;
        }
        tiers.back().push_back(std::move(row.url));
    }
    return tiers;
}

// The rows of the list in place of the stored ones; the caller's transaction
// makes the delete and the inserts one change.
Status write_tiers(sqlite::Connection& c, std::string_view info_hash, const TrackerTiers& tiers) {
    auto cleared = execute(c, Cache::cached, "delete from torrent_tracker where info_hash = ?1", info_hash);
    if (!cleared) {
        return fail(std::move(cleared.error()));
    }
    std::int64_t tier_number = 0;
    for (const auto& tier : tiers) {
        std::vector<std::string_view> kept;
        for (const auto& url : tier) {
            const std::string_view trimmed = core::detail::trim_whitespace(url);
            if (configuration::is_tracker_url(trimmed)) {
                kept.push_back(trimmed);
            }
        }
        if (kept.empty()) {
            continue;
        }
        for (const std::string_view url : kept) {
            auto inserted = execute(c, Cache::cached,
                                    "insert or ignore into torrent_tracker (info_hash, url, tier) values (?1, ?2, ?3)",
                                    info_hash, url, tier_number);
            if (!inserted) {
                return fail(std::move(inserted.error()));
            }
        }
        ++tier_number;
    }
    return {};
}

}  // namespace

Status replace_trackers(const DatabaseHandle& handle, std::string_view info_hash, const TrackerTiers& tiers) {
    return access(handle, [&](sqlite::Connection& c) {
        return core::detail::in_transaction(c, [&] { return write_tiers(c, info_hash, tiers); });
    });
}

Result<bool> edit_trackers(const DatabaseHandle& handle, std::string_view info_hash, const TrackerTiers& unstored,
                           const std::function<bool(TrackerTiers&)>& edit) {
    return access(handle, [&](sqlite::Connection& c) {
        return core::detail::in_transaction(c, [&]() -> Result<bool> {
            auto tiers = stored_tiers(c, info_hash);
            if (!tiers) {
                return fail(std::move(tiers.error()));
            }
            if (tiers->empty()) {
                *tiers = unstored;
            }
            if (!edit(*tiers)) {
                return false;
            }
            if (auto written = write_tiers(c, info_hash, *tiers); !written) {
                return fail(std::move(written.error()));
            }
            return true;
        });
    });
}

Result<std::map<std::int64_t, std::int64_t>> torrent_file_priorities(const DatabaseHandle& handle,
                                                                     std::string_view info_hash) {
    return access(handle, [&](sqlite::Connection& c) {
        return query_i64_map(c, "select file_index, priority from torrent_file_priority where info_hash = ?1",
                             info_hash);
    });
}

Result<std::int64_t> set_file_priority(const DatabaseHandle& handle, std::string_view info_hash,
                                       std::int64_t file_index, std::int64_t priority) {
    return access(handle, [&](sqlite::Connection& c) {
        if (priority == 1) {
            return execute(c, Cache::prepare_each_time,
                           "delete from torrent_file_priority where info_hash = ?1 and file_index = ?2", info_hash,
                           file_index);
        }
        return execute(c, Cache::prepare_each_time,
                       "insert into torrent_file_priority (info_hash, file_index, priority) values (?1, ?2, ?3) on "
                       "conflict(info_hash, file_index) do update set priority = ?3",
                       info_hash, file_index, priority);
    });
}

Status set_file_priorities(const DatabaseHandle& handle, std::string_view info_hash,
                           const std::vector<std::pair<std::int64_t, std::int64_t>>& priorities) {
    return access(handle, [&](sqlite::Connection& c) {
        return core::detail::in_transaction(c, [&]() -> Status {
            for (const auto& [file_index, priority] : priorities) {
                auto written =
                    priority == 1
                        ? execute(c, Cache::cached,
                                  "delete from torrent_file_priority where info_hash = ?1 and file_index = ?2",
                                  info_hash, file_index)
                        : execute(c, Cache::cached,
                                  "insert into torrent_file_priority (info_hash, file_index, priority) values (?1, "
                                  "?2, ?3) on conflict(info_hash, file_index) do update set priority = ?3",
                                  info_hash, file_index, priority);
                if (!written) {
                    return fail(std::move(written.error()));
                }
            }
            return {};
        });
    });
}

Status store_uploaded_bytes(const DatabaseHandle& handle,
                            const std::vector<std::pair<std::string, std::int64_t>>& totals) {
    return access(handle, [&](sqlite::Connection& c) {
        return core::detail::in_transaction(c, [&]() -> Status {
            for (const auto& [info_hash, bytes] : totals) {
                auto updated = execute(c, Cache::cached, "update torrent set uploaded_bytes = ?1 where info_hash = ?2",
                                       bytes, info_hash);
                if (!updated) {
                    return fail(std::move(updated.error()));
                }
            }
            return {};
        });
    });
}

}  // namespace core::database
