// The settings table and the value rules the web settings page shares with the
// command line.
#include "cli/settings_cli.hpp"

#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "cli_fixtures.hpp"
#include "core/dbexport.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "setting_rules/values.hpp"

namespace {

const i18n::Translations& english() {
    static const i18n::Translations t = i18n::load_translations("", "en-US");
    return t;
}

const cli::SettingEntry& entry(std::string_view option) {
    const auto* found = cli::find_setting(option);
    EXPECT_NE(found, nullptr) << option;
    return *found;
}

TEST(SettingsTable, OptionsAreUniqueAndDescribedInEnglish) {
    std::set<std::string_view> options;
    for (const auto& e : cli::SETTINGS) {
        EXPECT_TRUE(options.insert(e.option).second) << e.option;
        EXPECT_TRUE(english().base.contains(cli::description_key(e.option))) << e.option;
    }
    EXPECT_EQ(options.size(), 76u);
    EXPECT_EQ(cli::SETTINGS.front().option, "language");
    EXPECT_EQ(cli::SETTINGS.back().option, "web-auth-block");
}

TEST(SettingsTable, FindIsExact) {
    EXPECT_EQ(cli::find_setting("theme")->key, "theme_id");
    EXPECT_EQ(cli::find_setting("Theme"), nullptr);
    EXPECT_EQ(cli::find_setting("theme "), nullptr);
    EXPECT_EQ(cli::description_key("save-path"), "cli_set_save_path");
}

struct FieldCase {
    std::string name;
    std::string option;
    std::string kind;
    std::optional<std::int64_t> min;
    std::optional<std::int64_t> max;
    std::optional<std::string> unit;
    std::vector<std::string> choices;
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class Field : public ::testing::TestWithParam<FieldCase> {};

TEST_P(Field, DescribesTheEntry) {
    const auto& c = GetParam();
    const auto field = cli::setting_field(entry(c.option));
    EXPECT_EQ(field.kind, c.kind);
    EXPECT_EQ(field.min, c.min);
    EXPECT_EQ(field.max, c.max);
    EXPECT_EQ(field.unit, c.unit);
    EXPECT_EQ(field.choices, c.choices);
    EXPECT_TRUE(field.labels.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Field,
    ::testing::Values(FieldCase{"bool", "dht", "bool", {}, {}, {}, {}},
                      FieldCase{"int", "low-disk-limit", "int", 0, 100, "%", {}},
                      FieldCase{"int_without_unit", "proxy-port", "int", 1, 65535, "", {}},
                      FieldCase{"listen_port", "listen-port", "int", 1, 65535, "", {}},
                      FieldCase{"folder", "save-path", "dir", {}, {}, {}, {}},
                      FieldCase{"file", "web-cert", "text", {}, {}, {}, {}},
                      FieldCase{"secret", "proxy-password", "text", {}, {}, {}, {}},
                      FieldCase{"listen_address", "listen-address", "text", {}, {}, {}, {}},
                      FieldCase{"required_text", "web-username", "text", {}, {}, {}, {}},
                      FieldCase{"choice", "theme", "choice", {}, {}, {}, {"system", "light", "dark"}},
                      FieldCase{"choice_index",
                                "proxy-type",
                                "choice",
                                {},
                                {},
                                {},
                                {"none", "socks4", "socks5", "socks5-password", "http", "http-password"}},
                      FieldCase{"object_choice", "close-action", "choice", {}, {}, {}, {"ask", "minimize", "exit"}}),
    [](const auto& tc) { return tc.param.name; });

TEST(Field, LanguageListsEveryBuiltInLocaleWithItsName) {
    const auto field = cli::setting_field(entry("language"));
    EXPECT_EQ(field.kind, "choice");
    ASSERT_EQ(field.choices.size(), 76u);
    ASSERT_EQ(field.labels.size(), 76u);
    EXPECT_EQ(field.choices.front(), "af-ZA");
    EXPECT_EQ(field.labels.front(), "Afrikaans");
    EXPECT_EQ(field.choices.back(), "zh-TW");
    EXPECT_EQ(field.labels.back(), "繁體中文");
}

TEST(AcceptedValues, ByKind) {
    EXPECT_EQ(cli::accepted_values_text(entry("seed-time-limit"), english()), "-1-525600 minutes, -1 = no limit");
    EXPECT_EQ(cli::accepted_values_text(entry("web-port"), english()), "1-65535");
    EXPECT_EQ(cli::accepted_values_text(entry("theme"), english()), "system|light|dark");
    EXPECT_EQ(cli::accepted_values_text(entry("save-path"), english()), "an existing directory");
    EXPECT_EQ(cli::accepted_values_text(entry("listen-address"), english()), "an address");
    EXPECT_EQ(cli::accepted_values_text(entry("proxy-password"), english()), "text");
}

using WebPageValues = cli_test::TempProfile;

TEST_F(WebPageValues, SecretRoundTripsThroughTheSetPlaceholder) {
    const auto& secret = entry("proxy-password");
    EXPECT_EQ(cli::setting_value_text(config(), secret), "(unset)");
    ASSERT_TRUE(cli::apply_setting_value(config(), secret, "hunter22", english()).has_value());
    EXPECT_EQ(cli::setting_value_text(config(), secret), "(set)");
    // A form sends the placeholder back unchanged: the secret stays.
    ASSERT_TRUE(cli::apply_setting_value(config(), secret, "(set)", english()).has_value());
    EXPECT_EQ(core::configuration::get_string(config(), "libtorrent.proxy_password"), "hunter22");
    EXPECT_EQ(cli::shown_value_text(config(), secret, english()), "set");
    ASSERT_TRUE(cli::apply_setting_value(config(), secret, "", english()).has_value());
    EXPECT_EQ(cli::setting_value_text(config(), secret), "(unset)");
    EXPECT_EQ(cli::shown_value_text(config(), secret, english()), "NOT SET");
}

TEST_F(WebPageValues, ChoiceIndexOutOfRange) {
    const auto& proxy = entry("proxy-type");
    core::configuration::set_i64(config(), "libtorrent.proxy_type", 9);
    EXPECT_EQ(cli::setting_value_text(config(), proxy), "(unknown)");
    core::configuration::set_i64(config(), "libtorrent.proxy_type", -3);
    EXPECT_EQ(cli::setting_value_text(config(), proxy), "none");
    ASSERT_TRUE(cli::apply_setting_value(config(), proxy, "socks5", english()).has_value());
    EXPECT_EQ(core::configuration::get_i64(config(), "libtorrent.proxy_type"), 2);
}

TEST_F(WebPageValues, ObjectChoiceIsAStoredObject) {
    ASSERT_TRUE(cli::apply_setting_value(config(), entry("close-action"), "exit", english()).has_value());
    EXPECT_EQ(core::database::get_persistent_object(handle(), "ui.close_action").value(), "exit");
}

TEST_F(WebPageValues, ListenEntriesNeedAnInterface) {
    const auto& port = entry("listen-port");
    const auto& address = entry("listen-address");
    ASSERT_TRUE(cli::apply_setting_value(config(), port, "7001", english()).has_value());
    ASSERT_TRUE(cli::apply_setting_value(config(), address, " 10.0.0.1", english()).has_value());
    // The address is stored as given, the port kept.
    const auto interfaces = core::database::list_listen_interfaces(handle()).value();
    ASSERT_FALSE(interfaces.empty());
    EXPECT_EQ(interfaces.front().address, " 10.0.0.1");
    EXPECT_EQ(interfaces.front().port, 7001);

    exec("DELETE FROM listen_interface");
    for (const auto* e : {&port, &address}) {
        const auto refused = cli::apply_setting_value(config(), *e, "7002", english());
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().chain(), "no listen interface is configured");
        EXPECT_EQ(cli::setting_value_text(config(), *e), "(unset)");
    }
}

// What the profile holds in effect for every entry of the table.
std::vector<std::string> stored_rows(const core::DatabaseHandle& handle) {
    std::vector<std::string> rows;
    for (const auto& e : cli::SETTINGS) {
        const auto raw = core::database::get_setting(handle, e.key);
        const auto object = core::database::get_persistent_object(handle, e.key);
        rows.push_back(std::string(e.option) + " " + (raw && raw->row ? raw->text.value_or("NULL") : "-") + " " +
                       (object ? object->value_or("-") : "-"));
    }
    const auto interfaces = core::database::list_listen_interfaces(handle).value();
    for (const auto& i : interfaces) {
        rows.push_back("listen " + i.address + ":" + std::to_string(i.port));
    }
    return rows;
}

// A new profile's every value, sent back as it was shown (as a form does for
// what the user left alone), is taken and changes nothing; before, its proxy
// port 0, the "(unset)" of its empty folders, files, language and close action
// were refused, and the "(unset)" of its empty texts and proxy password was
// stored as their text.
TEST_F(WebPageValues, ANewProfilesValuesSentBackAsShownAreKept) {
    EXPECT_EQ(cli::setting_value_text(config(), entry("proxy-port")), "0");
    const auto before = stored_rows(handle());
    for (const auto& e : cli::SETTINGS) {
        const std::string shown = cli::setting_value_text(config(), e);
        std::ostringstream notes;
        const auto applied = cli::apply_setting_value(config(), e, shown, english(), notes);
        EXPECT_TRUE(applied.has_value()) << e.option << " = " << shown << ": " << applied.error().chain();
        EXPECT_EQ(cli::setting_value_text(config(), e), shown) << e.option;
    }
    EXPECT_EQ(stored_rows(handle()), before);
    // A port the user types is stored; 0 typed over it is refused.
    ASSERT_TRUE(cli::apply_setting_value(config(), entry("proxy-port"), "1080", english()).has_value());
    EXPECT_EQ(core::configuration::get_i64(config(), "libtorrent.proxy_port"), 1080);
    const auto zero = cli::apply_setting_value(config(), entry("proxy-port"), "0", english());
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().chain(), "proxy-port must be a number between 1 and 65535");
    EXPECT_EQ(core::configuration::get_i64(config(), "libtorrent.proxy_port"), 1080);
}

// A value the profile holds that the rules would refuse as new input (here a
// watched folder removed since) is kept when sent back unchanged; any other
// value is checked as before.
TEST_F(WebPageValues, AStoredValueSentBackUnchangedIsKeptOthersAreChecked) {
    const auto gone = folder() / "watched";
    std::filesystem::create_directories(gone);
    ASSERT_TRUE(cli::apply_setting_value(config(), entry("watch-path"), gone.string(), english()).has_value());
    std::filesystem::remove(gone);
    EXPECT_TRUE(cli::apply_setting_value(config(), entry("watch-path"), gone.string(), english()).has_value());
    EXPECT_EQ(core::configuration::get_string(config(), "watch.path"), gone.string());
    const auto other = cli::apply_setting_value(config(), entry("watch-path"), gone.string() + "2", english());
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().chain(), gone.string() + "2 is not an existing directory");
    // The placeholder is no value of its own where one is stored.
    const auto placeholder = cli::apply_setting_value(config(), entry("watch-path"), "(unset)", english());
    ASSERT_FALSE(placeholder.has_value());
    EXPECT_EQ(placeholder.error().chain(), "(unset) is not an existing directory");
}

TEST_F(WebPageValues, ExposureNoteGoesToTheGivenStream) {
    std::ostringstream notes;
    ASSERT_TRUE(cli::apply_setting_value(config(), entry("web-bind"), "192.168.1.2", english(), notes).has_value());
    EXPECT_EQ(notes.str(),
              "Note: 192.168.1.2 is reachable from outside this machine. Make sure the password is one you are happy "
              "exposing.\n");
    notes.str("");
    ASSERT_TRUE(cli::apply_setting_value(config(), entry("web-bind"), "127.0.0.1", english(), notes).has_value());
    EXPECT_EQ(notes.str(), "");
}

TEST(Checks, ChoiceAndNames) {
    const auto& theme = entry("theme");
    constexpr std::string_view choices[] = {"system", "light", "dark"};
    EXPECT_FALSE(cli::check_choice(theme, choices, "dark").has_value());
    EXPECT_EQ(cli::check_choice(theme, choices, "Dark")->chain(), "theme must be one of: system, light, dark");
    EXPECT_EQ(cli::choice_position(true, 2, theme).value(), 2u);
    EXPECT_EQ(cli::choice_position(false, 0, theme).error().chain(), "theme must be one of: system, light, dark");
    EXPECT_EQ(cli::require_setting_name(std::nullopt, "HELP").error().chain(), "HELP");
    EXPECT_EQ(cli::require_setting_name("x", "HELP").value(), "x");
    EXPECT_TRUE(cli::require_setting(nullptr, "zz", english())
                    .error()
                    .chain()
                    .starts_with("unknown setting 'zz'\n\nPreferences from the command line:\n"));
}

// A profile used for a while (plugins switched on, the encryption offer made,
// the status bar hidden, a watched label with a folder, the web remote on with
// a password, an update skipped), exported and imported as Preferences imports,
// comes back whole into itself and into a new profile: nothing is left out.
TEST_F(WebPageValues, AProfilesOwnExportImportsBackWhole) {
    namespace s = core::settings;
    const core::Configuration used = config();
    s::plugins::enabled.set(used, true);
    s::database::encryption_prompted.set(used, true);
    s::ui::show_status_bar.set(used, false);
    s::theme_id.set(used, "dark");
    s::webui::enabled.set(used, true);
    s::webui::password_hash.set(used, "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2g");
    s::update_checks::ignored_version.set(used, "0.5.0");
    core::Label films;
    films.name = "Films";
    films.save_path = folder().string();
    films.save_path_enabled = true;
    ASSERT_TRUE(core::database::upsert_label(handle(), films));
    const auto labels = core::database::list_labels(handle());
    ASSERT_TRUE(labels && !labels->empty());
    s::watch::label_id.set(used, std::int64_t{labels->front().id});
    const auto exported = core::dbexport::export_settings(used);
    ASSERT_TRUE(exported) << exported.error().chain();
    const auto document = core::dbexport::parse_document(*exported);
    ASSERT_TRUE(document);

    const auto import_into = [&](const core::Configuration& target) {
        return core::dbexport::import_settings(
            target, *exported,
            [&target](std::string_view key, std::string_view json) { return cli::import_allowed(target, key, json); });
    };
    const auto same = import_into(used);
    ASSERT_TRUE(same) << same.error().chain();
    EXPECT_EQ(same->not_applied, std::vector<std::string>{});
    EXPECT_EQ(same->settings, document->settings.size());

    std::string pattern = (std::filesystem::temp_directory_path() / "fw-cli-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path fresh_folder = pattern;
    {
        auto db = core::database::open(fresh_folder);
        ASSERT_TRUE(db) << db.error().chain();
        const core::DatabaseHandle fresh_handle(std::move(*db));
        ASSERT_TRUE(core::database::migrate(fresh_handle));
        const core::Configuration fresh(fresh_handle);
        const auto into_fresh = import_into(fresh);
        ASSERT_TRUE(into_fresh) << into_fresh.error().chain();
        EXPECT_EQ(into_fresh->not_applied, std::vector<std::string>{});
        EXPECT_EQ(into_fresh->settings, document->settings.size());
        EXPECT_TRUE(s::plugins::enabled.get(fresh));
        EXPECT_TRUE(s::database::encryption_prompted.get(fresh));
        EXPECT_FALSE(s::ui::show_status_bar.get(fresh));
        EXPECT_EQ(s::update_checks::ignored_version.get(fresh), "0.5.0");
        EXPECT_EQ(s::webui::password_hash.get(fresh), "") << "a password hash travelled";
    }
    std::error_code ec;
    std::filesystem::remove_all(fresh_folder, ec);
}

// A settings import takes a value only where the command line would.
struct ImportCase {
    const char* name;
    const char* key;
    const char* json;
    bool allowed;
};
void PrintTo(const ImportCase& c, std::ostream* os) { *os << c.name; }

class ImportAllowList : public testing::TestWithParam<ImportCase> {};

TEST_P(ImportAllowList, TakesWhatTheCommandLineWould) {
    EXPECT_EQ(cli::import_allowed(GetParam().key, GetParam().json), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(Values, ImportAllowList,
                         testing::Values(ImportCase{"choice", "theme_id", "\"dark\"", true},
                                         ImportCase{"choice_unknown", "theme_id", "\"purple\"", false},
                                         ImportCase{"choice_not_text", "theme_id", "2", false},
                                         ImportCase{"number_in_range", "webui.auth_block", "60", true},
                                         ImportCase{"number_below_range", "webui.auth_block", "0", false},
                                         ImportCase{"number_as_text", "webui.auth_block", "\"60\"", false},
                                         ImportCase{"flag", "libtorrent.enable_dht", "false", true},
                                         ImportCase{"flag_as_text", "libtorrent.enable_dht", "\"yes\"", false},
                                         ImportCase{"secret", "libtorrent.proxy_password", "\"taken\"", false},
                                         ImportCase{"password_hash", "webui.password_hash", "\"$argon2id$x\"", false},
                                         ImportCase{"unknown_key", "no.such.key", "1", false},
                                         ImportCase{"folder_missing", "default_save_path", "\"/no/such/folder/here\"",
                                                    false},
                                         ImportCase{"folder_existing", "default_save_path", "\"/\"", true},
                                         ImportCase{"required_text_blank", "webui.username", "\"  \"", false},
                                         ImportCase{"not_json", "theme_id", "dark", false},
                                         // Kept by the program, not offered by the command line.
                                         ImportCase{"program_flag", "plugins.enabled", "true", true},
                                         ImportCase{"program_flag_as_text", "plugins.enabled", "\"true\"", false},
                                         ImportCase{"program_number", "libtorrent.stop_tracker_timeout", "1", true},
                                         ImportCase{"program_text", "update_checks.ignored_version", "\"0.5.0\"", true},
                                         ImportCase{"program_grants", "plugins.grants", "\"{}\"", false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
