// The Preferences dialog's conversions: numbers, times of day and the share
// ratio typed as text, the drop-downs' stored texts, the schedule's day boxes,
// the web interface page's warning and the lock-out limits' ranges.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/settings.hpp"
#include "ui/preferences/preferences_values.hpp"

namespace {

namespace prefs = ui::prefs;

struct Parse {
    const char* name;
    const char* text;
    std::optional<std::int64_t> value;
};
void PrintTo(const Parse& c, std::ostream* os) { *os << c.name; }
std::string name_of(const testing::TestParamInfo<Parse>& param_info) { return param_info.param.name; }

class IntegerText : public testing::TestWithParam<Parse> {};
TEST_P(IntegerText, Parses) { EXPECT_EQ(prefs::parse_integer_text(GetParam().text), GetParam().value); }
INSTANTIATE_TEST_SUITE_P(
    Texts, IntegerText,
    testing::Values(Parse{"plain", "8080", 8080}, Parse{"spaces_around", " 8080\t", 8080}, Parse{"plus", "+7", 7},
                    Parse{"minus", "-5", -5}, Parse{"empty", "", std::nullopt}, Parse{"blank", "   ", std::nullopt},
                    Parse{"two_signs", "+-5", std::nullopt}, Parse{"inner_space", "80 80", std::nullopt},
                    Parse{"decimal", "1.5", std::nullopt}, Parse{"hex", "0x10", std::nullopt},
                    Parse{"largest", "9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                    Parse{"too_large", "9223372036854775808", std::nullopt}),
    name_of);

class ClockText : public testing::TestWithParam<Parse> {};
TEST_P(ClockText, Parses) { EXPECT_EQ(prefs::parse_clock_text(GetParam().text), GetParam().value); }
INSTANTIATE_TEST_SUITE_P(
    Texts, ClockText,
    testing::Values(Parse{"short_minutes", "7:5", 425}, Parse{"spaced", "08 : 30", 510}, Parse{"midnight", "0:00", 0},
                    Parse{"last_minute", "23:59", 1439}, Parse{"hour_24", "24:00", std::nullopt},
                    Parse{"minute_60", "12:60", std::nullopt}, Parse{"no_colon", "1230", std::nullopt},
                    Parse{"negative", "-1:00", std::nullopt}, Parse{"empty_part", ":30", std::nullopt}),
    name_of);

class RatioText : public testing::TestWithParam<Parse> {};
TEST_P(RatioText, Parses) { EXPECT_EQ(prefs::parse_ratio_text(GetParam().text), GetParam().value); }
INSTANTIATE_TEST_SUITE_P(Texts, RatioText,
                         testing::Values(Parse{"whole", "2", 200}, Parse{"half_up", "1.555", 156},
                                         Parse{"two_places", "2.50", 250}, Parse{"zero", "0", 0},
                                         Parse{"spaced", " 1.5 ", 150}, Parse{"negative", "-1", std::nullopt},
                                         Parse{"infinite", "inf", std::nullopt},
                                         Parse{"not_a_number", "nan", std::nullopt}, Parse{"word", "two", std::nullopt},
                                         Parse{"empty", "", std::nullopt},
                                         Parse{"huge", "1e300", std::numeric_limits<std::int64_t>::max()}),
                         name_of);

TEST(PreferencesValues, ClockAndRatioTextsShowTheStoredValue) {
    EXPECT_EQ(prefs::clock_text(510), "08:30");
    EXPECT_EQ(prefs::clock_text(0), "00:00");
    EXPECT_EQ(prefs::clock_text(5000), "23:59") << "brought into the day";
    EXPECT_EQ(prefs::ratio_text(250), "2.50");
    EXPECT_EQ(prefs::ratio_text(0), "0.00");
}

TEST(PreferencesValues, ChoicesMapStoredTextsToPositionsAndBack) {
    EXPECT_EQ(prefs::choice_index(prefs::theme_values, "dark"), 2);
    EXPECT_EQ(prefs::choice_index(prefs::theme_values, "Dark"), 0) << "compared exactly";
    EXPECT_EQ(prefs::choice_index(prefs::tls_mode_values, "off"), 2);
    EXPECT_EQ(prefs::choice_value(prefs::share_action_values, 2), "remove_with_data");
    EXPECT_EQ(prefs::choice_value(prefs::close_action_values, 7), "ask") << "outside the table: the first";
    EXPECT_EQ(prefs::choice_value(prefs::renderer_values, -1), "cpu");
}

TEST(PreferencesValues, ScheduleDaysAreBitsFromMonday) {
    EXPECT_EQ(prefs::day_flags(0b0000001), (std::vector<bool>{true, false, false, false, false, false, false}));
    EXPECT_EQ(prefs::day_flags(0b11000000), (std::vector<bool>{false, false, false, false, false, false, true}))
        << "higher bits are ignored";
    EXPECT_EQ(prefs::day_mask({true, false, true, false, false, false, true}), 0b1000101);
    EXPECT_EQ(prefs::day_mask(prefs::day_flags(127)), 127);
}

TEST(PreferencesValues, LanguageIsFoundIgnoringLetterCase) {
    const std::vector<i18n::Language> languages{{"en-US", "English"}, {"de-DE", "Deutsch"}};
    EXPECT_EQ(prefs::language_index(languages, "DE-de"), 1);
    EXPECT_EQ(prefs::language_index(languages, "xx-XX"), 0);
}

struct Warning {
    const char* name;
    prefs::WebPage page;
    const char* key;
};
void PrintTo(const Warning& c, std::ostream* os) { *os << c.name; }

class WebWarning : public testing::TestWithParam<Warning> {};
TEST_P(WebWarning, NamesWhatKeepsTheServerFromStarting) {
    EXPECT_EQ(prefs::web_problem_key(GetParam().page), GetParam().key);
}
INSTANTIATE_TEST_SUITE_P(
    Pages, WebWarning,
    testing::Values(
        Warning{"off", {.enabled = false}, ""},
        Warning{"no_password", {.enabled = true, .bind_address = "127.0.0.1"}, "web_needs_password"},
        Warning{"password_typed", {.enabled = true, .password = "x", .bind_address = "127.0.0.1"}, ""},
        Warning{"plain_on_all_addresses",
                {.enabled = true, .password_stored = true, .bind_address = "0.0.0.0", .tls_mode = 2},
                "web_needs_tls"},
        Warning{
            "plain_on_loopback", {.enabled = true, .password_stored = true, .bind_address = "::1", .tls_mode = 2}, ""},
        Warning{"custom_without_key",
                {.enabled = true, .password_stored = true, .tls_mode = 1, .cert_path = "c.pem"},
                "web_needs_cert"},
        Warning{"custom_with_both",
                {.enabled = true, .password_stored = true, .tls_mode = 1, .cert_path = "c.pem", .key_path = "k.pem"},
                ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PreferencesValues, LockoutLimitsOutsideTheTableRangeAreNamed) {
    namespace web = core::settings::webui;
    EXPECT_FALSE(prefs::lockout_problem("5", "60", "3600"));
    EXPECT_FALSE(prefs::lockout_problem("0", "1", "1")) << "0 failures switches the lock-out off";
    EXPECT_FALSE(prefs::lockout_problem("many", "", "x")) << "a text that is no number is not refused";
    const auto negative = prefs::lockout_problem("-1", "60", "3600");
    ASSERT_TRUE(negative);
    EXPECT_EQ(negative->caption_key, "auth_max_failures");
    EXPECT_EQ(negative->range, *web::auth_max_failures.range());
    const auto window = prefs::lockout_problem("5", "0", "3600");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->caption_key, "auth_window");
    const auto block = prefs::lockout_problem("5", "60", "604801");
    ASSERT_TRUE(block);
    EXPECT_EQ(block->caption_key, "auth_block");
    EXPECT_EQ(prefs::lockout_text(web::auth_block, std::nullopt), "3600");
    EXPECT_EQ(prefs::lockout_text(web::auth_window, std::int64_t{0}), "1") << "shown clamped into its range";
}

// Each field is held to its range; a text that is no number is refused unless
// the field may stay empty, and the first refused field is named by position.
TEST(PreferencesValues, NumberFieldsOutsideTheirRangesAreRefused) {
    const core::settings::Range port{0, 65535};
    const prefs::NumberField fine[] = {{"6881", port, "port"}, {" ", port, "port", true}, {"+0", port, "port"}};
    EXPECT_FALSE(prefs::number_problem(fine));
    const prefs::NumberField bad[] = {{"6881", port, "port"}, {"", {1, 9}, "a"}, {"70000", port, "b"}};
    const auto first = prefs::number_problem(bad);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->index, 1U);
    EXPECT_EQ(first->caption_key, "a");
    const prefs::NumberField above[] = {{"65536", port, "port"}};
    ASSERT_TRUE(prefs::number_problem(above));
    EXPECT_EQ(prefs::number_problem(above)->range, port);
    const std::pair<std::string_view, std::string_view> clocks[] = {{"8:00", "from"}, {"24:00", "to"}};
    EXPECT_EQ(prefs::clock_problem(clocks), "to");
    EXPECT_FALSE(prefs::clock_problem(std::span(clocks).first(1)));
}

}  // namespace
