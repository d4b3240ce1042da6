// The command-line help text.
#include "app/help.hpp"

#include <ostream>

#include "cli/language.hpp"
#include "cli/settings_cli.hpp"
#include "cli/web_cli.hpp"
#include "core/profile.hpp"
#include "core/settings_database.hpp"
#include "core/version.hpp"

namespace app {

std::string help_text(const i18n::Translations& translations) {
    const auto t = [&](std::string_view key) { return i18n::translate(translations, key); };
    // Descriptions start 22 characters after "ferrowisp " so that they line up.
    return "Ferrowisp " + std::string(core::version) + " - " + t("cli_tagline") + "\n\n" +  //
           t("cli_usage_line") + "\n\n" + t("cli_forwarded_note") + "\n\n" + t("cli_portable_header") +
           "\n\n  ferrowisp --portable            " + t("cli_flag_portable") + "\n  ferrowisp --reset-window        " +
           t("cli_flag_reset_window") + "\n  ferrowisp --autostart           " + t("cli_flag_autostart") +
           "\n  ferrowisp --renderer cpu|gpu    " + t("cli_flag_renderer") +  //
           "\n\n" + t("cli_portable_note") + "\n\n" + t("cli_headless_header") +
           "\n\n  ferrowisp --headless            " + t("cli_flag_headless") + "\n  ferrowisp --log-level LEVEL     " +
           t("cli_flag_log_level") +  //
           "\n\n" + t("cli_headless_note") + "\n\n" + t("cli_log_level_note") + "\n\n" +
           cli::settings_help(translations) + "\n\n" + cli::settings_listing(translations) + "\n" +
           webui::cli::web_help(translations) +  //
           "\n" + database_help(translations);
}

std::string database_help(const i18n::Translations& translations) {
    const auto t = [&](std::string_view key) { return i18n::translate(translations, key); };
    // Here the descriptions start 23 characters after "ferrowisp ".
    return t("cli_db_header") +                                                  //
           "\n  ferrowisp --database-status      " + t("cli_db_flag_status") +   //
           "\n  ferrowisp --encrypt-database     " + t("cli_db_flag_encrypt") +  //
           "\n  ferrowisp --decrypt-database     " + t("cli_db_flag_decrypt") +  //
           "\n  ferrowisp --export-settings FILE " + t("cli_db_flag_export") +   //
           "\n  ferrowisp --import-settings FILE " + t("cli_db_flag_import") +   //
           "\n\n" + t("database_explain") + "\n\n" + t("cli_db_export_note") + "\n\n" + t("cli_db_writes_note") + "\n";
}

void print_help(std::ostream& out) {
    const auto profile = core::portable::detect_profile();
    auto handle = core::database::open_settings_database(*profile);
    // An unreadable profile still gets its help, in English.
    const auto translations = handle ? cli::load_language(core::Configuration(*handle))
                                     : i18n::load_translations(i18n::default_lang_dir(), "en-US");
    out << help_text(translations) << '\n' << std::flush;
}

}  // namespace app
