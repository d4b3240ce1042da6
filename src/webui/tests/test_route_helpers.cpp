// Two small helpers of the web remote's routes: the help text of a settings
// row, and the file name the file stream puts into Content-Disposition.
#include <gtest/gtest.h>

#include "core/i18n.hpp"
#include "setting_rules/table.hpp"
#include "webui/remote/file_routes.hpp"
#include "webui/remote/settings_routes.hpp"

namespace {

const cli::SettingEntry& entry(std::string_view option) {
    const auto* found = cli::find_setting(option);
    EXPECT_NE(found, nullptr) << option;
    return *found;
}

TEST(SettingHelpText, IsTheTextOfTheOptionsKeyInTheUsersLanguage) {
    const auto english = i18n::load_translations({}, "en-US");
    EXPECT_EQ(webui::setting_help_text(entry("close-action"), english), "what closing the window does");
    // Every "-" of the name becomes "_"; a key no table holds reads as its readable form.
    i18n::Translations empty;
    EXPECT_EQ(webui::setting_help_text(entry("alt-download-rate"), empty), "Cli set alt download rate");
    EXPECT_EQ(webui::setting_help_text(entry("language"), empty), "Cli set language");
    i18n::Translations own;
    own.texts["cli_set_language"] = "la langue";
    EXPECT_EQ(webui::setting_help_text(entry("language"), own), "la langue");
}

struct NameCase {
    const char* name;
    std::string input;
    std::string expected;
};

class DispositionFileName : public testing::TestWithParam<NameCase> {};

TEST_P(DispositionFileName, ReplacesWhatCannotStandBetweenTheQuotes) {
    EXPECT_EQ(webui::disposition_file_name(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DispositionFileName,
                         testing::Values(NameCase{"plain", "Episode 1.mkv", "Episode 1.mkv"},
                                         NameCase{"quote_and_backslash", "say \"hi\"\\now.srt", "say _hi__now.srt"},
                                         NameCase{"tab_line_feed_return", "a\tb\nc\rd", "a_b_c_d"},
                                         NameCase{"delete_and_next_line", "x\x7fy\u0085z", "x_y_z"},
                                         NameCase{"no_break_space_kept", "a\u00a0b", "a\u00a0b"},
                                         NameCase{"punctuation_kept", "a; b, c/d%e'f", "a; b, c/d%e'f"},
                                         NameCase{"japanese_and_accents", "映画 café.mp4", "映画 café.mp4"},
                                         NameCase{"only_controls", std::string("\x01\x02\x00\x1f", 4), "____"},
                                         NameCase{"last_c1_control", "\u009f", "_"},
                                         NameCase{"first_after_c1", "\u00a1", "\u00a1"}),
                         [](const testing::TestParamInfo<NameCase>& c) { return c.param.name; });

}  // namespace
