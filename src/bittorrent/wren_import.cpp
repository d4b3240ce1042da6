#include "bittorrent/wren_import.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>

#include "core/bencode_scan.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "core/sqlite.hpp"

namespace bittorrent::wren_import {

namespace fs = std::filesystem;
namespace bencode = core::bencode_scan;
using swarmkeep::base::Error;
using swarmkeep::base::fail;

namespace {

constexpr std::string_view torrents_query =
    "SELECT t.info_hash, tmu.magnet_uri, trd.resume_data, tmu.save_path, t.label_id FROM torrent t LEFT JOIN "
    "torrent_magnet_uri  tmu ON t.info_hash = tmu.info_hash LEFT JOIN torrent_resume_data trd ON t.info_hash = "
    "trd.info_hash ORDER BY t.queue_position ASC";

// A text or blob column's bytes; anything else (or an empty value) reads as none.
std::optional<std::string> bytes_column(const core::sqlite::Statement& row, int col) {
    sqlite3_stmt* stmt = row.raw();
    const int type = sqlite3_column_type(stmt, col);
    if (type != SQLITE_TEXT && type != SQLITE_BLOB) {
        return std::nullopt;
    }
    const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, col));
    const int size = sqlite3_column_bytes(stmt, col);
    if (data == nullptr || size <= 0) {
        return std::nullopt;
    }
    return std::string(data, static_cast<std::size_t>(size));
}

migrate::ItemResult item_of(const core::sqlite::Statement& row, const std::string& info_hash) {
    const auto magnet = bytes_column(row, 1);
    const auto resume = bytes_column(row, 2);
    auto save_path = bytes_column(row, 3);
    const auto label = row.get_opt_i32(4);
    const std::optional<std::int32_t> label_id =
        label && *label && **label > 0 ? std::optional<std::int32_t>(**label) : std::nullopt;
    if (resume) {
        const auto info = bencode::dict_value(swarmkeep_bencode::as_bytes(*resume), "info");
        if (info) {
            if (!save_path) {
                const auto raw = bencode::dict_value(swarmkeep_bencode::as_bytes(*resume), "save_path");
                save_path = raw ? bencode::read_text(*raw) : std::nullopt;
            }
            std::string torrent = "d4:info";
            torrent += swarmkeep_bencode::as_text(*info);
            torrent += 'e';
            auto item = migrate::torrent_item(std::move(torrent), std::move(save_path), std::nullopt);
            if (!item) {
                return item;
            }
            // The row's own name for the torrent is kept unchanged.
            item->info_hash = info_hash;
            item->label_id = label_id;
            return item;
        }
    }
    if (!magnet) {
        return std::unexpected(std::string("neither resume data with an info dictionary nor a magnet link"));
    }
    auto folder = migrate::checked_item_folder(std::move(save_path));
    if (!folder) {
        return std::unexpected(std::move(folder.error()));
    }
    return migrate::ImportItem{.kind = migrate::ItemKind::Magnet,
                               .source = *magnet,
                               .info_hash = info_hash,
                               .save_path = std::move(*folder),
                               .label_name = std::nullopt,
                               .label_id = label_id};
}

}  // namespace

migrate::Result<migrate::ScanResult> scan(const fs::path& database, const std::atomic<bool>& cancel) {
    auto connection = core::sqlite::Connection::open(database, core::sqlite::OpenMode::read_only);
    if (!connection) {
        return fail(Error("opening " + database.string(), std::move(connection.error())));
    }
    auto statement = connection->prepare(torrents_query);
    if (!statement) {
        return fail(std::move(statement.error()));
    }
    migrate::ScanResult result;
    for (;;) {
        if (cancel.load()) {
            break;
        }
        auto more = statement->step();
        if (!more) {
            return fail(std::move(more.error()));
        }
        if (!*more) {
            break;
        }
        auto info_hash = statement->get_text(0);
        if (!info_hash) {
            return fail(std::move(info_hash.error()));
        }
        auto item = item_of(*statement, *info_hash);
        if (item) {
            result.items.push_back(std::move(*item));
        } else {
            result.skip(*info_hash, std::move(item.error()));
        }
    }
    return result;
}

namespace {

bool is_known_setting(std::string_view key) {
    return std::ranges::any_of(core::settings::all(), [&](const auto* entry) { return entry->key() == key; });
}

}  // namespace

bool copyable_setting(std::string_view key) {
    constexpr std::array<std::string_view, 2> closed_groups{"webui.", "plugins."};
    constexpr std::array<std::string_view, 2> download_addresses{"update_checks.url", "geoip.database_url"};
    for (const auto* entry : core::settings::all()) {
        if (entry->key() != key) {
            continue;
        }
        if (entry->secret() || !entry->exported()) {
            return false;
        }
        for (const auto group : closed_groups) {
            if (key.starts_with(group)) {
                return false;
            }
        }
        for (const auto address : download_addresses) {
            if (key == address) {
                return false;
            }
        }
        return true;
    }
    return false;
}

migrate::Result<Settings> read_settings(const fs::path& database) {
    auto pairs = core::database::settings_in_file(database);
    if (!pairs) {
        return fail(std::move(pairs.error()));
    }
    Settings out;
    for (auto& [key, value] : *pairs) {
        if (copyable_setting(key)) {
            out.copy.emplace_back(std::move(key), std::move(value));
        } else if (is_known_setting(key)) {
            out.held_back.push_back(std::move(key));
        }
    }
    return out;
}

}  // namespace bittorrent::wren_import
