// The engine session's options as the settings give them: rate limits and the
// alternative-speed schedule, strict network mode, the listen port, the peer id,
// the IP filter source and every field of the record.
#include "bittorrent/engine_options.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bittorrent/http_client.hpp"
#include "bittorrent/mse.hpp"
#include "core/records.hpp"
#include "support/settings_store.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/ip_ranges.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/session/add_torrent.hpp"
#include "temp_dir.hpp"

namespace {

namespace bs = bittorrent::session;
namespace fs = std::filesystem;
using namespace std::chrono;
using fw_test::SettingsStore;
using Settings = std::vector<std::pair<std::string, std::string>>;

// Where a plugin's torrent lies at a restore, and whether its files are then
// checked before they are made: in the folder of its add (or one not stored
// yet) yes, in a folder the user moved it to no.
enum class RestoredIn : unsigned char { folder_of_the_add, folder_not_stored, moved_by_the_user };

struct ConfinedCase {
    const char* name;
    RestoredIn restored_in;
    bool checked;
};

class ConfinedRestore : public ::testing::TestWithParam<ConfinedCase> {};

TEST_P(ConfinedRestore, ChecksEachFileInTheFolderOfTheAdd) {
    const ConfinedCase& c = GetParam();
    const fw_test::TempDir downloads;
    const fw_test::TempDir elsewhere;
    const fs::path folder = downloads.path() / "name";
    // A link made in the download folder since the add, leading out of it.
    fs::create_directory_symlink(elsewhere.path(), folder);
    core::database::Confinement confinement{
        .folders = {downloads.path().string()}, .refuse_unverified_files = true, .folder = folder.string()};
    swarmkeep::session::AddParams params;
    params.output_folder = folder.string();
    if (c.restored_in == RestoredIn::folder_not_stored) {
        confinement.folder.reset();
    } else if (c.restored_in == RestoredIn::moved_by_the_user) {
        params.output_folder = elsewhere.path().string();
    }
    bs::confine_restored(confinement, params);
    ASSERT_EQ(static_cast<bool>(params.create_check), c.checked);
    if (c.checked) {
        const auto refused = params.create_check(folder / "a.bin");
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().chain().find("would be saved outside the download folders"), std::string::npos);
        EXPECT_TRUE(params.create_check(downloads.path() / "other" / "a.bin"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Service, ConfinedRestore,
    ::testing::Values(ConfinedCase{"in_the_folder_of_its_add", RestoredIn::folder_of_the_add, true},
                      ConfinedCase{"in_a_folder_not_stored_yet", RestoredIn::folder_not_stored, true},
                      ConfinedCase{"moved_by_the_user", RestoredIn::moved_by_the_user, false}),
    [](const ::testing::TestParamInfo<ConfinedCase>& p) { return std::string(p.param.name); });

// 2024-01-01 was a Monday.
local_seconds at(int day_of_january, int hour, int minute) {
    return local_days{year{2024} / January / day_of_january} + hours(hour) + minutes(minute);
}

void apply(const SettingsStore& store, const Settings& settings) {
    for (const auto& [key, json] : settings) {
        store.put(key, json);
    }
}

struct RateCase {
    const char* name;
    Settings settings;
    bs::RateLimits expected;
};

class RateLimitsFromSettings : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateLimitsFromSettings, Bytes) {
    const SettingsStore store;
    apply(store, GetParam().settings);
    EXPECT_EQ(bs::rate_limits(store.config(), at(1, 12, 0)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RateLimitsFromSettings,
    ::testing::Values(
        RateCase{"nothing_set", {}, {0, 0}},
        RateCase{"limit_without_its_flag", {{"libtorrent.download_rate_limit", "100"}}, {0, 0}},
        RateCase{"download_limit_in_kib",
                 {{"libtorrent.enable_download_rate_limit", "true"}, {"libtorrent.download_rate_limit", "100"}},
                 {102400, 0}},
        RateCase{"upload_limit_in_kib",
                 {{"libtorrent.enable_upload_rate_limit", "true"}, {"libtorrent.upload_rate_limit", "1"}},
                 {0, 1024}},
        RateCase{"negative_is_no_limit",
                 {{"libtorrent.enable_download_rate_limit", "true"}, {"libtorrent.download_rate_limit", "-5"}},
                 {0, 0}},
        RateCase{"not_an_integer_is_no_limit",
                 {{"libtorrent.enable_download_rate_limit", "true"}, {"libtorrent.download_rate_limit", "\"9\""}},
                 {0, 0}},
        RateCase{"largest_that_fits",
                 {{"libtorrent.enable_download_rate_limit", "true"}, {"libtorrent.download_rate_limit", "4194303"}},
                 {4294966272U, 0}},
        RateCase{"beyond_32_bits_saturates",
                 {{"libtorrent.enable_download_rate_limit", "true"}, {"libtorrent.download_rate_limit", "10000000"}},
                 {4294967295U, 0}},
        RateCase{"alternative_replaces_normal",
                 {{"speed.alt_enabled", "true"},
                  {"speed.alt_download_rate", "10"},
                  {"speed.alt_upload_rate", "0"},
                  {"libtorrent.enable_upload_rate_limit", "true"},
                  {"libtorrent.upload_rate_limit", "50"}},
                 {10240, 0}}),
    [](const auto& p) { return std::string(p.param.name); });

struct ScheduleCase {
    const char* name;
    Settings settings;
    local_seconds now;
    bool active;
};

class AltSpeedSchedule : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(AltSpeedSchedule, Active) {
    const SettingsStore store;
    apply(store, GetParam().settings);
    EXPECT_EQ(bs::alt_speed_active(store.config(), GetParam().now), GetParam().active);
}

const Settings monday_night = {{"speed.schedule_enabled", "true"},
                               {"speed.schedule_from", "1320"},
                               {"speed.schedule_to", "420"},
                               {"speed.schedule_days", "1"}};
const Settings office_hours = {
    {"speed.schedule_enabled", "true"}, {"speed.schedule_from", "540"}, {"speed.schedule_to", "1020"}};
const Settings empty_window = {
    {"speed.schedule_enabled", "true"}, {"speed.schedule_from", "600"}, {"speed.schedule_to", "600"}};

INSTANTIATE_TEST_SUITE_P(
    Table, AltSpeedSchedule,
    ::testing::Values(ScheduleCase{"monday_22_00", monday_night, at(1, 22, 0), true},
                      ScheduleCase{"monday_21_59", monday_night, at(1, 21, 59), false},
                      ScheduleCase{"tuesday_00_00", monday_night, at(2, 0, 0), true},
                      ScheduleCase{"tuesday_06_59", monday_night, at(2, 6, 59), true},
                      ScheduleCase{"tuesday_07_00", monday_night, at(2, 7, 0), false},
                      ScheduleCase{"monday_03_00_began_sunday", monday_night, at(1, 3, 0), false},
                      ScheduleCase{"tuesday_22_00_not_a_listed_day", monday_night, at(2, 22, 0), false},
                      ScheduleCase{"days_absent_every_day", office_hours, at(7, 9, 0), true},
                      ScheduleCase{"end_is_exclusive", office_hours, at(3, 17, 0), false},
                      ScheduleCase{"equal_ends_never", empty_window, at(1, 10, 0), false},
                      ScheduleCase{"forced_on", {{"speed.alt_enabled", "true"}}, at(1, 10, 0), true},
                      ScheduleCase{"schedule_off",
                                   {{"speed.schedule_from", "0"}, {"speed.schedule_to", "1439"}},
                                   at(1, 10, 0),
                                   false}),
    [](const auto& p) { return std::string(p.param.name); });

struct StrictCase {
    const char* name;
    Settings settings;
    core::netguard::InterfaceFacts facts;
    std::optional<bs::NetworkRestrictions> restrictions;  // none: refused
    std::string text;                                     // the error or the info line
    std::vector<std::string> lookups;                     // names looked up
};

class StrictNetwork : public ::testing::TestWithParam<StrictCase> {};

TEST_P(StrictNetwork, Decides) {
    const auto& c = GetParam();
    const SettingsStore store;
    apply(store, c.settings);
    std::vector<std::string> looked_up;
    const swarmkeep::log::Capture capture;
    const auto result = bs::strict_network_restrictions(store.config(), [&](std::string_view name) {
        looked_up.emplace_back(name);
        return c.facts;
    });
    if (c.restrictions) {
        ASSERT_TRUE(result.has_value()) << result.error().chain();
        EXPECT_EQ(*result, *c.restrictions);
        if (!c.text.empty()) {
            EXPECT_TRUE(capture.contains(swarmkeep::log::Level::info, c.text));
        }
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().chain(), c.text);
        EXPECT_TRUE(capture.contains(swarmkeep::log::Level::error, "refusing to start: " + c.text));
    }
    EXPECT_EQ(looked_up, c.lookups);
}

const Settings socks = {
    {"libtorrent.proxy_type", "2"}, {"libtorrent.proxy_host", "\"127.0.0.1\""}, {"libtorrent.proxy_port", "1080"}};

Settings with(Settings head, const Settings& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

INSTANTIATE_TEST_SUITE_P(
    Table, StrictNetwork,
    ::testing::Values(StrictCase{"off_with_interface",
                                 {{"network.strict", "false"}, {"network.bind_interface", "\"wg0\""}},
                                 {},
                                 bs::NetworkRestrictions{},
                                 "",
                                 {}},
                      StrictCase{"interface_with_ipv4",
                                 {{"network.strict", "true"}, {"network.bind_interface", "\" wg0 \""}},
                                 {true, true, false},
                                 bs::NetworkRestrictions{false, false, true, true, true},
                                 "strict mode: not starting local peer discovery, UPnP port forwarding, IPv6",
                                 {"wg0"}},
                      StrictCase{"interface_without_ipv4",
                                 {{"network.strict", "true"}, {"network.bind_interface", "\"wg0\""}},
                                 {true, false, true},
                                 std::nullopt,
                                 "the network interface \"wg0\" has no usable IPv4 address to bind to",
                                 {"wg0"}},
                      StrictCase{"interface_missing",
                                 {{"network.strict", "true"}, {"network.bind_interface", "\"wg0\""}},
                                 {false, false, false},
                                 std::nullopt,
                                 "strict mode is on and the network interface \"wg0\" is not present",
                                 {"wg0"}},
                      StrictCase{"only_a_proxy",
                                 with({{"network.strict", "true"}}, socks),
                                 {},
                                 bs::NetworkRestrictions{true, true, true, true, true},
                                 "strict mode: not starting DHT, uTP, local peer discovery, UPnP port forwarding, IPv6",
                                 {}},
                      StrictCase{"http_proxy_is_no_proxy",
                                 {{"network.strict", "true"},
                                  {"libtorrent.proxy_type", "4"},
                                  {"libtorrent.proxy_host", "\"127.0.0.1\""},
                                  {"libtorrent.proxy_port", "8080"}},
                                 {},
                                 std::nullopt,
                                 "strict mode is on but no proxy and no network interface are configured",
                                 {}},
                      StrictCase{"blank_interface_is_none",
                                 {{"network.strict", "true"}, {"network.bind_interface", "\"  \""}},
                                 {},
                                 std::nullopt,
                                 "strict mode is on but no proxy and no network interface are configured",
                                 {}}),
    [](const auto& p) { return std::string(p.param.name); });

// The fields of the record each setting reaches, from an empty settings table.
struct OptionCase {
    const char* name;
    Settings settings;
    bs::NetworkRestrictions restrictions;
    std::function<void(const swarmkeep::session::SessionOptions&, const fs::path& profile)> check;
};

class EngineOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(EngineOptions, Maps) {
    const SettingsStore store;
    apply(store, GetParam().settings);
    const fs::path profile = store.folder() / "profile";
    GetParam().check(bs::engine_options(store.config(), profile, GetParam().restrictions), profile);
}

using swarmkeep::listen::ListenerMode;
using Opts = swarmkeep::session::SessionOptions;

std::string prefix_of(const swarmkeep::session::PeerId& id) {
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>(id[i]));
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, EngineOptions,
    ::testing::Values(OptionCase{"nothing_set",
                                 {},
                                 {},
                                 [](const Opts& o, const fs::path& profile) {
                                     ASSERT_TRUE(o.peer_id && o.listen && o.connect && o.persistence);
                                     EXPECT_EQ(prefix_of(*o.peer_id), "-FW0480-");
                                     EXPECT_EQ(o.listen->mode, ListenerMode::TcpOnly);
                                     EXPECT_EQ(o.listen->listen_addr.to_string(), "[::]:6881");
                                     EXPECT_TRUE(o.listen->enable_upnp_port_forwarding);
                                     EXPECT_FALSE(o.listen->ipv4_only);
                                     EXPECT_EQ(o.connect->proxy_url, std::nullopt);
                                     EXPECT_TRUE(o.connect->enable_tcp);
                                     EXPECT_FALSE(o.connect->peer_opts.has_value());
                                     EXPECT_EQ(o.ratelimits, (swarmkeep::limits::ByteRates{0, 0}));
                                     EXPECT_FALSE(o.dht.has_value());
                                     EXPECT_EQ(o.persistence->folder, profile / "session");
                                     EXPECT_TRUE(o.fastresume);
                                     EXPECT_EQ(o.http_user_agent, "Ferrowisp 0.4.8");
                                     EXPECT_TRUE(o.disable_lsd);
                                     EXPECT_TRUE(o.disable_pex);
                                     EXPECT_FALSE(o.ipv4_only || o.anonymous_mode || o.proxy_peers ||
                                                  o.proxy_trackers || o.proxy_hostnames);
                                     EXPECT_EQ(o.blocklist_url, std::nullopt);
                                     EXPECT_EQ(o.allowlist_url, std::nullopt);
                                     EXPECT_EQ(o.bind_device_name, std::nullopt);
                                     EXPECT_EQ(o.outgoing_stream_transform, nullptr);
                                     ASSERT_NE(o.incoming_stream_transform, nullptr);
                                     EXPECT_EQ(o.incoming_stream_transform->debug_text(),
                                               "IncomingMseTransform { require: false }");
                                 }},
                      OptionCase{
                          "utp",
                          {{"libtorrent.enable_utp", "true"}},
                          {},
                          [](const Opts& o, const fs::path&) { EXPECT_EQ(o.listen->mode, ListenerMode::TcpAndUtp); }},
                      OptionCase{
                          "utp_restricted",
                          {{"libtorrent.enable_utp", "true"}},
                          {false, true, false, false, false},
                          [](const Opts& o, const fs::path&) { EXPECT_EQ(o.listen->mode, ListenerMode::TcpOnly); }},
                      OptionCase{"dht",
                                 {{"libtorrent.enable_dht", "true"}},
                                 {},
                                 [](const Opts& o, const fs::path& profile) {
                                     ASSERT_TRUE(o.dht && o.dht->persistence);
                                     EXPECT_EQ(o.dht->persistence->config_filename, profile / "dht.json");
                                     EXPECT_FALSE(o.dht->persistence->dump_interval.has_value());
                                     EXPECT_FALSE(o.dht->bootstrap_addrs.has_value());
                                     EXPECT_FALSE(o.dht->port.has_value());
                                 }},
                      OptionCase{"dht_restricted",
                                 {{"libtorrent.enable_dht", "true"}},
                                 {true, false, false, false, false},
                                 [](const Opts& o, const fs::path&) { EXPECT_FALSE(o.dht.has_value()); }},
                      OptionCase{"lsd_and_pex",
                                 {{"libtorrent.enable_lsd", "true"}, {"libtorrent.enable_pex", "true"}},
                                 {},
                                 [](const Opts& o, const fs::path&) {
                                     EXPECT_FALSE(o.disable_lsd);
                                     EXPECT_FALSE(o.disable_pex);
                                 }},
                      OptionCase{"lsd_restricted",
                                 {{"libtorrent.enable_lsd", "true"}},
                                 {false, false, true, false, false},
                                 [](const Opts& o, const fs::path&) { EXPECT_TRUE(o.disable_lsd); }},
                      OptionCase{"upnp_and_ipv6_restricted",
                                 {},
                                 {false, false, false, true, true},
                                 [](const Opts& o, const fs::path&) {
                                     EXPECT_FALSE(o.listen->enable_upnp_port_forwarding);
                                     EXPECT_TRUE(o.listen->ipv4_only);
                                     EXPECT_TRUE(o.ipv4_only);
                                 }},
                      OptionCase{"bind_interface_trimmed",
                                 {{"network.bind_interface", "\"\\teth1 \""}},
                                 {},
                                 [](const Opts& o, const fs::path&) { EXPECT_EQ(o.bind_device_name, "eth1"); }},
                      OptionCase{"rate_limits",
                                 {{"libtorrent.enable_download_rate_limit", "true"},
                                  {"libtorrent.download_rate_limit", "2"},
                                  {"libtorrent.enable_upload_rate_limit", "true"},
                                  {"libtorrent.upload_rate_limit", "3"}},
                                 {},
                                 [](const Opts& o, const fs::path&) {
                                     EXPECT_EQ(o.ratelimits.download_bps, 2048U);
                                     EXPECT_EQ(o.ratelimits.upload_bps, 3072U);
                                 }},
                      OptionCase{"socks5_password",
                                 {{"libtorrent.proxy_type", "3"},
                                  {"libtorrent.proxy_host", "\"proxy.lan\""},
                                  {"libtorrent.proxy_port", "1080"},
                                  {"libtorrent.proxy_username", "\"bob\""},
                                  {"libtorrent.proxy_password", "\"pw\""},
                                  {"libtorrent.proxy_peers", "true"},
                                  {"libtorrent.proxy_trackers", "true"},
                                  {"libtorrent.proxy_hostnames", "true"}},
                                 {},
                                 [](const Opts& o, const fs::path&) {
                                     EXPECT_EQ(o.connect->proxy_url, "socks5://bob:pw@proxy.lan:1080");
                                     EXPECT_TRUE(o.proxy_peers && o.proxy_trackers && o.proxy_hostnames);
                                 }},
                      OptionCase{"http_proxy_is_none",
                                 {{"libtorrent.proxy_type", "4"},
                                  {"libtorrent.proxy_host", "\"proxy.lan\""},
                                  {"libtorrent.proxy_port", "3128"}},
                                 {},
                                 [](const Opts& o, const fs::path&) { EXPECT_EQ(o.connect->proxy_url, std::nullopt); }},
                      OptionCase{"outgoing_encryption",
                                 {{"libtorrent.require_outgoing_encryption", "true"}},
                                 {},
                                 [](const Opts& o, const fs::path&) {
                                     ASSERT_NE(o.outgoing_stream_transform, nullptr);
                                     EXPECT_NE(dynamic_cast<const bittorrent::mse::MseTransform*>(
                                                   o.outgoing_stream_transform.get()),
                                               nullptr);
                                     EXPECT_EQ(o.incoming_stream_transform->debug_text(),
                                               "IncomingMseTransform { require: false }");
                                 }},
                      OptionCase{"incoming_encryption_only",
                                 {{"libtorrent.require_incoming_encryption", "true"}},
                                 {},
                                 [](const Opts& o, const fs::path&) {
                                     EXPECT_EQ(o.outgoing_stream_transform, nullptr);
                                     EXPECT_EQ(o.incoming_stream_transform->debug_text(),
                                               "IncomingMseTransform { require: true }");
                                 }},
                      OptionCase{"anonymous",
                                 {{"libtorrent.anonymous_mode", "true"}},
                                 {},
                                 [](const Opts& o, const fs::path&) {
                                     EXPECT_TRUE(o.anonymous_mode);
                                     EXPECT_NE(prefix_of(*o.peer_id), "-FW0480-");
                                 }}),
    [](const auto& p) { return std::string(p.param.name); });

struct PortCase {
    const char* name;
    std::vector<std::int64_t> rows;
    std::uint16_t expected;
};

class ListenPort : public ::testing::TestWithParam<PortCase> {};

TEST_P(ListenPort, FirstRow) {
    const SettingsStore store;
    std::size_t n = 0;
    for (const auto port : GetParam().rows) {
        store.add_listen_interface("addr" + std::to_string(n++), port);
    }
    EXPECT_EQ(bs::listen_port(store.config()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ListenPort,
                         ::testing::Values(PortCase{"no_rows", {}, 6881}, PortCase{"first_row", {7000, 8000}, 7000},
                                           PortCase{"zero_is_any_free_port", {0}, 0},
                                           PortCase{"top_port", {65535}, 65535},
                                           PortCase{"beyond_the_port_range", {70000}, 6881},
                                           PortCase{"negative", {-1}, 6881}),
                         [](const auto& p) { return std::string(p.param.name); });

// What a change of settings needs: a new engine only when a value the engine is
// built from and cannot take while it runs reads otherwise than before. Each case
// stores its settings over a new database's and compares with the new database.
struct InputsCase {
    const char* name;
    Settings settings;
    std::optional<std::pair<const char*, std::int32_t>> listen;  // the first row rewritten
    bool rebuild;
};
void PrintTo(const InputsCase& c, std::ostream* os) { *os << c.name; }

class EngineInputs : public ::testing::TestWithParam<InputsCase> {};

TEST_P(EngineInputs, ComparedAsRead) {
    const InputsCase& c = GetParam();
    const SettingsStore store(SettingsStore::Start::migrated);
    const auto before = bs::engine_inputs(store.config());
    apply(store, c.settings);
    if (c.listen) {
        const auto rows = core::database::list_listen_interfaces(store.config().database());
        ASSERT_TRUE(rows && !rows->empty());
        ASSERT_TRUE(core::database::upsert_listen_interface(store.config().database(), rows->front().id,
                                                            c.listen->first, c.listen->second));
    }
    EXPECT_EQ(bs::engine_inputs(store.config()) != before, c.rebuild);
}

// The values a new database holds, each stored as the Preferences dialog writes
// it on its first OK.
Settings first_ok_values() {
    Settings out;
    for (const char* key :
         {"libtorrent.proxy_host", "libtorrent.proxy_username", "ipfilter.file_path", "network.bind_interface"}) {
        out.emplace_back(key, "\"\"");
    }
    for (const char* key : {"libtorrent.anonymous_mode", "libtorrent.enable_utp", "ipfilter.enabled", "network.strict",
                            "libtorrent.require_incoming_encryption", "libtorrent.require_outgoing_encryption",
                            "libtorrent.proxy_hostnames", "libtorrent.proxy_peers", "libtorrent.proxy_trackers"}) {
        out.emplace_back(key, "false");
    }
    for (const char* key : {"libtorrent.enable_dht", "libtorrent.enable_lsd", "libtorrent.enable_pex"}) {
        out.emplace_back(key, "true");
    }
    out.emplace_back("libtorrent.proxy_type", "0");
    out.emplace_back("libtorrent.proxy_port", "0");
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, EngineInputs,
    ::testing::Values(
        InputsCase{"first_ok_writes_what_was_read", first_ok_values(), std::nullopt, false},
        InputsCase{"display_setting", {{"ui.speed_in_title", "true"}}, std::nullopt, false},
        InputsCase{"download_limit_live",
                   {{"libtorrent.enable_download_rate_limit", "true"}, {"libtorrent.download_rate_limit", "512"}},
                   std::nullopt,
                   false},
        InputsCase{"upload_limit_live",
                   {{"libtorrent.enable_upload_rate_limit", "true"}, {"libtorrent.upload_rate_limit", "64"}},
                   std::nullopt,
                   false},
        InputsCase{"alternative_limits_live",
                   {{"speed.alt_enabled", "true"},
                    {"speed.alt_download_rate", "100"},
                    {"speed.alt_upload_rate", "10"},
                    {"speed.schedule_enabled", "true"},
                    {"speed.schedule_from", "60"},
                    {"speed.schedule_to", "120"},
                    {"speed.schedule_days", "3"}},
                   std::nullopt,
                   false},
        InputsCase{"save_folder_at_the_next_add", {{"default_save_path", "\"/srv/films\""}}, std::nullopt, false},
        InputsCase{"every_interface_written_as_before", {}, std::pair{"0.0.0.0", 6881}, false},
        InputsCase{"dht_off", {{"libtorrent.enable_dht", "false"}}, std::nullopt, true},
        InputsCase{"utp_on", {{"libtorrent.enable_utp", "true"}}, std::nullopt, true},
        InputsCase{"proxy_host", {{"libtorrent.proxy_host", "\"10.0.0.1\""}}, std::nullopt, true},
        InputsCase{"encryption_required", {{"libtorrent.require_outgoing_encryption", "true"}}, std::nullopt, true},
        InputsCase{"new_port", {}, std::pair{"0.0.0.0", 7000}, true},
        InputsCase{"new_address", {}, std::pair{"127.0.0.1", 6881}, true},
        InputsCase{"ipv6_every_interface_is_every_interface", {}, std::pair{"::", 6881}, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(PeerIdPrefix, VersionCharacters) {
    EXPECT_EQ(bs::peer_id_prefix("0.4.8"), "-FW0480-");
    EXPECT_EQ(bs::peer_id_prefix("1.10.36"), "-FW1Aa0-");
    EXPECT_EQ(bs::peer_id_prefix("63.64.200"), "-FW---0-");
}

// The block list source, from an empty settings table and a private folder.
class IpFilter : public ::testing::Test {
protected:
    std::optional<std::string> url_for(std::string_view path_json) {
        m_store.put("ipfilter.enabled", "true");
        m_store.put("ipfilter.file_path", path_json);
        return bs::ip_filter_url(m_store.config());
    }
    SettingsStore m_store;
    swarmkeep::log::Capture m_log;
};

TEST_F(IpFilter, OffOrEmptyGivesNone) {
    m_store.put("ipfilter.file_path", "\"https://lists.example/level1.gz\"");
    EXPECT_EQ(bs::ip_filter_url(m_store.config()), std::nullopt);
    EXPECT_EQ(url_for("\"\""), std::nullopt);
}

TEST_F(IpFilter, WebAddressPassesUnchanged) {
    EXPECT_EQ(url_for("\"https://lists.example/level1.gz\""), "https://lists.example/level1.gz");
    EXPECT_EQ(url_for("\"http://lists.example/a b\""), "http://lists.example/a b");
}

TEST_F(IpFilter, ExistingFileBecomesAnAbsoluteFileUrl) {
    const fs::path dir = m_store.folder() / "lists dir";
    fs::create_directories(dir);
    std::ofstream(dir / "block%1.p2p") << "x:1.2.3.4-1.2.3.5\n";
    const fs::path previous = fs::current_path();
    fs::current_path(m_store.folder());
    const auto url = url_for("\"lists dir/../lists dir/block%1.p2p\"");
    fs::current_path(previous);
    const std::string folder = fs::canonical(m_store.folder()).generic_string();
    EXPECT_EQ(url, "file://" + folder + "/lists%20dir/block%251.p2p");
}

TEST_F(IpFilter, TheEngineLoadsTheFileUrl) {
    const fs::path file = m_store.folder() / "my lists" / "level #1.p2p";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "Some net:10.1.2.0-10.1.2.255\n";
    const auto url = url_for("\"" + file.generic_string() + "\"");
    ASSERT_TRUE(url.has_value());
    swarmkeep::runtime::Runtime rt(1, 1);
    auto client = swarmkeep_http::HttpClient::create(rt.executor(), {});
    ASSERT_TRUE(client.has_value());
    auto ranges = swarmkeep::runtime::block_on(rt, swarmkeep::ip_ranges::IpRanges::load_from_url(*url, *client));
    ASSERT_TRUE(ranges.has_value()) << ranges.error().chain();
    EXPECT_TRUE(ranges->contains(*swarmkeep_dualstack_sockets::IpAddr::parse("10.1.2.77")));
    EXPECT_FALSE(ranges->contains(*swarmkeep_dualstack_sockets::IpAddr::parse("10.1.3.1")));
}

TEST_F(IpFilter, CapitalSchemeIsALocalPath) {
    EXPECT_EQ(url_for("\"HTTPS://lists.example/x\""), std::nullopt);
    EXPECT_TRUE(m_log.contains(swarmkeep::log::Level::warn, "IP filter file does not exist: HTTPS://lists.example/x"));
}

TEST_F(IpFilter, UnreadableFileIsLeftOutWithAWarning) {
    // A folder in place of the file: it exists, yet no list can be read from it.
    const fs::path dir = m_store.folder() / "block.p2p";
    fs::create_directories(dir);
    EXPECT_EQ(url_for("\"" + dir.generic_string() + "\""), std::nullopt);
    EXPECT_TRUE(m_log.contains(swarmkeep::log::Level::warn, "IP filter file cannot be read: " + dir.generic_string()));
}

TEST(BlockListFailure, EngineStartFailureOfTheListDropsIt) {
    const swarmkeep::log::Capture capture;
    swarmkeep::session::SessionOptions o;
    o.blocklist_url = "http://127.0.0.1:9/list";
    const swarmkeep::base::Error other("error starting listeners");
    EXPECT_FALSE(bs::drop_unreadable_block_list(o, other));
    EXPECT_EQ(o.blocklist_url, "http://127.0.0.1:9/list");

    const swarmkeep::base::Error failed =
        swarmkeep::base::Error("connection refused").context("error reading blocklist from http://127.0.0.1:9/list");
    EXPECT_TRUE(bs::drop_unreadable_block_list(o, failed.context("error starting session")));
    EXPECT_EQ(o.blocklist_url, std::nullopt);
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::warn,
                                 "starting without the IP filter: error starting session: error reading blocklist from "
                                 "http://127.0.0.1:9/list: connection refused"));
    EXPECT_FALSE(bs::drop_unreadable_block_list(o, failed));
}

TEST(ProxyLogin, NeverLoggedNorInErrors) {
    const SettingsStore store;
    apply(store, {{"network.strict", "true"},
                  {"libtorrent.proxy_type", "3"},
                  {"libtorrent.proxy_host", "\"bad host\""},
                  {"libtorrent.proxy_port", "1080"},
                  {"libtorrent.proxy_username", "\"alice\""},
                  {"libtorrent.proxy_password", "\"hunter2\""},
                  {"ipfilter.enabled", "true"},
                  {"ipfilter.file_path", "\"missing.p2p\""}});
    const swarmkeep::log::Capture capture;
    const auto restrictions = bs::strict_network_restrictions(store.config());
    ASSERT_TRUE(restrictions.has_value());
    const auto options = bs::engine_options(store.config(), store.folder(), *restrictions);
    EXPECT_EQ(options.connect->proxy_url, "socks5://alice:hunter2@bad host:1080");
    swarmkeep::runtime::Runtime rt(1, 1);
    const auto client = bs::build_http_client(store.config(), rt.executor());
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().chain().find("hunter2"), std::string::npos) << client.error().chain();
    ASSERT_FALSE(capture.records().empty());
    for (const auto& record : capture.records()) {
        EXPECT_EQ(record.message.find("hunter2"), std::string::npos) << record.message;
    }
}

}  // namespace

// The address of the first listen interface row becomes the address the peer
// sockets bind to. One that cannot be used is refused, as strict mode refuses,
// and never opens every interface: were it stored after the check, the options
// listen on loopback only.
struct AddressCase {
    const char* name;
    const char* stored;
    bool ipv4_only;
    const char* expected;  // the listen address, or the refusal
    bool refused;
    // A loopback address the user chose is where peers reach us: its port is
    // announced (the engine announces none for a loopback listener of its own),
    // and no router is asked to forward it.
    bool loopback = false;
};
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class ListenAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ListenAddress, FirstRow) {
    const AddressCase& c = GetParam();
    const SettingsStore store;
    store.add_listen_interface(c.stored, 7000);
    store.add_listen_interface("10.0.0.9", 8000);
    // Strict mode with only a proxy keeps IPv6 off.
    ::apply(store, c.ipv4_only ? with({{"network.strict", "true"}}, socks) : Settings{});
    const swarmkeep::log::Capture capture;
    const auto checked = bs::strict_network_restrictions(
        store.config(), [](std::string_view) { return core::netguard::InterfaceFacts{}; });
    bs::NetworkRestrictions restrictions;
    restrictions.ipv6 = c.ipv4_only;
    const auto o = bs::engine_options(store.config(), store.folder() / "profile", restrictions);
    ASSERT_TRUE(o.listen.has_value());
    if (c.refused) {
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().chain(), c.expected);
        EXPECT_TRUE(capture.contains(swarmkeep::log::Level::error, std::string("refusing to start: ") + c.expected));
        EXPECT_EQ(o.listen->listen_addr.to_string(), "127.0.0.1:7000");
    } else {
        ASSERT_TRUE(checked.has_value()) << checked.error().chain();
        EXPECT_EQ(checked->ipv6, c.ipv4_only);
        EXPECT_EQ(o.listen->listen_addr.to_string(), c.expected);
        EXPECT_EQ(o.listen->announce_port, c.loopback ? std::optional<std::uint16_t>(7000) : std::nullopt);
        EXPECT_EQ(o.listen->enable_upnp_port_forwarding, !c.loopback);
        EXPECT_FALSE(capture.contains(swarmkeep::log::Level::error, "listen address"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ListenAddress,
    ::testing::Values(
        AddressCase{"ipv4_loopback", "127.0.0.1", false, "127.0.0.1:7000", false, true},
        AddressCase{"ipv6_loopback", "::1", false, "[::1]:7000", false, true},
        AddressCase{"bracketed_ipv6", "[::1]", false, "[::1]:7000", false, true},
        AddressCase{"blanks_around", " 127.0.0.1 ", false, "127.0.0.1:7000", false, true},
        AddressCase{"one_of_the_machines", "10.0.0.7", false, "10.0.0.7:7000", false},
        AddressCase{"default_row_is_every_interface", "0.0.0.0", false, "[::]:7000", false},
        AddressCase{"ipv6_wildcard", "::", false, "[::]:7000", false},
        AddressCase{"ipv4_under_ipv4_only", "127.0.0.1", true, "127.0.0.1:7000", false, true},
        AddressCase{"not_an_address", "no-such-address", false,
                    "the listen address \"no-such-address\" is not an IP address (set one with --set listen-address; "
                    "0.0.0.0 listens on every interface)",
                    true},
        AddressCase{"octet_beyond_255", "999.1.1.1", false,
                    "the listen address \"999.1.1.1\" is not an IP address (set one with --set listen-address; "
                    "0.0.0.0 listens on every interface)",
                    true},
        AddressCase{"ipv4_with_port", "127.0.0.1:80", false,
                    "the listen address \"127.0.0.1:80\" is not an IP address (set one with --set listen-address; "
                    "0.0.0.0 listens on every interface)",
                    true},
        AddressCase{"ipv6_under_ipv4_only", "::1", true,
                    "the listen address \"::1\" is IPv6, which strict network mode keeps off", true}),
    [](const auto& p) { return std::string(p.param.name); });

// Whether a TCP connection to the address is accepted.
bool tcp_connects(boost::asio::io_context& io, const swarmkeep_dualstack_sockets::SocketAddr& to) {
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(to.ip().to_string(), ec);
    if (ec) {
        return false;
    }
    socket.connect({ip, to.port()}, ec);
    return !ec;
}

// The engine's listeners as these options start them: with listen-address
// 127.0.0.1 the TCP listener takes connections on 127.0.0.1 only (not on ::1,
// which a dual-stack [::] listener would take too), and the uTP socket is bound there.
TEST(ListenAddressSockets, LoopbackOnly) {
    const SettingsStore store;
    store.put("libtorrent.enable_utp", "true");
    store.add_listen_interface("127.0.0.1", 0);
    const auto o = bs::engine_options(store.config(), store.folder() / "profile", {});
    ASSERT_TRUE(o.listen.has_value());
    swarmkeep::runtime::Runtime rt(1, 1);
    swarmkeep::runtime::CancellationToken token;
    auto started = swarmkeep::runtime::block_on(rt, o.listen->start(token, nullptr));
    ASSERT_TRUE(started.has_value()) << started.error().chain();
    ASSERT_TRUE(started->tcp_listener && started->utp_socket);
    const std::uint16_t port = started->tcp_listener->local_addr().port();
    EXPECT_EQ(started->tcp_listener->local_addr().to_string(), "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(started->utp_socket->local_addr().to_string(), "127.0.0.1:" + std::to_string(port));

    boost::asio::io_context io;
    const auto v4 = swarmkeep_dualstack_sockets::SocketAddr::parse("127.0.0.1:" + std::to_string(port)).value();
    const auto v6 = swarmkeep_dualstack_sockets::SocketAddr::parse("[::1]:" + std::to_string(port)).value();
    EXPECT_TRUE(tcp_connects(io, v4));
    EXPECT_FALSE(tcp_connects(io, v6));
    token.cancel();
}
