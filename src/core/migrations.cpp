// The named migrations of the settings database and the run that applies them.
#include "core/migrations.hpp"

#include "swarmkeep/base/log.hpp"

namespace core::database {

namespace log = swarmkeep::log;

namespace {

// The release feed an older version checked; migration 27 replaces it.
#define FW_OLD_UPDATE_URL "https://api.github.com/repos/Brantwick/wrenfield/releases/latest"
// Pasted between string literals inside a single-quoted SQL value that is itself a JSON string, so
// the text may hold no single quote, double quote or backslash. Migration 27 makes it the default
// of update_checks.url and also sets value to null. Migration 14 had copied the old address into
// value, and that copy would otherwise outlive the change of default.
#define FW_UPDATE_URL "https://api.github.com/repos/Brantwick/ferrowisp/releases/latest"
// The braces and what they hold are stored literally; nothing in the SQL expands them. m1 stores
// the text bare in string_value, migration 14 deletes that row, and migration 26 adds the key
// again with the same text wrapped in JSON quotes, the form the rebuilt table uses.
#define FW_GEOIP_URL "https://download.db-ip.com/free/dbip-country-lite-{YYYY-MM}.mmdb.gz"

// Keys migration 14 converts, by the form of their old value.
#define FW_FLAG_KEYS                                                                                    \
    "'move_completed_downloads', 'move_completed_downloads_from_default_only', 'proxy_hostnames', "     \
    "'proxy_peers', 'proxy_trackers', 'skip_add_torrent_dialog', 'show_in_notification_area', "         \
    "'close_to_notification_area', 'minimize_to_notification_area', 'anonymous_mode', 'enable_dht', "   \
    "'enable_lsd', 'enable_pex', 'enable_download_rate_limit', 'enable_upload_rate_limit', "            \
    "'pause_on_low_disk_space', 'require_incoming_encryption', 'require_outgoing_encryption', "         \
    "'update_checks.enabled', 'ui.show_details_panel', 'ui.show_status_bar', 'announce_to_all_tiers', " \
    "'announce_to_all_trackers'"
// These keys go through cast(int_value as text), and the decimal digits are already a valid JSON
// number: 80 becomes '80', and a null stays null. The stored value and the new default can differ:
// m1 gave stop_tracker_timeout 1, so a migrated database keeps '1' as its value beside a default
// of '5'. A key belongs on just one of the flag, number and text lists, because each list has its
// own update and a later one would overwrite an earlier one.
#define FW_NUMBER_KEYS                                                                                     \
    "'language_id', 'proxy_type', 'proxy_port', 'start_position', 'active_checking', 'active_dht_limit', " \
    "'active_downloads', 'active_limit', 'active_lsd_limit', 'active_seeds', 'active_tracker_limit', "     \
    "'download_rate_limit', 'upload_rate_limit', 'pause_on_low_disk_space_limit', 'stop_tracker_timeout'"
// These keys go through json_quote, behind a test for null: json_quote(null) yields the text
// 'null', which would turn an unset proxy_host into a set value. The cast to text comes first
// because json_quote raises an error on a blob. A path such as C:\x is stored as "C:\\x", quotes
// included.
#define FW_TEXT_KEYS                                                                      \
    "'move_completed_downloads_path', 'proxy_host', 'proxy_username', 'proxy_password', " \
    "'update_checks.ignored_version', 'update_checks.url', 'default_save_path'"
// Keys that migration 14 renames with the prefix 'libtorrent.', so enable_dht becomes
// libtorrent.enable_dht. The rename is that migration's last statement because the updates before
// it still look rows up by their bare names. Migrations after it must use the prefixed form. Each
// name here also stands on the flag, number or text list, which is where its value gets converted.
#define FW_ENGINE_KEYS                                                                                      \
    "'enable_dht', 'enable_lsd', 'enable_pex', 'active_checking', 'active_dht_limit', 'active_downloads', " \
    "'active_limit', 'active_lsd_limit', 'active_seeds', 'active_tracker_limit', 'announce_to_all_tiers', " \
    "'announce_to_all_trackers', 'require_incoming_encryption', 'require_outgoing_encryption', "            \
    "'anonymous_mode', 'stop_tracker_timeout', 'download_rate_limit', 'enable_download_rate_limit', "       \
    "'upload_rate_limit', 'enable_upload_rate_limit', 'proxy_type', 'proxy_host', 'proxy_port', "           \
    "'proxy_username', 'proxy_password', 'proxy_hostnames', 'proxy_peers', 'proxy_trackers'"

// The first shape of the table: a setting sits in int_value or in string_value, and a row with
// both null is unset. m1, m11 and migration 13 are written against these columns. Migration 14
// rebuilds the table with value and default_value, so SQL placed after it can no longer name the
// old pair.
constexpr std::string_view m0 =
    "create table setting (id integer primary key, key text not null unique, int_value integer, "
    "string_value text);";

// get_known_folder_path and get_user_default_ui_language are not SQLite built-ins. They must be
// registered on the connection before migrate runs, or this statement does not compile and the
// whole run rolls back; migration 14 calls both again. Their results are stored as they stand at
// the moment of migration and are not evaluated again when the setting is read. The text '{any}'
// for listen_interface is a marker that m11 translates.
constexpr std::string_view m1 =
    "insert into setting (key, int_value, string_value) values "
    "('default_save_path', null, get_known_folder_path('FOLDERID_Downloads')), "
    "('language_id', get_user_default_ui_language(), null), "
    "('move_completed_downloads', 0, null), "
    "('move_completed_downloads_path', null, null), "
    "('move_completed_downloads_from_default_only', 0, null), "
    "('start_position', 0, null), "
    "('skip_add_torrent_dialog', 0, null), "
    "('show_in_notification_area', 1, null), "
    "('close_to_notification_area', 0, null), "
    "('minimize_to_notification_area', 0, null), "
    "('pause_on_low_disk_space', 0, null), "
    "('pause_on_low_disk_space_limit', 5, null), "
    "('proxy_type', 0, null), "
    "('proxy_host', null, null), "
    "('proxy_port', 0, null), "
    "('proxy_username', null, null), "
    "('proxy_password', null, null), "
    "('proxy_force', 0, null), "
    "('proxy_hostnames', 0, null), "
    "('proxy_peers', 0, null), "
    "('proxy_trackers', 0, null), "
    "('active_checking', 1, null), "
    "('active_dht_limit', 80, null), "
    "('active_downloads', 3, null), "
    "('active_limit', 15, null), "
    "('active_lsd_limit', 60, null), "
    "('active_seeds', 5, null), "
    "('active_tracker_limit', 1600, null), "
    "('anonymous_mode', 0, null), "
    "('enable_dht', 1, null), "
    "('enable_lsd', 1, null), "
    "('enable_pex', 1, null), "
    "('enable_download_rate_limit', 0, null), "
    "('enable_upload_rate_limit', 0, null), "
    "('download_rate_limit', 1024, null), "
    "('upload_rate_limit', 1024, null), "
    "('require_incoming_encryption', 0, null), "
    "('require_outgoing_encryption', 0, null), "
    "('stop_tracker_timeout', 1, null), "
    "('listen_interface', null, '{any}'), "
    "('listen_port', 6881, null), "
    "('encrypt_config_file', 0, null), "
    "('update_checks.enabled', 1, null), "
    "('update_checks.ignored_version', null, null), "
    "('update_checks.url', null, '" FW_OLD_UPDATE_URL
    "'), "
    "('geoip.enabled', 1, null), "
    "('geoip.database_url', null, '" FW_GEOIP_URL
    "'), "
    "('ui.show_details_panel', 1, null), "
    "('ui.show_status_bar', 1, null), "
    "('ui.widgets.main_window.height', 600, null), "
    "('ui.widgets.main_window.width', 1000, null), "
    "('ui.widgets.splitter.sizes', null, null);";

// Splits the single listen_interface setting into rows, each with the shared listen_port. A value
// without '|' gives one row, with '{any}' replaced by the IPv4 wildcard address. A value 'a|b'
// gives two: the text before the bar, 'a', and the text after it with the bar trimmed and brackets
// added, '[b]', the way an IPv6 address is written next to a port. A null value matches none of
// the three selects. The delete has to stay last, since every insert reads both settings.
constexpr std::string_view m11 =
    "create table listen_interface (id integer primary key, address text not null unique, port text);"
    "insert into listen_interface (address, port) "
    "select case when string_value = '{any}' then '0.0.0.0' else string_value end, "
    "(select int_value from setting where key = 'listen_port') "
    "from setting where key = 'listen_interface' and string_value is not null and instr(string_value, '|') = 0;"
    "insert into listen_interface (address, port) "
    "select substr(string_value, 1, instr(string_value, '|') - 1), "
    "(select int_value from setting where key = 'listen_port') "
    "from setting where key = 'listen_interface' and instr(string_value, '|') > 0;"
    "insert into listen_interface (address, port) "
    "select '[' || trim(substr(string_value, instr(string_value, '|')), '|') || ']', "
    "(select int_value from setting where key = 'listen_port') "
    "from setting where key = 'listen_interface' and instr(string_value, '|') > 0;"
    "delete from setting where key in ('listen_interface', 'listen_port');";

// Old text values become JSON strings through json_quote, which escapes quotes,
// backslashes and control characters alike.
constexpr std::string_view m14 =
    "alter table setting add column value text;"
    "alter table setting add column default_value text;"
    "update setting set value = case when int_value = 1 then 'true' else 'false' end "
    "where key in (" FW_FLAG_KEYS
    ");"
    "update setting set value = cast(int_value as text) where key in (" FW_NUMBER_KEYS
    ");"
    "update setting set value = case when string_value is null then null "
    "else json_quote(cast(string_value as text)) end where key in (" FW_TEXT_KEYS
    ");"
    "update setting set default_value = case key "
    "when 'move_completed_downloads' then 'false' "
    "when 'move_completed_downloads_from_default_only' then 'false' "
    "when 'proxy_hostnames' then 'false' "
    "when 'proxy_peers' then 'false' "
    "when 'proxy_trackers' then 'false' "
    "when 'skip_add_torrent_dialog' then 'false' "
    "when 'show_in_notification_area' then 'true' "
    "when 'close_to_notification_area' then 'false' "
    "when 'minimize_to_notification_area' then 'false' "
    "when 'anonymous_mode' then 'false' "
    "when 'enable_dht' then 'true' "
    "when 'enable_lsd' then 'true' "
    "when 'enable_pex' then 'true' "
    "when 'enable_download_rate_limit' then 'false' "
    "when 'enable_upload_rate_limit' then 'false' "
    "when 'pause_on_low_disk_space' then 'false' "
    "when 'require_incoming_encryption' then 'false' "
    "when 'require_outgoing_encryption' then 'false' "
    "when 'update_checks.enabled' then 'true' "
    "when 'ui.show_details_panel' then 'true' "
    "when 'ui.show_status_bar' then 'true' "
    "when 'announce_to_all_tiers' then 'true' "
    "when 'announce_to_all_trackers' then 'false' "
    "when 'language_id' then cast(get_user_default_ui_language() as text) "
    "when 'proxy_type' then '0' "
    "when 'start_position' then '0' "
    "when 'active_checking' then '1' "
    "when 'active_dht_limit' then '80' "
    "when 'active_downloads' then '3' "
    "when 'active_limit' then '15' "
    "when 'active_lsd_limit' then '60' "
    "when 'active_seeds' then '5' "
    "when 'active_tracker_limit' then '1600' "
    "when 'download_rate_limit' then '1024' "
    "when 'upload_rate_limit' then '1024' "
    "when 'pause_on_low_disk_space_limit' then '5' "
    "when 'stop_tracker_timeout' then '5' "
    "when 'default_save_path' then json_quote(cast(get_known_folder_path('FOLDERID_Downloads') as text)) "
    "when 'update_checks.url' then '\"" FW_OLD_UPDATE_URL
    "\"' "
    "else null end;"
    "delete from setting where key in ('encrypt_config_file', 'geoip.database_url', 'geoip.enabled', "
    "'proxy_force', 'ui.widgets.main_window.height', 'ui.widgets.main_window.width', "
    "'ui.widgets.splitter.sizes');"
    "alter table setting rename to setting_old;"
    "create table setting (id integer primary key, key text not null unique, value text, default_value text);"
    "insert into setting (key, value, default_value) select key, value, default_value from setting_old order by id;"
    "drop table setting_old;"
    "update setting set key = 'libtorrent.' || key where key in (" FW_ENGINE_KEYS ");";

// The rows carry a null value and a default in JSON text, numbers included, so '30' is the number
// 30 and not a string. This is a plain insert: a key already in the table breaks the unique
// constraint and fails the run. The names therefore must not repeat one that migration 14 prefixed
// or the libtorrent.connections_limit row of migration 21.
constexpr std::string_view m24 =
    "insert into setting (key, value, default_value) values "
    "('libtorrent.allow_multiple_connections_per_ip', null, 'false'), "
    "('libtorrent.allowed_fast_set_size', null, '5'), "
    "('libtorrent.auto_manage_interval', null, '30'), "
    "('libtorrent.auto_manage_prefer_seeds', null, 'false'), "
    "('libtorrent.auto_scrape_interval', null, '1800'), "
    "('libtorrent.auto_scrape_min_interval', null, '300'), "
    "('libtorrent.checking_mem_usage', null, '256'), "
    "('libtorrent.choking_algorithm', null, '0'), "
    "('libtorrent.seed_choking_algorithm', null, '0'), "
    "('libtorrent.connection_speed', null, '30'), "
    "('libtorrent.disk_write_mode', null, '2'), "
    "('libtorrent.dont_count_slow_torrents', null, 'true'), "
    "('libtorrent.file_pool_size', null, '40'), "
    "('libtorrent.hashing_threads', null, '1'), "
    "('libtorrent.inactive_down_rate', null, '2048'), "
    "('libtorrent.inactive_up_rate', null, '2048'), "
    "('libtorrent.inactivity_timeout', null, '600'), "
    "('libtorrent.incoming_starts_queued_torrents', null, 'false'), "
    "('libtorrent.initial_picker_threshold', null, '4'), "
    "('libtorrent.listen_queue_size', null, '5'), "
    "('libtorrent.max_allowed_in_request_queue', null, '2000'), "
    "('libtorrent.max_failcount', null, '3'), "
    "('libtorrent.max_out_request_queue', null, '500'), "
    "('libtorrent.max_peer_recv_buffer_size', null, '2097152'), "
    "('libtorrent.max_queued_disk_bytes', null, '1048576'), "
    "('libtorrent.max_rejects', null, '50'), "
    "('libtorrent.min_reconnect_time', null, '60'), "
    "('libtorrent.mixed_mode_algorithm', null, '1'), "
    "('libtorrent.mmap_file_size_cutoff', null, '40'), "
    "('libtorrent.no_atime_storage', null, 'true'), "
    "('libtorrent.peer_timeout', null, '120'), "
    "('libtorrent.peer_turnover', null, '4'), "
    "('libtorrent.peer_turnover_interval', null, '90'), "
    "('libtorrent.peer_turnover_cutoff', null, '300'), "
    "('libtorrent.predictive_piece_announce', null, '0'), "
    "('libtorrent.rate_choker_initial_threshold', null, '1024'), "
    "('libtorrent.request_timeout', null, '60'), "
    "('libtorrent.seed_time_ratio_limit', null, '700'), "
    "('libtorrent.share_ratio_limit', null, '200'), "
    "('libtorrent.send_buffer_low_watermark', null, '10240'), "
    "('libtorrent.send_buffer_watermark', null, '512000'), "
    "('libtorrent.send_buffer_watermark_factor', null, '50'), "
    "('libtorrent.send_not_sent_low_watermark', null, '16384'), "
    "('libtorrent.strict_end_game_mode', null, 'true'), "
    "('libtorrent.suggest_mode', null, '0'), "
    "('libtorrent.torrent_connect_boost', null, '30'), "
    "('libtorrent.unchoke_slots_limit', null, '8'), "
    "('libtorrent.use_parole_mode', null, 'true'), "
    "('libtorrent.whole_pieces_threshold', null, '20');";

// With "insert or ignore", a key that already exists keeps its row, both value and default, and
// only the absent ones are added. SQLite has no such form for "add column", so those statements
// fail if the column is there, and it is the history table that keeps them from running twice.
// Existing torrents get null in the four new columns; migration 43 drops sequential and first_last
// again. The "on delete cascade" clauses act only on a connection that has foreign key enforcement
// switched on.
constexpr std::string_view m40 =
    "insert or ignore into setting (key, value, default_value) values "
    "('queue.seed_time_limit', null, '-1'), "
    "('queue.share_limit_action', null, '\"pause\"'), "
    "('watch.enabled', null, 'false'), "
    "('watch.path', null, '\"\"'), "
    "('watch.start', null, 'true'), "
    "('watch.label_id', null, '-1'), "
    "('downloads.incomplete_enabled', null, 'false'), "
    "('downloads.incomplete_path', null, '\"\"'), "
    "('speed.alt_enabled', null, 'false'), "
    "('speed.alt_download_rate', null, '0'), "
    "('speed.alt_upload_rate', null, '0'), "
    "('speed.schedule_enabled', null, 'false'), "
    "('speed.schedule_from', null, '480'), "
    "('speed.schedule_to', null, '1320'), "
    "('speed.schedule_days', null, '127');"
    "alter table torrent add column sequential integer;"
    "alter table torrent add column first_last integer;"
    "alter table torrent add column ratio_limit real;"
    "alter table torrent add column seed_time_limit integer;"
    "create table if not exists tag (id integer primary key, name text not null unique);"
    "create table if not exists torrent_tag ("
    "info_hash text not null references torrent(info_hash) on delete cascade, "
    "tag_id integer not null references tag(id) on delete cascade, "
    "primary key (info_hash, tag_id));"
    "create table if not exists torrent_file_priority ("
    "info_hash text not null references torrent(info_hash) on delete cascade, "
    "file_index integer not null, priority integer not null, "
    "primary key (info_hash, file_index));";

}  // namespace

// Order is the contract: entries run from first to last, and later SQL relies on the schema the
// earlier ones leave behind. New entries go at the end. The name is what a database remembers, so
// renaming an applied entry makes it run again, while editing its SQL changes nothing where it has
// already run. Positions count from zero, which is how m14 or "migration 27" match their entries.
// The size must grow with the list: a surplus entry does not compile, and a missing one leaves an
// empty element at the end.
const std::array<Migration, 53> MIGRATIONS = {{
    {"20181208115043_create_setting_table", m0},
    {"20181208115732_insert_default_settings", m1},
    {"20181211212324_create_torrent_table",
     "create table torrent (info_hash text primary key, queue_position integer not null);"},
    {"20181211212637_create_torrent_resume_data_table",
     "create table torrent_resume_data (info_hash text primary key, resume_data blob not null, "
     "foreign key (info_hash) references torrent(info_hash));"},
    {"20181211213708_create_column_state_table",
     "create table column_state (id integer primary key, list_id text not null, column_id integer not null, "
     "width integer not null, is_visible integer not null default 1, position integer not null, "
     "unique (list_id, column_id) on conflict replace);"},
    {"20181212205212_create_session_state_table",
     "create table session_state (id integer primary key, state_data blob not null, timestamp integer not null);"},
    {"20181212213425_create_log_table",
     "create table log (id integer primary key, category text not null, file text not null, "
     "function text not null, line text not null, version text not null, message text not null, "
     "timestamp integer not null);"},
    {"20190322145531_create_list_state_table",
     "create table list_state (id text primary key, sort_column_index integer not null, "
     "sort_column_order integer not null);"},
    {"20191222212037_create_torrent_magnet_uri_table",
     "create table torrent_magnet_uri (info_hash text primary key, magnet_uri text not null, "
     "save_path text not null, foreign key (info_hash) references torrent(info_hash));"},
    {"20200214214712_create_path_history_table",
     "create table path_history (id integer primary key, path text not null, type text not null, "
     "timestamp integer not null, unique (path, type) on conflict replace);"},
    {"20200403220617_create_persistence_table",
     "create table persistent_object (key text primary key, value text not null, "
     "unique (key) on conflict replace);"},
    {"20200512234312_create_listen_interface_table", m11},
    {"20200513225831_create_dht_bootstrap_node_table",
     "create table dht_bootstrap_node (id integer primary key, hostname text not null unique, "
     "port integer not null);"
     "insert into dht_bootstrap_node (hostname, port) values ('router.bittorrent.com', 6881), "
     "('dht.transmissionbt.com', 6881), ('router.utorrent.com', 6881), ('dht.libtorrent.org', 6881);"},
    {"20200823145617_insert_tracker_settings",
     "insert into setting (key, int_value) values ('announce_to_all_tiers', 1), ('announce_to_all_trackers', 0);"},
    {"20200912230012_enhance_setting_table", m14},
    {"20200916213321_insert_locale_name_setting",
     "insert into setting (key, value, default_value) values ('locale_name', null, null);"},
    {"20200919221011_create_label_table",
     "create table label (id integer primary key, name text not null, color text, "
     "color_enabled integer not null, save_path text, save_path_enabled integer not null, "
     "apply_filter text, apply_filter_enabled integer not null);"
     "alter table torrent add column label_id integer references label(id);"
     "insert into setting (key, value, default_value) values ('use_label_as_list_bgcolor', null, 'false');"},
    {"20200925235912_save_resume_data_interval",
     "insert into setting (key, value, default_value) values ('save_resume_data_interval', null, '300');"},
    {"20201015200912_insert_console_settings",
     "insert into setting (key, value, default_value) values ('ui.show_console_input', null, 'false');"},
    {"20201027213145_insert_overview_columns",
     "insert into setting (key, value, default_value) values ('ui.torrent_overview.columns', null, '2'), "
     "('ui.torrent_overview.show_piece_progress', null, 'true');"},
    {"20201107234213_setup_filters",
     "insert into setting (key, value, default_value) values ('current_filter', null, null);"
     "create table filter (id integer primary key, name text not null, filter text not null);"
     "insert into filter (id, name, filter) values "
     "(1, 'Downloading (active)', 'status = \"downloading\" and dl > 1kbps'), "
     "(2, 'Uploading (active)', 'status = \"uploading\" and ul > 1kbps');"},
    {"20201219222232_insert_connections_limit",
     "insert into setting (key, value, default_value) values ('libtorrent.connections_limit', null, '200');"},
    {"20201227195100_insert_ipfilter_settings",
     "insert into setting (key, value, default_value) values ('ipfilter.enabled', null, 'false'), "
     "('ipfilter.file_path', null, null);"},
    {"20220508103321_insert_theme_id",
     "insert into setting (key, value, default_value) values ('theme_id', null, '\"system\"');"},
    {"20230511023104_extend_advanced_settings", m24},
    {"20260714000000_add_torrent_timestamps",
     "alter table torrent add column added_on integer;"
     "alter table torrent add column completed_on integer;"},
    {"20260716000000_reinstate_geoip_settings",
     "insert into setting (key, value, default_value) values ('geoip.enabled', null, 'true'), "
     "('geoip.database_url', null, '\"" FW_GEOIP_URL "\"');"},
    {"20260815000000_github_release_update_check",
     "update setting set value = null, default_value = '\"" FW_UPDATE_URL "\"' where key = 'update_checks.url';"},
    {"20260821000000_web_api_settings",
     "insert into setting (key, value, default_value) values ('webui.enabled', null, 'false'), "
     "('webui.bind_address', null, '\"127.0.0.1\"'), ('webui.port', null, '8443'), "
     "('webui.username', null, '\"ferrowisp\"'), ('webui.password_hash', null, '\"\"'), "
     "('webui.tls_mode', null, '\"self-signed\"'), ('webui.tls_cert_path', null, '\"\"'), "
     "('webui.tls_key_path', null, '\"\"');"},
    {"20260822000000_notification_settings",
     "insert into setting (key, value, default_value) values ('notifications.download_complete', null, 'true');"},
    {"20260825000000_plugin_settings",
     "insert into setting (key, value, default_value) values ('plugins.enabled', null, 'false');"},
    {"20260828000000_webui_advanced_settings",
     "insert into setting (key, value, default_value) values ('webui.client_request_timeout', null, '5'), "
     "('webui.client_disconnect_timeout', null, '5'), ('webui.keep_alive', null, '30'), "
     "('webui.max_connections', null, '256'), ('webui.max_connection_rate', null, '64'), "
     "('webui.workers', null, '2'), ('webui.shutdown_timeout', null, '5'), ('webui.max_body_size', null, '8');"},
    {"20260901000000_show_padding_files",
     "insert into setting (key, value, default_value) values ('ui.show_padding_files', null, 'false');"},
    {"20260901000001_enable_utp",
     "insert into setting (key, value, default_value) values ('libtorrent.enable_utp', null, 'false');"},
    {"20260902000000_plugin_disabled_list",
     "insert into setting (key, value, default_value) values ('plugins.disabled', null, '');"},
    {"20260902000001_plugin_grants",
     "insert or ignore into setting (key, value, default_value) values ('plugins.grants', null, '\"{}\"');"
     "update setting set default_value = '\"\"' where key = 'plugins.disabled' and default_value = '';"},
    {"20260903000000_bind_interface",
     "insert into setting (key, value, default_value) values ('network.bind_interface', null, '\"\"');"},
    {"20260904000000_strict_network",
     "insert into setting (key, value, default_value) values ('network.strict', null, 'false');"},
    {"20260904100000_web_bruteforce",
     "insert into setting (key, value, default_value) values ('webui.auth_max_failures', null, '5'), "
     "('webui.auth_window', null, '60'), ('webui.auth_block', null, '3600');"},
    {"20260907000000_database_encryption_prompt",
     "insert or ignore into setting (key, value, default_value) values "
     "('database.encryption_prompted', null, 'false');"},
    {"20260907010000_transfer_management", m40},
    {"20260908000000_extra_trackers",
     "create table if not exists torrent_tracker ("
     "info_hash text not null references torrent(info_hash) on delete cascade, url text not null, "
     "primary key (info_hash, url));"},
    {"20260908010000_share_limit_toggle",
     "insert or ignore into setting (key, value, default_value) values ('queue.share_limit_enabled', null, 'false');"},
    {"20260908020000_drop_sequential_columns",
     "alter table torrent drop column sequential;"
     "alter table torrent drop column first_last;"},
    {"20260908030000_tracker_tiers",
     "alter table torrent_tracker add column tier integer not null default 0;"
     "update torrent_tracker set tier = 1;"},
    {"20260916000000_persist_upload_total",
     "alter table torrent add column uploaded_bytes integer not null default 0;"},
    {"20260917000000_confirmation_prompts",
     "insert or ignore into setting (key, value, default_value) values ('ui.confirm_remove_torrent', null, 'true'), "
     "('ui.confirm_tracker_change', null, 'true');"},
    {"20261008000000_drop_webui_tuning_settings",
     "delete from setting where key in ('webui.client_request_timeout', 'webui.client_disconnect_timeout', "
     "'webui.keep_alive', 'webui.max_connections', 'webui.max_connection_rate', 'webui.workers', "
     "'webui.shutdown_timeout', 'webui.max_body_size');"},
    {"20261120000000_qbittorrent_api",
     "insert or ignore into setting (key, value, default_value) values ('webui.qbittorrent_api', null, 'false');"},
    {"20261204000000_title_speed_and_autostart",
     "insert or ignore into setting (key, value, default_value) values ('ui.speed_in_title', null, 'false'), "
     "('ui.autostart', null, 'false'), ('ui.startup_window', null, '\"normal\"');"},
    {"20261204010000_torrent_display_name", "alter table torrent add column display_name text;"},
    {"20261204020000_renderer",
     "insert or ignore into setting (key, value, default_value) values ('ui.renderer', null, '\"cpu\"');"},
    {"20261210000000_torrent_confinement", "alter table torrent add column confinement text;"},
}};

namespace {

// Runs the unrecorded migrations in the order given and stops at the first failure. It neither
// begins nor ends a transaction: migrate must have opened one and created migration_history
// beforehand, and it is migrate that undoes the earlier migrations of the run when this returns an
// error.
Status apply_all(sqlite::Connection& connection, std::span<const Migration> migrations) {
    for (const Migration& migration : migrations) {
        // The lookup is a lambda called on the spot, so its statement handle goes out of scope
        // before the migration's own SQL runs. That SQL may drop or rebuild tables, which SQLite
        // can refuse while another statement on the same connection is still reading.
        auto count = [&]() -> Result<std::int64_t> {
            // A count without grouping always yields exactly one row, so the step below needs a
            // check for errors but none for "no row". The nocase collation ignores ASCII case, so
            // a history row '20181208115043_CREATE_SETTING_TABLE' still counts as the first
            // migration. The unique constraint on name does compare case, so this query alone
            // treats such spellings as equal.
            auto stmt = connection.cached("select count(*) from migration_history where name = ?1 collate nocase;");
            if (!stmt) {
                return fail(std::move(stmt.error()));
            }
            if (auto b = stmt->bind(1, migration.name); !b) {
                return fail(std::move(b.error()));
            }
            auto row = stmt->step();
            if (!row) {
                return fail(std::move(row.error()));
            }
            return stmt->get_i64(0);
        }();
        // A failed lookup ends the run and is not read as "not applied yet": running a recorded
        // migration again would, for instance, repeat a "create table" for a table that exists.
        if (!count) {
            return fail(std::move(count.error()));
        }
        // The count also sees rows written earlier in this same transaction, so a name that occurs
        // twice in the list runs once and its second entry is skipped.
        if (*count > 0) {
            continue;
        }
        if (auto ran = connection.exec(migration.sql); !ran) {
            // The migration's name goes into the log here, as the status is handed back to the
            // caller unchanged.
            log::error(log_target, "Failed to execute migration {}: {}", migration.name, ran.error().message());
            return ran;
        }
        // The name is recorded only after the SQL succeeded, and in the same transaction, so the
        // schema change and its history row are committed or lost together. A change without its
        // row would be attempted again at the next run, and a row without its change would be
        // skipped for good.
        auto recorded = [&]() -> Status {
            // The id is left out, so SQLite assigns the next integer and the ids follow the order
            // in which migrations were applied to this database.
            auto stmt = connection.cached("insert into migration_history (name) values (?1);");
            if (!stmt) {
                return fail(std::move(stmt.error()));
            }
            if (auto b = stmt->bind(1, migration.name); !b) {
                return b;
            }
            return stmt->run();
        }();
        if (!recorded) {
            return recorded;
        }
        // Logged while the shared transaction is still open: if a later migration or the COMMIT
        // fails, the ones named in these lines are rolled back too.
        log::info(log_target, "Migration {} applied", migration.name);
    }
    // Also reached when the list is empty or every name is already recorded; the run then counts
    // as a success that changed nothing.
    return {};
}

}  // namespace

// Passes the full table to the overload below, which takes the lock. Calling that overload
// directly allows another list, such as the first 14 entries, which leaves the setting table in
// its form before migration 14.
Status migrate(const DatabaseHandle& handle) { return migrate(handle, MIGRATIONS); }

// Brings the database up to the given list as a single unit: either every missing migration is
// committed or none is. Calling it again is harmless, because recorded names are skipped. After a
// failure, the next call starts from the same state as before, apart from the history table, which
// remains.
Status migrate(const DatabaseHandle& handle, std::span<const Migration> migrations) {
    // Held until the function returns, so nobody else who goes through the handle sees a
    // half-migrated schema, and the flush at the end is covered too. The helpers receive the
    // connection or the Database itself, not the handle, so they need not lock it again.
    auto guard = handle.lock();
    Database& db = *guard;
    // Comes before the first statement, so a refused database is left untouched, without even the
    // history table being created.
    if (auto refused = detail::refusal(db)) {
        return fail(std::move(*refused));
    }
    sqlite::Connection& connection = db.connection;
    // Runs before BEGIN and so commits by itself: the table survives a rollback of the migrations,
    // and "if not exists" lets later runs pass over it. It has to exist before apply_all, whose
    // first query reads it.
    if (auto s = connection.exec("create table if not exists migration_history (id integer primary key,name text not "
                                 "null unique);");
        !s) {
        return s;
    }
    // The number is the length of the list, with the migrations this database already has counted
    // in, so it is not the amount of work ahead.
    log::info(log_target, "Found {} migrations", migrations.size());
    // A single transaction spans all migrations rather than one each. A database that lacks the
    // last five and fails on the fourth goes back to where it was, not to a state three steps
    // further on. If BEGIN itself fails, the two tests below skip both the migrations and the
    // COMMIT.
    Status result = connection.exec("BEGIN;");
    if (result) {
        result = apply_all(connection, migrations);
    }
    // The outcome of COMMIT replaces the result, so a commit that fails, for example because the
    // database is busy, takes the same rollback path as a failed migration.
    if (result) {
        result = connection.exec("COMMIT;");
    }
    if (!result) {
        // SQLite ends the transaction by itself after some errors, such as a full disk or an I/O
        // failure, and none is open when BEGIN failed; a ROLLBACK would then be an error of its
        // own. Its status is dropped on purpose, so the caller gets the error that caused the
        // failure and not one from the clean-up.
        if (connection.in_transaction()) {
            (void)connection.exec("ROLLBACK;");
        }
        return result;
    }
    // Reached only after a successful COMMIT, even when no migration was due. An error from here
    // is returned although the migrations are already committed on this connection, so a repeated
    // call on it finds their names recorded and goes straight on to this step.
    return flush_sealed(db);
}

}  // namespace core::database
