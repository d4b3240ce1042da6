// The settings drawer's routes.
#include "webui/remote/settings_routes.hpp"

#include <iostream>
#include <optional>
#include <variant>
#include <vector>

#include "bittorrent/session.hpp"
#include "core/autostart.hpp"
#include "core/profile.hpp"
#include "core/settings.hpp"
#include "setting_rules/values.hpp"
#include "webui/remote/detail_documents.hpp"
#include "webui/remote/records.hpp"
#include "webui/remote/remote.hpp"
#include "webui/server/json_write.hpp"

namespace webui {

namespace asio = boost::asio;

namespace {

SettingRow setting_row(const core::Configuration& config, const ::cli::SettingEntry& entry,
                       const i18n::Translations& translations) {
    ::cli::SettingField field = ::cli::setting_field(entry);
    SettingRow row;
    row.name = std::string(entry.option);
    row.value = ::cli::setting_value_text(config, entry);
    row.kind = std::move(field.kind);
    row.options = std::move(field.choices);
    row.labels = std::move(field.labels);
    row.min = field.min;
    row.max = field.max;
    row.unit = field.unit.value_or(std::string());
    row.description = setting_help_text(entry, translations);
    return row;
}

std::string value_reply(const core::Configuration& config, const ::cli::SettingEntry& entry) {
    return json::Object().string("name", entry.option).string("value", ::cli::setting_value_text(config, entry)).text();
}

}  // namespace

std::string setting_help_text(const ::cli::SettingEntry& entry, const i18n::Translations& translations) {
    return i18n::translate(translations, ::cli::description_key(entry.option));
}

std::string settings_json(const core::Configuration& config, const i18n::Translations& translations) {
    std::vector<std::string> sections;
    std::optional<SettingGroup> section;
    std::string_view group;
    for (const auto& entry : ::cli::SETTINGS) {
        if (!section || entry.group != group) {
            if (section) {
                sections.push_back(to_json(*section));
            }
            group = entry.group;
            section.emplace();
            section->name = i18n::translate(translations, group);
        }
        section->settings.push_back(setting_row(config, entry, translations));
    }
    if (section) {
        sections.push_back(to_json(*section));
    }
    return json::array(sections);
}

// The settings routes read and write the database, so they run on the blocking
// pool like every other route that does.
asio::awaitable<Response> get_settings(RequestContext& ctx) {
    auto config = ctx.state().config;
    auto job = [config] {
        if (!config) {
            return std::string("[]");
        }
        return settings_json(*config, user_language(*config));
    };
    auto result = co_await ctx.blocking(std::move(job));
    if (!result) {
        co_return std::move(result.error());
    }
    co_return json_response(200, std::move(*result));
}

asio::awaitable<Response> set_setting(RequestContext& ctx) {
    auto request = json_input(ctx, &read_setting_request);
    if (!request) {
        co_return std::move(request.error());
    }
    const ::cli::SettingEntry* entry = ::cli::find_setting(request->name);
    if (entry == nullptr) {
        co_return text_response(400, "unknown setting '" + request->name + "'");
    }
    // The file system would end a folder or file at the NUL and use another.
    const bool is_path = std::holds_alternative<::cli::kind::Folder>(entry->kind) ||
                         std::holds_alternative<::cli::kind::File>(entry->kind);
    if (is_path && request->value.find('\0') != std::string::npos) {
        co_return text_response(400, std::string(entry->option) + " must not contain a NUL character");
    }
    auto config = ctx.state().config;
    auto job = [config, entry, value = std::move(request->value)]() -> Response {
        if (!config) {
            return blocking_pool_failure();
        }
        const auto translations = user_language(*config);
        auto stored = ::cli::apply_setting_value(*config, *entry, value, translations, std::cout);
        if (!stored) {
            // A value the rules refuse is the client's fault; a write the
            // database refused is ours, and never an answer of success.
            const bool not_written = stored.error().find(core::ErrorKind::sqlite) != nullptr;
            return text_response(not_written ? 500 : 400, stored.error().chain());
        }
        return json_response(200, value_reply(*config, *entry));
    };
    auto result = co_await ctx.blocking(std::move(job));
    if (!result) {
        co_return std::move(result.error());
    }
    co_return std::move(*result);
}

asio::awaitable<Response> apply_settings(RequestContext& ctx) {
    const AppState& state = ctx.state();
    if (state.session && state.config && state.profile) {
        state.session->apply_settings(state.profile->folder(), *state.config);
    }
    auto config = state.config;
    auto job = [config] {
        if (config) {
            core::autostart::apply(core::settings::ui::autostart.get(*config));
        }
    };
    auto result = co_await ctx.blocking(std::move(job));
    if (!result) {
        co_return std::move(result.error());
    }
    co_return json_response(200, R"({"applied":true})");
}

}  // namespace webui
