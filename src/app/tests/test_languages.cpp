// Switching the language setting to each built-in locale relabels the command
// line: the help and the settings listing are no longer the English ones.
#include <algorithm>
#include <chrono>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/help.hpp"
#include "cli/language.hpp"
#include "cli/settings_cli.hpp"
#include "core/configuration.hpp"
#include "core/i18n.hpp"
#include "core/profile.hpp"
#include "core/settings_database.hpp"
#include "temp_dir.hpp"

namespace {

struct Locale {
    std::string code;
};

void PrintTo(const Locale& l, std::ostream* os) { *os << l.code; }

std::vector<Locale> other_locales() {
    std::vector<Locale> out;
    for (const auto& language : i18n::builtin_languages()) {
        if (language.code != "en-US") {
            out.push_back(Locale{std::string(language.code)});
        }
    }
    return out;
}

class LanguageSwitch : public testing::TestWithParam<Locale> {
protected:
    // Runs a settings command on the test's profile; no override files.
    std::string run(const cli::ArgumentList& args) {
        std::ostringstream out;
        const auto done = cli::run_settings_command(args, m_profile, m_dir.path() / "no-lang", out);
        EXPECT_TRUE(done) << args.front() << ": " << (done ? "" : done.error().chain());
        return out.str();
    }
    std::string help() {
        auto handle = core::database::open_settings_database(m_profile);
        EXPECT_TRUE(handle);
        if (!handle) {
            return {};
        }
        return app::help_text(cli::load_language(core::Configuration(*handle), m_dir.path() / "no-lang"));
    }

    fw_test::TempDir m_dir;
    core::Profile m_profile{m_dir.path(), std::chrono::system_clock::now(), true};
};

TEST_P(LanguageSwitch, RelabelsTheHelpAndTheSettingsListing) {
    const std::string english_list = run({"--list-settings"});
    const std::string english_help = help();
    run({"--set", "language", GetParam().code});
    EXPECT_EQ(run({"--get", "language"}), GetParam().code + "\n");
    EXPECT_NE(run({"--list-settings"}), english_list);
    EXPECT_NE(help(), english_help);
}

INSTANTIATE_TEST_SUITE_P(Locales, LanguageSwitch, testing::ValuesIn(other_locales()),
                         [](const testing::TestParamInfo<Locale>& param) {
                             std::string name = param.param.code;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
