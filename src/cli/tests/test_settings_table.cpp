// The command line's table against the core settings table: each entry that
// stores a setting takes its key, type, range, secret flag and help key from it.
#include "setting_rules/table.hpp"

#include <set>
#include <variant>

#include <gtest/gtest.h>

#include "core/settings.hpp"

namespace {

namespace settings = core::settings;

// The type of setting each kind stores; none for the kinds stored elsewhere.
std::optional<settings::Type> stored_type(const cli::SettingKind& kind) {
    if (std::holds_alternative<cli::kind::Bool>(kind)) {
        return settings::Type::boolean;
    }
    if (std::holds_alternative<cli::kind::Int>(kind) || std::holds_alternative<cli::kind::ChoiceIndex>(kind)) {
        return settings::Type::integer;
    }
    if (std::holds_alternative<cli::kind::ObjectChoice>(kind) ||
        std::holds_alternative<cli::kind::ListenAddress>(kind) || std::holds_alternative<cli::kind::ListenPort>(kind)) {
        return std::nullopt;
    }
    return settings::Type::text;
}

TEST(SettingsTableFromCore, EverySettingEntryIsTheCoreEntryOfItsKey) {
    std::set<std::string_view> keys;
    std::size_t stored = 0;
    for (const auto& entry : cli::SETTINGS) {
        SCOPED_TRACE(entry.option);
        EXPECT_EQ(entry.help_key, cli::description_key(entry.option));
        const auto type = stored_type(entry.kind);
        const auto* setting = settings::find(entry.key);
        if (!type) {
            EXPECT_EQ(setting, nullptr);
            continue;
        }
        ++stored;
        ASSERT_NE(setting, nullptr);
        EXPECT_TRUE(keys.insert(entry.key).second);
        EXPECT_EQ(setting->type(), *type);
        EXPECT_EQ(setting->help_key(), entry.help_key);
        EXPECT_EQ(setting->secret(), std::holds_alternative<cli::kind::Secret>(entry.kind));
        if (const auto* number = std::get_if<cli::kind::Int>(&entry.kind)) {
            ASSERT_TRUE(setting->range().has_value());
            EXPECT_EQ(number->min, setting->range()->min);
            EXPECT_EQ(number->max, setting->range()->max);
        }
        if (const auto* index = std::get_if<cli::kind::ChoiceIndex>(&entry.kind)) {
            ASSERT_TRUE(setting->range().has_value());
            EXPECT_EQ(setting->range()->min, 0);
            EXPECT_EQ(static_cast<std::size_t>(setting->range()->max) + 1, index->choices.size());
        }
    }
    EXPECT_EQ(stored, 73U);
}

// The close action is a stored object, the listen interface a table of its own.
TEST(SettingsTableFromCore, ObjectAndListenEntriesAreNoSettings) {
    EXPECT_EQ(cli::find_setting("close-action")->key, "ui.close_action");
    EXPECT_EQ(cli::find_setting("listen-address")->key, "");
    EXPECT_EQ(cli::find_setting("listen-port")->key, "");
}

}  // namespace
