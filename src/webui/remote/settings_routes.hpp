// The settings drawer's routes: the settings table of the command line with
// each entry's value, kind and description, storing one value by the command
// line's own rules, and asking the running system to take the stored values.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/configuration.hpp"
#include "core/i18n.hpp"
#include "webui/server/app.hpp"

namespace cli {
struct SettingEntry;
}

namespace webui {

// The help text of a settings row in the user's language: the text of the key
// "cli_set_" + the option name with every "-" as "_", the key the command
// line's help uses too; its readable form when no table holds it.
[[nodiscard]] std::string setting_help_text(const ::cli::SettingEntry& entry, const i18n::Translations& translations);

// GET /api/settings: the sections of the table, each with its rows.
boost::asio::awaitable<Response> get_settings(RequestContext& ctx);
// POST /api/settings {"name", "value"}: {"name", "value" read back}; 400 for an
// unknown name or a refused value, 500 when the database did not take it.
boost::asio::awaitable<Response> set_setting(RequestContext& ctx);
// POST /api/settings/apply: {"applied": true}.
boost::asio::awaitable<Response> apply_settings(RequestContext& ctx);

// The GET reply for these settings and texts.
[[nodiscard]] std::string settings_json(const core::Configuration& config, const i18n::Translations& translations);

}  // namespace webui
