// Typed access to the settings and to a few small profile records, through the
// shared database handle. Nothing here reports an error: a getter yields
// nothing, a list is empty and a write does nothing when the database fails.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/database.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "core/torrent_records.hpp"

namespace core::configuration {

inline constexpr std::string_view log_target = "ferrowisp_gui::core::configuration";

// The shared handle to the settings database; copies reach the same connection.
class Configuration {
public:
    explicit Configuration(DatabaseHandle handle) : m_handle(std::move(handle)) {}
    [[nodiscard]] const DatabaseHandle& database() const noexcept { return m_handle; }

private:
    DatabaseHandle m_handle;
};

// The setting's value (else its default) as a JSON string, integer or boolean.
// A missing key, NULL, an empty text or a database error yields nothing; a
// text of another JSON type is logged as a warning and yields nothing too.
std::optional<std::string> get_string(const Configuration& config, std::string_view key);
std::optional<std::int64_t> get_i64(const Configuration& config, std::string_view key);
std::optional<bool> get_bool(const Configuration& config, std::string_view key);

// Stores the value as compact JSON; a key no migration created is not stored,
// and a failed write is logged and otherwise ignored.
void set_string(const Configuration& config, std::string_view key, std::string_view value);
void set_bool(const Configuration& config, std::string_view key, bool value);
void set_i64(const Configuration& config, std::string_view key, std::int64_t value);
// The same writes for callers that answer a failure: false when the database
// failed (logged) or no row has the key.
[[nodiscard]] bool write_bool(const Configuration& config, std::string_view key, bool value);
[[nodiscard]] bool write_i64(const Configuration& config, std::string_view key, std::int64_t value);
[[nodiscard]] bool write_string(const Configuration& config, std::string_view key, std::string_view value);

// Whether a setting holds a secret, whose stored text is never logged or shown:
// the table's flag, or for a key the table does not know, its name.
bool is_secret_setting(std::string_view key);

// The torrent's added trackers grouped into tiers; empty on a database error.
database::TrackerTiers trackers_of(const Configuration& config, std::string_view info_hash);
// The same for every torrent that has added trackers, in one read, by info hash;
// empty on a database error.
std::map<std::string, database::TrackerTiers> all_trackers(const Configuration& config);

// Whether the text (blanks around it allowed) is an absolute http, https, udp,
// ws or wss URL with a host, by the WHATWG URL rules.
bool is_tracker_url(std::string_view text);

// A failed write of these two is logged and otherwise ignored.
void delete_label(const Configuration& config, std::int32_t id);
// Id -1 stores a new label; another id inserts or rewrites that row.
void save_label(const Configuration& config, const Label& label);
std::vector<Tag> list_tags(const Configuration& config);
std::vector<Tag> torrent_tags(const Configuration& config, std::string_view info_hash);

}  // namespace core::configuration

namespace core {
using configuration::Configuration;

// Records that the one-time offer to seal the database has been made (a write
// failure is logged and otherwise ignored).
void mark_encryption_prompted(const DatabaseHandle& handle);
}  // namespace core
