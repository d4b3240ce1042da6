// Plugin strings looked up in the language of the setting locale_name.
#include <gtest/gtest.h>

#include "core/configuration.hpp"
#include "core/plugin_strings.hpp"
#include "database_fixtures.hpp"

namespace {

using namespace db_test;
namespace strings = plugins::strings;

class PluginStringsConfig : public ProfileTest {
protected:
    PluginStringsConfig() : m_db(new_profile(folder())), m_config(m_db) {
        m_table["en-US"]["greet"] = "Hello {0} and {1}";
        m_table["de-DE"]["greet"] = "Hallo {0} und {1}";
        m_table["de-DE"]["only_de"] = "Nur deutsch";
    }
    core::DatabaseHandle m_db;
    core::Configuration m_config;
    strings::LocaleTable m_table;
};

TEST_F(PluginStringsConfig, AbsentLocaleIsEnglish) {
    EXPECT_EQ(strings::lookup_with(m_table, m_config, "greet", "a", "b"), "Hello a and b");
    EXPECT_EQ(strings::lookup(m_table, m_config, "only_de"), "only_de");
}

TEST_F(PluginStringsConfig, ConfiguredLocaleIsReadAtEachCall) {
    core::configuration::set_string(m_config, "locale_name", "de-DE");
    EXPECT_EQ(strings::lookup_with(m_table, m_config, "greet", "a", "b"), "Hallo a und b");
    EXPECT_EQ(strings::lookup(m_table, m_config, "only_de"), "Nur deutsch");
    // Codes are matched exactly.
    core::configuration::set_string(m_config, "locale_name", "de-de");
    EXPECT_EQ(strings::lookup(m_table, m_config, "greet"), "Hello {0} and {1}");
}

}  // namespace
