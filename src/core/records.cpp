// Accessors over settings rows, labels, tags, filters, listen interfaces,
// column state and persistent objects.
#include "core/records.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/core.h>
#include <sqlite3.h>

#include "core/detail/database_statements.hpp"
#include "core/detail/database_text.hpp"

namespace core::database {

using core::detail::Cache;
using core::detail::execute;
using core::detail::query;
using core::detail::query_i64_map;
using core::detail::query_one;

namespace {

Result<SettingText> read_setting(const DatabaseHandle& handle, std::string_view sql, std::string_view key) {
    return access(handle, [&](sqlite::Connection& c) -> Result<SettingText> {
        auto row = query_one<std::optional<std::string>>(
            c, sql, [](const sqlite::Statement& s) { return s.get_opt_text(0); }, key);
        if (!row) {
            return fail(std::move(row.error()));
        }
        if (!*row) {
            return SettingText{};
        }
        return SettingText{true, std::move(**row)};
    });
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

Result<std::pair<std::string, std::string>> read_pair(const sqlite::Statement& s) {
    auto key = s.get_text(0);
    if (!key)
        return fail(std::move(key.error()));
    auto value = s.get_text(1);
    if (!value)
        return fail(std::move(value.error()));
    return std::pair{std::move(*key), std::move(*value)};
}

Result<Tag> read_tag(const sqlite::Statement& s) {
    auto id = s.get_i32(0);
    if (!id)
        return fail(std::move(id.error()));
    auto name = s.get_text(1);
    if (!name)
        return fail(std::move(name.error()));
    return Tag{*id, std::move(*name)};
}

Result<bool> read_flag(const sqlite::Statement& s, int col) {
    auto v = s.get_i64(col);
    if (!v)
        return fail(std::move(v.error()));
    return *v > 0;
}

Result<std::string> read_text_or_empty(const sqlite::Statement& s, int col) {
    auto v = s.get_opt_text(col);
    if (!v)
        return fail(std::move(v.error()));
    return v->value_or(std::string());
}

Result<Label> read_label(const sqlite::Statement& s) {
    auto id = s.get_i32(0);
    if (!id)
        return fail(std::move(id.error()));
    auto name = s.get_text(1);
    if (!name)
        return fail(std::move(name.error()));
    auto color = read_text_or_empty(s, 2);
    if (!color)
        return fail(std::move(color.error()));
    auto color_enabled = read_flag(s, 3);
    if (!color_enabled)
        return fail(std::move(color_enabled.error()));
    auto save_path = read_text_or_empty(s, 4);
    if (!save_path)
        return fail(std::move(save_path.error()));
    auto save_path_enabled = read_flag(s, 5);
    if (!save_path_enabled)
        return fail(std::move(save_path_enabled.error()));
    auto apply_filter = read_text_or_empty(s, 6);
    if (!apply_filter)
        return fail(std::move(apply_filter.error()));
    auto apply_filter_enabled = read_flag(s, 7);
    if (!apply_filter_enabled)
        return fail(std::move(apply_filter_enabled.error()));
    return Label{*id,
                 std::move(*name),
                 std::move(*color),
                 *color_enabled,
                 std::move(*save_path),
                 *save_path_enabled,
                 std::move(*apply_filter),
                 *apply_filter_enabled};
}

Result<Filter> read_filter(const sqlite::Statement& s) {
    auto id = s.get_i32(0);
    if (!id)
        return fail(std::move(id.error()));
    auto name = s.get_text(1);
    if (!name)
        return fail(std::move(name.error()));
    auto filter = s.get_text(2);
    if (!filter)
        return fail(std::move(filter.error()));
    return Filter{*id, std::move(*name), std::move(*filter)};
}

Result<ListenInterface> read_listen_interface(const sqlite::Statement& s) {
    auto id = s.get_i32(0);
    if (!id)
        return fail(std::move(id.error()));
    auto address = s.get_text(1);
    if (!address)
        return fail(std::move(address.error()));
    auto port = s.get_opt_text(2);
    if (!port)
        return fail(std::move(port.error()));
    std::optional<std::int32_t> parsed;
    if (*port) {
        parsed = parse_port_text(**port);
    }
    return ListenInterface{*id, std::move(*address), parsed.value_or(6881)};
}

}  // namespace

std::optional<std::int32_t> parse_port_text(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) {
            return std::nullopt;
        }
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> listen_address_text(std::string_view text) {
    text = core::detail::trim_whitespace(text);
    // Older profiles wrap an IPv6 address in brackets.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    const std::string address(text);
    in6_addr bytes{};
    if (address.find('\0') != std::string::npos ||
        (::inet_pton(AF_INET, address.c_str(), &bytes) != 1 && ::inet_pton(AF_INET6, address.c_str(), &bytes) != 1)) {
        return std::nullopt;
    }
    return address;
}

std::int64_t round_width(float width) {
    if (std::isnan(width)) {
        return 0;
    }
    const double rounded = std::round(static_cast<double>(width));
    // 2^63 is exactly representable; anything at or beyond it saturates.
    if (rounded >= 9223372036854775808.0) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (rounded <= -9223372036854775808.0) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(rounded);
}

Result<SettingText> get_setting(const DatabaseHandle& handle, std::string_view key) {
    return read_setting(handle, "SELECT IFNULL(value, default_value) FROM setting WHERE key = ?1", key);
}

Result<SettingText> get_setting_raw(const DatabaseHandle& handle, std::string_view key) {
    return read_setting(handle, "SELECT value FROM setting WHERE key = ?1", key);
}

Result<ChangeStamp> change_stamp(const DatabaseHandle& handle) {
    return access(handle, [](sqlite::Connection& c) -> Result<ChangeStamp> {
        auto version =
            query_one<std::int64_t>(c, "PRAGMA data_version", [](const sqlite::Statement& s) { return s.get_i64(0); });
        if (!version) {
            return fail(std::move(version.error()));
        }
        return ChangeStamp{sqlite3_total_changes64(c.raw()), version->value_or(0)};
    });
}

Result<std::int64_t> set_setting(const DatabaseHandle& handle, std::string_view key, std::string_view json) {
    return access(handle, [&](sqlite::Connection& c) {
        return execute(c, Cache::prepare_each_time, "UPDATE setting SET value = ?1 WHERE key = ?2", json, key);
    });
}

Result<std::int64_t> set_setting_owned(const DatabaseHandle& handle, std::string key, std::string json) {
    return set_setting(handle, key, json);
}

Result<Pairs> non_default_settings(const DatabaseHandle& handle) {
    return access(handle, [](sqlite::Connection& c) {
        return query<std::pair<std::string, std::string>>(
            c,
            "SELECT key, value FROM setting WHERE value IS NOT NULL AND (default_value IS NULL OR value <> "
            "default_value) ORDER BY key",
            read_pair);
    });
}

Result<Pairs> settings_in_file(const std::filesystem::path& path) {
    auto connection = sqlite::Connection::open(path, sqlite::OpenMode::read_only);
    if (!connection) {
        return fail(AppError(fmt::format("opening {}", path.string()), std::move(connection.error())));
    }
    return query<std::pair<std::string, std::string>>(
        *connection, "SELECT key, value FROM setting WHERE value IS NOT NULL AND value <> ''", read_pair);
}

Result<std::vector<Label>> list_labels(const DatabaseHandle& handle) {
    return access(handle, [](sqlite::Connection& c) {
        return query<Label>(c,
                            "select id, name, color, color_enabled, save_path, save_path_enabled, apply_filter, "
                            "apply_filter_enabled from label order by id",
                            read_label);
    });
}

Result<std::int64_t> upsert_label(const DatabaseHandle& handle, const Label& label) {
    return access(handle, [&](sqlite::Connection& c) {
        return execute(c, Cache::prepare_each_time,
                       "insert into label (id, name, color, color_enabled, save_path, save_path_enabled, "
                       "apply_filter, apply_filter_enabled) values (nullif(?1, -1), ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
                       "on conflict(id) do update set name = ?2, color = ?3, color_enabled = ?4, save_path = ?5, "
                       "save_path_enabled = ?6, apply_filter = ?7, apply_filter_enabled = ?8",
                       label.id, label.name, label.color, label.color_enabled, label.save_path, label.save_path_enabled,
                       label.apply_filter, label.apply_filter_enabled);
    });
}

Result<std::int64_t> delete_label(const DatabaseHandle& handle, std::int32_t id) {
    return access(handle, [&](sqlite::Connection& c) -> Result<std::int64_t> {
        auto detached =
            execute(c, Cache::prepare_each_time, "update torrent set label_id = NULL where label_id = ?1", id);
        if (!detached) {
            return fail(std::move(detached.error()));
        }
        return execute(c, Cache::prepare_each_time, "delete from label where id = ?1", id);
    });
}

Result<std::vector<Filter>> list_filters(const DatabaseHandle& handle) {
    return access(handle, [](sqlite::Connection& c) {
        return query<Filter>(c, "select id, name, filter from filter order by id", read_filter);
    });
}

Result<std::int64_t> upsert_filter(const DatabaseHandle& handle, std::int32_t id, std::string_view name,
                                   std::string_view filter) {
    return access(handle, [&](sqlite::Connection& c) {
        return execute(c, Cache::prepare_each_time,
                       "insert into filter (id, name, filter) values (nullif(?1, -1), ?2, ?3) on conflict(id) do "
                       "update set name = ?2, filter = ?3",
                       id, name, filter);
    });
}

Result<std::int64_t> delete_filter(const DatabaseHandle& handle, std::int32_t id) {
    return access(handle, [&](sqlite::Connection& c) {
        return execute(c, Cache::prepare_each_time, "delete from filter where id = ?1", id);
    });
}

Result<std::vector<Tag>> list_tags(const DatabaseHandle& handle) {
    return access(handle, [](sqlite::Connection& c) {
        return query<Tag>(c, "select id, name from tag order by name", read_tag);
    });
}

Result<std::vector<Tag>> torrent_tags(const DatabaseHandle& handle, std::string_view info_hash) {
    return access(handle, [&](sqlite::Connection& c) {
        return query<Tag>(c,
                          "select t.id, t.name from tag t join torrent_tag tt on tt.tag_id = t.id where tt.info_hash "
                          "= ?1 order by t.name",
                          read_tag, info_hash);
    });
}

Result<std::int32_t> tag_id_for_name(const DatabaseHandle& handle, std::string_view name) {
    return access(handle, [&](sqlite::Connection& c) -> Result<std::int32_t> {
        auto inserted = execute(c, Cache::prepare_each_time, "insert or ignore into tag (name) values (?1)", name);
        if (!inserted) {
            return fail(std::move(inserted.error()));
        }
        auto id = query_one<std::int32_t>(
            c, "select id from tag where name = ?1", [](const sqlite::Statement& s) { return s.get_i32(0); }, name);
        if (!id) {
            return fail(std::move(id.error()));
        }
        if (!*id) {
            return fail(AppError::sqlite(101, "Query returned no rows"));
        }
        return **id;
    });
}

Result<std::vector<std::int32_t>> ensure_tag_ids(const std::vector<std::string>& names, const DatabaseHandle& handle) {
    std::vector<std::int32_t> ids;
    ids.reserve(names.size());
    for (const auto& name : names) {
        auto id = tag_id_for_name(handle, name);
        if (!id) {
            return fail(std::move(id.error()));
        }
        ids.push_back(*id);
    }
    return ids;
}

Result<std::int64_t> tag_torrent(const DatabaseHandle& handle, std::string_view info_hash, std::int32_t tag_id) {
    return access(handle, [&](sqlite::Connection& c) {
        return execute(c, Cache::prepare_each_time,
                       "insert or ignore into torrent_tag (info_hash, tag_id) values (?1, ?2)", info_hash, tag_id);
    });
}

Result<std::int64_t> untag_torrent(const DatabaseHandle& handle, std::string_view info_hash, std::int32_t tag_id) {
    return access(handle, [&](sqlite::Connection& c) {
        return execute(c, Cache::prepare_each_time, "delete from torrent_tag where info_hash = ?1 and tag_id = ?2",
                       info_hash, tag_id);
    });
}

Result<std::int64_t> delete_tag(const DatabaseHandle& handle, std::int32_t id) {
    return access(handle, [&](sqlite::Connection& c) -> Result<std::int64_t> {
        auto detached = execute(c, Cache::prepare_each_time, "delete from torrent_tag where tag_id = ?1", id);
        if (!detached) {
            return fail(std::move(detached.error()));
        }
        return execute(c, Cache::prepare_each_time, "delete from tag where id = ?1", id);
    });
}

bool torrents_have_tag(const DatabaseHandle& handle, const std::vector<std::string>& info_hashes, std::int32_t tag_id) {
    if (info_hashes.empty()) {
        return false;
    }
    for (const auto& info_hash : info_hashes) {
        auto tags = torrent_tags(handle, info_hash);
        if (!tags) {
            return false;
        }
        if (std::none_of(tags->begin(), tags->end(), [&](const Tag& t) { return t.id == tag_id; })) {
            return false;
        }
    }
    return true;
}

Result<std::vector<ListenInterface>> list_listen_interfaces(const DatabaseHandle& handle) {
    return access(handle, [](sqlite::Connection& c) {
        return query<ListenInterface>(c, "select id, address, port from listen_interface order by id",
                                      read_listen_interface);
    });
}

Result<std::int64_t> upsert_listen_interface(const DatabaseHandle& handle, std::int32_t id, std::string_view address,
                                             std::int32_t port) {
    const std::string port_text = std::to_string(port);
    return access(handle, [&](sqlite::Connection& c) {
        return execute(c, Cache::prepare_each_time,
                       "insert into listen_interface (id, address, port) values (nullif(?1, -1), ?2, ?3) on "
                       "conflict(id) do update set address = ?2, port = ?3",
                       id, address, port_text);
    });
}

Result<std::map<std::int64_t, std::int64_t>> column_widths(const DatabaseHandle& handle, std::string_view list_id) {
    return access(handle, [&](sqlite::Connection& c) {
        return query_i64_map(c, "select column_id, width from column_state where list_id = ?1", list_id);
    });
}

Result<std::int64_t> insert_column_state(const DatabaseHandle& handle, std::string_view list_id, std::int64_t column_id,
                                         float width) {
    const std::int64_t stored = round_width(width);
    return access(handle, [&](sqlite::Connection& c) {
        return execute(c, Cache::prepare_each_time,
                       "insert into column_state (list_id, column_id, width, is_visible, position) values (?1, ?2, "
                       "?3, 1, ?2)",
                       list_id, column_id, stored);
    });
}

Result<std::optional<std::string>> get_persistent_object(const DatabaseHandle& handle, std::string_view key) {
    return access(handle, [&](sqlite::Connection& c) {
        return query_one<std::string>(
            c, "SELECT value FROM persistent_object WHERE key = ?1",
            [](const sqlite::Statement& s) { return s.get_text(0); }, key);
    });
}

Result<std::int64_t> put_persistent_object(const DatabaseHandle& handle, std::string_view key, std::string_view value) {
    return access(handle, [&](sqlite::Connection& c) {
        return execute(c, Cache::prepare_each_time,
                       "INSERT OR REPLACE INTO persistent_object (key, value) VALUES (?1, ?2)", key, value);
    });
}

}  // namespace core::database
