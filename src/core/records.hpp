// Settings rows and the small records of a profile: labels, tags, saved
// filters, listen interfaces, list column widths and named stored objects.
// Every accessor but settings_in_file runs in the common frame of the database
// handle (lock, run, flush a sealed file, unlock) and returns SQLite's error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/database.hpp"

namespace core {

// A label: one per torrent, with an optional colour, save folder and filter.
// An id of -1 stands for a label not stored yet.
struct Label {
    std::int32_t id = -1;
    std::string name;
    std::string color;
    bool color_enabled = false;
    std::string save_path;
    bool save_path_enabled = false;
    std::string apply_filter;
    bool apply_filter_enabled = false;

    friend bool operator==(const Label&, const Label&) = default;
};

// A saved filter expression; id -1 for one not stored yet.
struct Filter {
    std::int32_t id = -1;
    std::string name;
    std::string filter;

    friend bool operator==(const Filter&, const Filter&) = default;
};

struct Tag {
    std::int32_t id = 0;
    std::string name;

    friend bool operator==(const Tag&, const Tag&) = default;
};

struct ListenInterface {
    std::int32_t id = -1;
    std::string address;
    std::int32_t port = 6881;

    friend bool operator==(const ListenInterface&, const ListenInterface&) = default;
};

}  // namespace core

namespace core::database {

// What a setting read found: whether the key has a row, and its text (none for NULL).
struct SettingText {
    bool row = false;
    std::optional<std::string> text;

    friend bool operator==(const SettingText&, const SettingText&) = default;
};

// The effective value: the user's value, else the default.
Result<SettingText> get_setting(const DatabaseHandle& handle, std::string_view key);
// The user's value only.
Result<SettingText> get_setting_raw(const DatabaseHandle& handle, std::string_view key);
// Moves whenever a change is committed to the database, by this connection (its
// count of changed rows) or by another one (SQLite's data version): while it
// stays, nothing read from the database can have changed. For the once-a-second
// pollers of settings, which then read nothing.
struct ChangeStamp {
    std::int64_t own_changes = 0;
    std::int64_t data_version = 0;

    friend bool operator==(const ChangeStamp&, const ChangeStamp&) = default;
};
Result<ChangeStamp> change_stamp(const DatabaseHandle& handle);
// Updates an existing row only: 0 rows changed when no migration created the key.
Result<std::int64_t> set_setting(const DatabaseHandle& handle, std::string_view key, std::string_view json);
// The same write, for the settings import.
Result<std::int64_t> set_setting_owned(const DatabaseHandle& handle, std::string key, std::string json);
// Settings whose value is set and differs from the default (or has none), by key.
Result<std::vector<std::pair<std::string, std::string>>> non_default_settings(const DatabaseHandle& handle);
// The set, non-empty values of another settings database file, opened read-only.
Result<std::vector<std::pair<std::string, std::string>>> settings_in_file(const std::filesystem::path& path);

// Labels by ascending id.
Result<std::vector<Label>> list_labels(const DatabaseHandle& handle);
// Id -1 inserts a new label; another id inserts or rewrites that row.
Result<std::int64_t> upsert_label(const DatabaseHandle& handle, const Label& label);
// Detaches the label's torrents, then deletes it; returns the labels deleted.
Result<std::int64_t> delete_label(const DatabaseHandle& handle, std::int32_t id);

Result<std::vector<Filter>> list_filters(const DatabaseHandle& handle);
Result<std::int64_t> upsert_filter(const DatabaseHandle& handle, std::int32_t id, std::string_view name,
                                   std::string_view filter);
Result<std::int64_t> delete_filter(const DatabaseHandle& handle, std::int32_t id);

// Tags by name.
Result<std::vector<Tag>> list_tags(const DatabaseHandle& handle);
Result<std::vector<Tag>> torrent_tags(const DatabaseHandle& handle, std::string_view info_hash);
// The id of the tag of exactly that name (letter case counts), created when new.
Result<std::int32_t> tag_id_for_name(const DatabaseHandle& handle, std::string_view name);
Result<std::int64_t> tag_torrent(const DatabaseHandle& handle, std::string_view info_hash, std::int32_t tag_id);
Result<std::int64_t> untag_torrent(const DatabaseHandle& handle, std::string_view info_hash, std::int32_t tag_id);
// The ids of the tags with these names, in their order, creating the missing ones.
Result<std::vector<std::int32_t>> ensure_tag_ids(const std::vector<std::string>& names, const DatabaseHandle& handle);
// Removes the tag from its torrents, then deletes it; returns the tags deleted.
Result<std::int64_t> delete_tag(const DatabaseHandle& handle, std::int32_t id);
// Whether every torrent of a non-empty list carries the tag; a failed read gives false.
bool torrents_have_tag(const DatabaseHandle& handle, const std::vector<std::string>& info_hashes, std::int32_t tag_id);

// Interfaces by ascending id; a port that is not a 32-bit number reads 6881.
Result<std::vector<ListenInterface>> list_listen_interfaces(const DatabaseHandle& handle);
// An address stored under another id is a unique-constraint failure.
Result<std::int64_t> upsert_listen_interface(const DatabaseHandle& handle, std::int32_t id, std::string_view address,
                                             std::int32_t port);

// Column id to width of one list.
Result<std::map<std::int64_t, std::int64_t>> column_widths(const DatabaseHandle& handle, std::string_view list_id);
// Stores a column's width rounded half away from zero (saturating), visible, at
// the position of its id; storing it again replaces the row.
Result<std::int64_t> insert_column_state(const DatabaseHandle& handle, std::string_view list_id, std::int64_t column_id,
                                         float width);

Result<std::optional<std::string>> get_persistent_object(const DatabaseHandle& handle, std::string_view key);
Result<std::int64_t> put_persistent_object(const DatabaseHandle& handle, std::string_view key, std::string_view value);

// A 32-bit decimal number with an optional leading sign, or none.
std::optional<std::int32_t> parse_port_text(std::string_view text);
// A listen interface's address as the peer sockets bind it: white space at both
// ends and the brackets around an IPv6 address taken off. None when what is left
// is not an IPv4 address in dotted form or an IPv6 address ("0.0.0.0" and "::"
// stand for every interface).
std::optional<std::string> listen_address_text(std::string_view text);
// A width rounded half away from zero, saturating at the 64-bit limits; NaN gives 0.
std::int64_t round_width(float width);

}  // namespace core::database
