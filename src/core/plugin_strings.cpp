// Loading and looking up the string tables of plugins.
#include "core/plugin_strings.hpp"

#include <fmt/core.h>

#include "core/detail/dbexport_json.hpp"
#include "core/detail/text_file.hpp"
#include "core/settings.hpp"
#include "core/utils.hpp"
#include "swarmkeep/base/log.hpp"

namespace plugins::strings {

namespace {

constexpr std::string_view k_target = "ferrowisp_gui::plugins::strings";

using core::detail::JsonValue;

std::string invalid_type(const JsonValue& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", core::detail::describe_json(value), expected);
}

// An object of objects of strings; a repeated key takes its later member.
std::expected<LocaleTable, std::string> to_table(JsonValue root) {
    if (root.kind != JsonValue::Kind::object) {
        return std::unexpected(invalid_type(root, "a map"));
    }
    LocaleTable table;
    for (std::size_t i = 0; i < root.items.size(); ++i) {
        JsonValue& inner = root.items[i];
        if (inner.kind != JsonValue::Kind::object) {
            return std::unexpected(invalid_type(inner, "a map"));
        }
        i18n::TextTable texts;
        for (std::size_t j = 0; j < inner.items.size(); ++j) {
            JsonValue& text = inner.items[j];
            if (text.kind != JsonValue::Kind::string) {
                return std::unexpected(invalid_type(text, "a string"));
            }
            texts.insert_or_assign(std::move(inner.keys[j]), std::move(text.string));
        }
        table.insert_or_assign(std::move(root.keys[i]), std::move(texts));
    }
    return table;
}

}  // namespace

std::filesystem::path strings_path(const std::filesystem::path& script) {
    const std::string stem = core::utils::lossy_text(script.stem().native());
    return script.parent_path() / (stem + "_translations.json");
}

Table load(const std::filesystem::path& script) {
    const auto path = strings_path(script);
    auto text = i18n::detail::read_utf8_file(path);
    if (!text) {
        return std::make_shared<const LocaleTable>();
    }
    return parse(path, *text);
}

Table parse(const std::filesystem::path& path, std::string_view text) {
    auto parsed = core::detail::parse_json(text);
    auto table = parsed ? to_table(std::move(*parsed)) : std::unexpected(std::move(parsed.error()));
    if (!table) {
        swarmkeep::log::error(k_target, "plugin strings {}: {}", path.string(), table.error());
        return std::make_shared<const LocaleTable>();
    }
    return std::make_shared<const LocaleTable>(std::move(*table));
}

std::string lookup(const LocaleTable& table, std::string_view locale, std::string_view key) {
    for (std::string_view code : {locale, std::string_view("en-US")}) {
        if (auto texts = table.find(code); texts != table.end()) {
            if (auto it = texts->second.find(key); it != texts->second.end()) {
                return it->second;
            }
        }
    }
    return std::string(key);
}

std::string lookup_with(const LocaleTable& table, std::string_view locale, std::string_view key, std::string_view first,
                        std::string_view second) {
    const std::string_view args[] = {first, second};
    return i18n::fill_placeholders(lookup(table, locale, key), args);
}

namespace {

std::string configured_locale(const core::Configuration& config) { return core::settings::locale_name.get(config); }

}  // namespace

std::string lookup(const LocaleTable& table, const core::Configuration& config, std::string_view key) {
    return lookup(table, configured_locale(config), key);
}

std::string lookup_with(const LocaleTable& table, const core::Configuration& config, std::string_view key,
                        std::string_view first, std::string_view second) {
    return lookup_with(table, configured_locale(config), key, first, second);
}

}  // namespace plugins::strings
