// Schema and migrations: a new database's rows, repeat runs, atomic failure,
// and the migrations that convert data of older databases.
#include <map>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/configuration.hpp"
#include "core/migrations.hpp"
#include "core/sealed.hpp"
#include "database_fixtures.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/base/quote.hpp"

namespace {

using namespace db_test;
namespace database = core::database;
using ::testing::HasSubstr;

// The migration names in their order, as the schema's history records them.
const char* const expected_names[] = {
    "20181208115043_create_setting_table",
    "20181208115732_insert_default_settings",
    "20181211212324_create_torrent_table",
    "20181211212637_create_torrent_resume_data_table",
    "20181211213708_create_column_state_table",
    "20181212205212_create_session_state_table",
    "20181212213425_create_log_table",
    "20190322145531_create_list_state_table",
    "20191222212037_create_torrent_magnet_uri_table",
    "20200214214712_create_path_history_table",
    "20200403220617_create_persistence_table",
    "20200512234312_create_listen_interface_table",
    "20200513225831_create_dht_bootstrap_node_table",
    "20200823145617_insert_tracker_settings",
    "20200912230012_enhance_setting_table",
    "20200916213321_insert_locale_name_setting",
    "20200919221011_create_label_table",
    "20200925235912_save_resume_data_interval",
    "20201015200912_insert_console_settings",
    "20201027213145_insert_overview_columns",
    "20201107234213_setup_filters",
    "20201219222232_insert_connections_limit",
    "20201227195100_insert_ipfilter_settings",
    "20220508103321_insert_theme_id",
    "20230511023104_extend_advanced_settings",
    "20260714000000_add_torrent_timestamps",
    "20260716000000_reinstate_geoip_settings",
    "20260815000000_github_release_update_check",
    "20260821000000_web_api_settings",
    "20260822000000_notification_settings",
    "20260825000000_plugin_settings",
    "20260828000000_webui_advanced_settings",
    "20260901000000_show_padding_files",
    "20260901000001_enable_utp",
    "20260902000000_plugin_disabled_list",
    "20260902000001_plugin_grants",
    "20260903000000_bind_interface",
    "20260904000000_strict_network",
    "20260904100000_web_bruteforce",
    "20260907000000_database_encryption_prompt",
    "20260907010000_transfer_management",
    "20260908000000_extra_trackers",
    "20260908010000_share_limit_toggle",
    "20260908020000_drop_sequential_columns",
    "20260908030000_tracker_tiers",
    "20260916000000_persist_upload_total",
    "20260917000000_confirmation_prompts",
    "20261008000000_drop_webui_tuning_settings",
    "20261120000000_qbittorrent_api",
    "20261204000000_title_speed_and_autostart",
    "20261204010000_torrent_display_name",
    "20261204020000_renderer",
    "20261210000000_torrent_confinement",
};

struct Expected {
    std::optional<std::string> default_value;
    std::optional<std::string> value;
};

constexpr const char* same = "=";

// The settings of a new database: key, default, value at creation ("=" for the
// default, nullptr for NULL). default_save_path and the two URLs are checked apart.
std::map<std::string, Expected> expected_settings() {
    struct Row {
        const char* key;
        const char* def;
        const char* value;
    };
    const Row table[] = {
        {"language_id", "1033", same},
        {"move_completed_downloads", "false", same},
        {"move_completed_downloads_path", nullptr, nullptr},
        {"move_completed_downloads_from_default_only", "false", same},
        {"start_position", "0", same},
        {"skip_add_torrent_dialog", "false", same},
        {"show_in_notification_area", "true", same},
        {"close_to_notification_area", "false", same},
        {"minimize_to_notification_area", "false", same},
        {"pause_on_low_disk_space", "false", same},
        {"pause_on_low_disk_space_limit", "5", same},
        {"locale_name", nullptr, nullptr},
        {"use_label_as_list_bgcolor", "false", nullptr},
        {"save_resume_data_interval", "300", nullptr},
        {"current_filter", nullptr, nullptr},
        {"theme_id", "\"system\"", nullptr},
        {"libtorrent.proxy_type", "0", same},
        {"libtorrent.proxy_host", nullptr, nullptr},
        {"libtorrent.proxy_port", nullptr, "0"},
        {"libtorrent.proxy_username", nullptr, nullptr},
        {"libtorrent.proxy_password", nullptr, nullptr},
        {"libtorrent.proxy_hostnames", "false", same},
        {"libtorrent.proxy_peers", "false", same},
        {"libtorrent.proxy_trackers", "false", same},
        {"libtorrent.active_checking", "1", same},
        {"libtorrent.active_dht_limit", "80", same},
        {"libtorrent.active_downloads", "3", same},
        {"libtorrent.active_limit", "15", same},
        {"libtorrent.active_lsd_limit", "60", same},
        {"libtorrent.active_seeds", "5", same},
        {"libtorrent.active_tracker_limit", "1600", same},
        {"libtorrent.anonymous_mode", "false", same},
        {"libtorrent.enable_dht", "true", same},
        {"libtorrent.enable_lsd", "true", same},
        {"libtorrent.enable_pex", "true", same},
        {"libtorrent.enable_download_rate_limit", "false", same},
        {"libtorrent.enable_upload_rate_limit", "false", same},
        {"libtorrent.download_rate_limit", "1024", same},
        {"libtorrent.upload_rate_limit", "1024", same},
        {"libtorrent.require_incoming_encryption", "false", same},
        {"libtorrent.require_outgoing_encryption", "false", same},
        {"libtorrent.stop_tracker_timeout", "5", "1"},
        {"libtorrent.announce_to_all_tiers", "true", same},
        {"libtorrent.announce_to_all_trackers", "false", same},
        {"libtorrent.connections_limit", "200", nullptr},
        {"libtorrent.enable_utp", "false", nullptr},
        {"libtorrent.allow_multiple_connections_per_ip", "false", nullptr},
        {"libtorrent.allowed_fast_set_size", "5", nullptr},
        {"libtorrent.auto_manage_interval", "30", nullptr},
        {"libtorrent.auto_manage_prefer_seeds", "false", nullptr},
        {"libtorrent.auto_scrape_interval", "1800", nullptr},
        {"libtorrent.auto_scrape_min_interval", "300", nullptr},
        {"libtorrent.checking_mem_usage", "256", nullptr},
        {"libtorrent.choking_algorithm", "0", nullptr},
        {"libtorrent.seed_choking_algorithm", "0", nullptr},
        {"libtorrent.connection_speed", "30", nullptr},
        {"libtorrent.disk_write_mode", "2", nullptr},
        {"libtorrent.dont_count_slow_torrents", "true", nullptr},
        {"libtorrent.file_pool_size", "40", nullptr},
        {"libtorrent.hashing_threads", "1", nullptr},
        {"libtorrent.inactive_down_rate", "2048", nullptr},
        {"libtorrent.inactive_up_rate", "2048", nullptr},
        {"libtorrent.inactivity_timeout", "600", nullptr},
        {"libtorrent.incoming_starts_queued_torrents", "false", nullptr},
        {"libtorrent.initial_picker_threshold", "4", nullptr},
        {"libtorrent.listen_queue_size", "5", nullptr},
        {"libtorrent.max_allowed_in_request_queue", "2000", nullptr},
        {"libtorrent.max_failcount", "3", nullptr},
        {"libtorrent.max_out_request_queue", "500", nullptr},
        {"libtorrent.max_peer_recv_buffer_size", "2097152", nullptr},
        {"libtorrent.max_queued_disk_bytes", "1048576", nullptr},
        {"libtorrent.max_rejects", "50", nullptr},
        {"libtorrent.min_reconnect_time", "60", nullptr},
        {"libtorrent.mixed_mode_algorithm", "1", nullptr},
        {"libtorrent.mmap_file_size_cutoff", "40", nullptr},
        {"libtorrent.no_atime_storage", "true", nullptr},
        {"libtorrent.peer_timeout", "120", nullptr},
        {"libtorrent.peer_turnover", "4", nullptr},
        {"libtorrent.peer_turnover_interval", "90", nullptr},
        {"libtorrent.peer_turnover_cutoff", "300", nullptr},
        {"libtorrent.predictive_piece_announce", "0", nullptr},
        {"libtorrent.rate_choker_initial_threshold", "1024", nullptr},
        {"libtorrent.request_timeout", "60", nullptr},
        {"libtorrent.seed_time_ratio_limit", "700", nullptr},
        {"libtorrent.share_ratio_limit", "200", nullptr},
        {"libtorrent.send_buffer_low_watermark", "10240", nullptr},
        {"libtorrent.send_buffer_watermark", "512000", nullptr},
        {"libtorrent.send_buffer_watermark_factor", "50", nullptr},
        {"libtorrent.send_not_sent_low_watermark", "16384", nullptr},
        {"libtorrent.strict_end_game_mode", "true", nullptr},
        {"libtorrent.suggest_mode", "0", nullptr},
        {"libtorrent.torrent_connect_boost", "30", nullptr},
        {"libtorrent.unchoke_slots_limit", "8", nullptr},
        {"libtorrent.use_parole_mode", "true", nullptr},
        {"libtorrent.whole_pieces_threshold", "20", nullptr},
        {"ui.show_details_panel", "true", same},
        {"ui.show_status_bar", "true", same},
        {"ui.show_console_input", "false", nullptr},
        {"ui.torrent_overview.columns", "2", nullptr},
        {"ui.torrent_overview.show_piece_progress", "true", nullptr},
        {"ui.show_padding_files", "false", nullptr},
        {"ui.confirm_remove_torrent", "true", nullptr},
        {"ui.confirm_tracker_change", "true", nullptr},
        {"ui.speed_in_title", "false", nullptr},
        {"ui.autostart", "false", nullptr},
        {"ui.startup_window", "\"normal\"", nullptr},
        {"ui.renderer", "\"cpu\"", nullptr},
        {"update_checks.enabled", "true", same},
        {"update_checks.ignored_version", nullptr, nullptr},
        {"geoip.enabled", "true", nullptr},
        {"ipfilter.enabled", "false", nullptr},
        {"ipfilter.file_path", nullptr, nullptr},
        {"notifications.download_complete", "true", nullptr},
        {"plugins.enabled", "false", nullptr},
        {"plugins.disabled", "\"\"", nullptr},
        {"plugins.grants", "\"{}\"", nullptr},
        {"network.bind_interface", "\"\"", nullptr},
        {"network.strict", "false", nullptr},
        {"database.encryption_prompted", "false", nullptr},
        {"webui.enabled", "false", nullptr},
        {"webui.bind_address", "\"127.0.0.1\"", nullptr},
        {"webui.port", "8443", nullptr},
        {"webui.username", "\"ferrowisp\"", nullptr},
        {"webui.password_hash", "\"\"", nullptr},
        {"webui.tls_mode", "\"self-signed\"", nullptr},
        {"webui.tls_cert_path", "\"\"", nullptr},
        {"webui.tls_key_path", "\"\"", nullptr},
        {"webui.auth_max_failures", "5", nullptr},
        {"webui.auth_window", "60", nullptr},
        {"webui.auth_block", "3600", nullptr},
        {"webui.qbittorrent_api", "false", nullptr},
        {"queue.share_limit_enabled", "false", nullptr},
        {"queue.seed_time_limit", "-1", nullptr},
        {"queue.share_limit_action", "\"pause\"", nullptr},
        {"watch.enabled", "false", nullptr},
        {"watch.path", "\"\"", nullptr},
        {"watch.start", "true", nullptr},
        {"watch.label_id", "-1", nullptr},
        {"downloads.incomplete_enabled", "false", nullptr},
        {"downloads.incomplete_path", "\"\"", nullptr},
        {"speed.alt_enabled", "false", nullptr},
        {"speed.alt_download_rate", "0", nullptr},
        {"speed.alt_upload_rate", "0", nullptr},
        {"speed.schedule_enabled", "false", nullptr},
        {"speed.schedule_from", "480", nullptr},
        {"speed.schedule_to", "1320", nullptr},
        {"speed.schedule_days", "127", nullptr},
    };
    std::map<std::string, Expected> out;
    for (const Row& r : table) {
        Expected e;
        if (r.def)
            e.default_value = r.def;
        if (r.value == same) {
            e.value = e.default_value;
        } else if (r.value) {
            e.value = r.value;
        }
        out.emplace(r.key, e);
    }
    return out;
}

std::optional<std::string> text_of(const std::string& tagged) {
    if (tagged == "n")
        return std::nullopt;
    return tagged.substr(2);
}

class MigrationsTest : public ProfileTest {};

TEST_F(MigrationsTest, NewDatabaseHoldsTheHistoryAndEveryDefault) {
    auto db = new_profile(folder());

    const auto history = rows(db, "select id, name from migration_history order by id");
    ASSERT_EQ(history.size(), 53U);
    for (std::size_t i = 0; i < history.size(); ++i) {
        EXPECT_EQ(history[i][0], "i:" + std::to_string(i + 1));
        EXPECT_EQ(history[i][1], std::string("t:") + expected_names[i]);
    }

    auto expected = expected_settings();
    const auto settings = rows(db, "select key, default_value, value from setting");
    ASSERT_EQ(settings.size(), 150U);
    for (const auto& row : settings) {
        const std::string key = row[0].substr(2);
        const auto def = text_of(row[1]);
        const auto value = text_of(row[2]);
        if (key == "default_save_path") {
            const std::string folder_json = swarmkeep::base::json_quoted(downloads().string());
            EXPECT_EQ(def, folder_json);
            EXPECT_EQ(value, folder_json);
            continue;
        }
        if (key == "update_checks.url" || key == "geoip.database_url") {
            const std::string path = key == "update_checks.url" ? "/repos/Brantwick/ferrowisp/releases/latest\""
                                                                : "/free/dbip-country-lite-{YYYY-MM}.mmdb.gz\"";
            ASSERT_TRUE(def.has_value()) << key;
            EXPECT_TRUE(def->starts_with("\"https://")) << *def;
            EXPECT_TRUE(def->ends_with(path)) << *def;
            EXPECT_EQ(value, std::nullopt) << key;
            continue;
        }
        auto it = expected.find(key);
        ASSERT_NE(it, expected.end()) << "unexpected setting " << key;
        EXPECT_EQ(def, it->second.default_value) << key;
        EXPECT_EQ(value, it->second.value) << key;
        expected.erase(it);
    }
    EXPECT_TRUE(expected.empty()) << expected.size() << " settings missing, first " << expected.begin()->first;

    EXPECT_EQ(rows(db, "select id, address, port from listen_interface"),
              (std::vector<std::vector<std::string>>{{"i:1", "t:0.0.0.0", "t:6881"}}));
    EXPECT_EQ(rows(db, "select id, name, filter from filter order by id"),
              (std::vector<std::vector<std::string>>{
                  {"i:1", "t:Downloading (active)", "t:status = \"downloading\" and dl > 1kbps"},
                  {"i:2", "t:Uploading (active)", "t:status = \"uploading\" and ul > 1kbps"}}));
    EXPECT_EQ(rows(db, "select count(*), min(port), max(port) from dht_bootstrap_node"),
              (std::vector<std::vector<std::string>>{{"i:4", "i:6881", "i:6881"}}));
    // Columns dropped again by later migrations are gone.
    EXPECT_EQ(rows(db, "select name from pragma_table_info('torrent') order by name"),
              (std::vector<std::vector<std::string>>{{"t:added_on"},
                                                     {"t:completed_on"},
                                                     {"t:confinement"},
                                                     {"t:display_name"},
                                                     {"t:info_hash"},
                                                     {"t:label_id"},
                                                     {"t:queue_position"},
                                                     {"t:ratio_limit"},
                                                     {"t:seed_time_limit"},
                                                     {"t:uploaded_bytes"}}));
}

TEST_F(MigrationsTest, SecondRunChangesNothingAndOnlyCountsMigrations) {
    auto db = new_profile(folder());
    const auto before = dump(db);
    swarmkeep::log::Capture capture;
    ASSERT_TRUE(database::migrate(db).has_value());
    EXPECT_EQ(dump(db), before);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].message, "Found 53 migrations");
    EXPECT_EQ(records[0].target, "ferrowisp_gui::core::database");
}

TEST_F(MigrationsTest, HistoryNamesCompareWithoutLetterCase) {
    auto db = open_handle(folder());
    const auto first = first_migrations(14);
    ASSERT_TRUE(database::migrate(db, first).has_value());
    // Migration 13 inserts without a guard: running it again would fail.
    exec(db, "update migration_history set name = upper(name) where name = '20200823145617_insert_tracker_settings'");
    EXPECT_TRUE(database::migrate(db).has_value());
    EXPECT_EQ(rows(db, "select count(*) from migration_history"), (std::vector<std::vector<std::string>>{{"i:53"}}));
}

TEST_F(MigrationsTest, FailingMigrationLeavesTheDatabaseAsItWas) {
    auto db = open_handle(folder());
    ASSERT_TRUE(database::migrate(db, first_migrations(20)).has_value());
    const auto before = dump(db);

    auto list = first_migrations(30);
    list.push_back({"20991231000000_broken", "insert into setting (key) values ('theme_id');"});
    swarmkeep::log::Capture capture;
    auto result = database::migrate(db, list);
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().chain(), HasSubstr("UNIQUE constraint failed: setting.key"));
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::error, "Failed to execute migration 20991231000000_broken: "));
    EXPECT_EQ(dump(db), before);
}

TEST_F(MigrationsTest, RolledBackRunIsTriedAgainFromTheStart) {
    auto db = open_handle(folder());
    auto list = first_migrations(30);
    list.push_back({"20991231000000_broken", "select no_such_function();"});
    ASSERT_FALSE(database::migrate(db, list).has_value());
    EXPECT_EQ(rows(db, "select count(*) from migration_history"), (std::vector<std::vector<std::string>>{{"i:0"}}));
    EXPECT_EQ(rows(db, "select count(*) from sqlite_master where name = 'setting'"),
              (std::vector<std::vector<std::string>>{{"i:0"}}));
    ASSERT_TRUE(database::migrate(db).has_value());
    EXPECT_EQ(rows(db, "select count(*) from setting"), (std::vector<std::vector<std::string>>{{"i:150"}}));
}

TEST_F(MigrationsTest, TrackerTiersStartAtOneForRowsStoredBefore) {
    auto db = open_handle(folder());
    ASSERT_TRUE(database::migrate(db, first_migrations(44)).has_value());
    exec(db,
         "insert into torrent (info_hash, queue_position) values ('aa', 0);"
         "insert into torrent_tracker (info_hash, url) values ('aa', 'udp://a.example:1'), "
         "('aa', 'http://b.example/announce');");
    ASSERT_TRUE(database::migrate(db).has_value());
    exec(db, "insert into torrent_tracker (info_hash, url) values ('aa', 'udp://c.example:1')");
    EXPECT_EQ(
        rows(db, "select url, tier from torrent_tracker order by rowid"),
        (std::vector<std::vector<std::string>>{
            {"t:udp://a.example:1", "i:1"}, {"t:http://b.example/announce", "i:1"}, {"t:udp://c.example:1", "i:0"}}));
}

TEST_F(MigrationsTest, OldValuesBecomeJsonWithTheirOwnNumbers) {
    auto db = open_handle(folder());
    ASSERT_TRUE(database::migrate(db, first_migrations(14)).has_value());
    const std::string save_path = "C:\\Users\\\"Q\"\\Down\nloads\x01";
    const std::string password = "pa\"ss\\word\t";
    {
        auto guard = db.lock();
        auto stmt = guard->connection.prepare(
            "update setting set string_value = case key when 'default_save_path' then ?1 "
            "when 'proxy_password' then ?2 when 'proxy_host' then 'proxy.example' end "
            "where key in ('default_save_path', 'proxy_password', 'proxy_host')");
        ASSERT_TRUE(stmt.has_value());
        ASSERT_TRUE(stmt->bind_all(save_path, password).has_value());
        ASSERT_TRUE(stmt->run().has_value());
    }
    exec(db,
         "update setting set int_value = 7 where key = 'stop_tracker_timeout';"
         "update setting set int_value = 0 where key = 'enable_dht';"
         "update setting set int_value = 2 where key = 'show_in_notification_area';"
         "update setting set int_value = 9000 where key = 'proxy_port';");
    ASSERT_TRUE(database::migrate(db).has_value());

    const core::Configuration config(db);
    EXPECT_EQ(core::configuration::get_string(config, "default_save_path"), save_path);
    EXPECT_EQ(core::configuration::get_string(config, "libtorrent.proxy_password"), password);
    EXPECT_EQ(core::configuration::get_string(config, "libtorrent.proxy_host"), "proxy.example");
    EXPECT_EQ(rows(db,
                   "select key, value, default_value from setting where key in ('libtorrent.stop_tracker_timeout', "
                   "'libtorrent.enable_dht', 'show_in_notification_area', 'libtorrent.proxy_port') order by key"),
              (std::vector<std::vector<std::string>>{{"t:libtorrent.enable_dht", "t:false", "t:true"},
                                                     {"t:libtorrent.proxy_port", "t:9000", "n"},
                                                     {"t:libtorrent.stop_tracker_timeout", "t:7", "t:5"},
                                                     {"t:show_in_notification_area", "t:false", "t:true"}}));
}

struct ListenCase {
    const char* name;
    const char* old_value;
    std::vector<std::vector<std::string>> expected;
};

class ListenInterfaceMigration : public ProfileTest, public ::testing::WithParamInterface<ListenCase> {};

TEST_P(ListenInterfaceMigration, OldSettingBecomesRows) {
    auto db = open_handle(folder());
    ASSERT_TRUE(database::migrate(db, first_migrations(11)).has_value());
    {
        auto guard = db.lock();
        auto stmt = guard->connection.prepare("update setting set string_value = ?1 where key = 'listen_interface'");
        ASSERT_TRUE(stmt.has_value());
        ASSERT_TRUE(stmt->bind_all(std::string(GetParam().old_value)).has_value());
        ASSERT_TRUE(stmt->run().has_value());
    }
    exec(db, "update setting set int_value = 7000 where key = 'listen_port'");
    ASSERT_TRUE(database::migrate(db).has_value());
    EXPECT_EQ(rows(db, "select address, port from listen_interface order by id"), GetParam().expected);
    EXPECT_EQ(rows(db, "select count(*) from setting where key in ('listen_interface', 'listen_port')"),
              (std::vector<std::vector<std::string>>{{"i:0"}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ListenInterfaceMigration,
                         ::testing::Values(ListenCase{"any", "{any}", {{"t:0.0.0.0", "t:7000"}}},
                                           ListenCase{"address", "192.168.1.2", {{"t:192.168.1.2", "t:7000"}}},
                                           ListenCase{"two_parts",
                                                      "10.0.0.1|fe80::1|",
                                                      {{"t:10.0.0.1", "t:7000"}, {"t:[fe80::1]", "t:7000"}}}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(MigrationsTest, FolderFunctionsAnswerAsTheMigrationsNeed) {
    auto db = open_handle(folder());
    EXPECT_EQ(rows(db,
                   "select get_known_folder_path('FOLDERID_Documents'), get_user_default_ui_language(), "
                   "get_known_folder_path('FOLDERID_Downloads')"),
              (std::vector<std::vector<std::string>>{{"n", "i:1033", "t:" + downloads().string()}}));
    auto guard = db.lock();
    auto failed = guard->connection.exec("select get_known_folder_path(5)");
    ASSERT_FALSE(failed.has_value());
    EXPECT_FALSE(guard->connection.exec("select get_known_folder_path(NULL)").has_value());
}

TEST(FolderFunction, PathThatIsNotUnicodeIsRepaired) {
    ScopedEnv userprofile("USERPROFILE", std::string("/home/b\xff"
                                                     "ad"));
    TempDir dir;
    auto db = open_handle(dir.path());
    EXPECT_EQ(rows(db, "select get_known_folder_path('FOLDERID_Downloads')"),
              (std::vector<std::vector<std::string>>{{"t:/home/b\xef\xbf\xbd"
                                                      "ad/Downloads"}}));
}

TEST_F(MigrationsTest, SealedDatabaseIsWrittenOnceAndNotOnARepeatRun) {
    auto db = open_handle(folder());
    ASSERT_TRUE(database::set_encryption(db, folder(), true).value_or(false));
    const std::string sealed_empty = file_bytes(db_path());
    ASSERT_TRUE(database::migrate(db).has_value());
    const std::string migrated = file_bytes(db_path());
    EXPECT_NE(migrated, sealed_empty);
    ASSERT_TRUE(database::migrate(db).has_value());
    EXPECT_EQ(file_bytes(db_path()), migrated);

    auto reopened = open_handle(folder());
    EXPECT_EQ(rows(reopened, "select count(*) from setting"), (std::vector<std::vector<std::string>>{{"i:150"}}));
}

}  // namespace
