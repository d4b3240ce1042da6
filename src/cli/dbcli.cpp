// The database command line.
#include "cli/dbcli.hpp"

#include <algorithm>
#include <iostream>

#include <fmt/core.h>

#include "cli/language.hpp"
#include "core/configuration.hpp"
#include "core/dbexport.hpp"
#include "core/detail/text_file.hpp"
#include "core/profile.hpp"
#include "core/sealed.hpp"
#include "core/settings_database.hpp"
#include "ipc/single_instance.hpp"
#include "platform/files.hpp"

namespace cli::dbcli {

namespace database = core::database;
namespace fs = std::filesystem;
using core::fail;

namespace {

constexpr std::string_view k_options[] = {"--database-status", "--encrypt-database", "--decrypt-database",
                                          "--export-settings", "--import-settings"};

bool is_db_command(const ArgumentList& args) {
    return !args.empty() && std::ranges::find(k_options, args[0]) != std::end(k_options);
}

bool rewrites_database(std::string_view option) {
    return option == "--encrypt-database" || option == "--decrypt-database" || option == "--import-settings";
}

core::Result<std::string> read_text(const fs::path& path) {
    auto bytes = database::read_file(path);
    if (!bytes) {
        return fail(std::move(bytes.error()).context("reading " + path.string()));
    }
    std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!i18n::detail::is_valid_utf8(text)) {
        return fail(core::AppError("stream did not contain valid UTF-8").context("reading " + path.string()));
    }
    return text;
}

}  // namespace

core::Result<fs::path> file_argument(const ArgumentList& args, std::string_view option) {
    if (args.size() < 2 || args[1].starts_with('-')) {
        return fail(fmt::format("{} needs a file name", option));
    }
    return fs::path(args[1]);
}

CommandResult run(const ArgumentList& args, std::ostream& out) {
    if (!is_db_command(args)) {
        return Outcome::not_handled;
    }
    return run(args, *core::portable::detect_profile(), i18n::default_lang_dir(), out);
}

CommandResult run(const ArgumentList& args, const core::Profile& profile, const fs::path& lang_dir, std::ostream& out) {
    if (!is_db_command(args)) {
        return Outcome::not_handled;
    }
    const std::string& option = args[0];
    // The running copy holds the database open and would write its own image
    // back over ours.
    if (rewrites_database(option) && ipc::another_instance_running(profile)) {
        return fail("Ferrowisp is running. Close it first - this rewrites the database it has open.");
    }
    const fs::path db_path = database::database_path(profile.folder());
    const fs::path key_path = database::key_file_path(profile.folder());

    auto handle = database::open_settings_database(profile);
    if (!handle) {
        return fail(std::move(handle.error()));
    }
    const bool sealed = database::is_sealed(*handle);
    const core::Configuration config(*handle);
    const auto translations = load_language(config, lang_dir);
    const auto t = [&](std::string_view key) { return i18n::translate(translations, key); };

    if (option == "--database-status") {
        out << t("database") << ": " << db_path.string() << '\n';
        if (sealed) {
            out << t("database_status") << ": " << t("database_on") << " (XChaCha20-Poly1305)\n"
                << t("database_key_file") << ": " << key_path.string() << '\n'
                << t("cli_db_key_unix") << '\n';
        } else {
            out << t("database_status") << ": " << t("database_off") << '\n' << t("cli_db_turn_on_hint") << '\n';
        }
        out << std::flush;
        return Outcome::handled;
    }
    if (option == "--encrypt-database") {
        if (sealed) {
            out << t("cli_db_already_encrypted") << '\n' << std::flush;
            return Outcome::handled;
        }
        if (auto switched = database::set_encryption(*handle, profile.folder(), true); !switched) {
            return fail(std::move(switched.error()).context("the database was left unchanged"));
        }
        core::mark_encryption_prompted(*handle);
        out << t("cli_db_encrypted") << '\n'
            << t("database_key_file") << ": " << key_path.string() << '\n'
            << '\n'
            << t("database_backup_key") << '\n'
            << std::flush;
        return Outcome::handled;
    }
    if (option == "--decrypt-database") {
        if (!sealed) {
            out << t("cli_db_not_encrypted") << '\n' << std::flush;
            return Outcome::handled;
        }
        if (auto switched = database::set_encryption(*handle, profile.folder(), false); !switched) {
            return fail(std::move(switched.error()).context("the database was left encrypted"));
        }
        core::mark_encryption_prompted(*handle);
        out << t("cli_db_decrypted") << '\n' << std::flush;
        return Outcome::handled;
    }
    auto file = file_argument(args, option);
    if (!file) {
        return fail(std::move(file.error()));
    }
    if (option == "--export-settings") {
        auto document = core::dbexport::export_settings(config);
        if (!document) {
            return fail(std::move(document.error()));
        }
        // Written whole through a temporary file: an earlier export stays intact
        // when this one cannot be written.
        if (auto written = platform::write_file_atomically(*file, *document, 0644); !written) {
            return fail(std::move(written.error()).context("writing " + file->string()));
        }
        out << i18n::translate_with(translations, "cli_db_settings_written", {file->string()}) << '\n'
            << t("cli_db_export_omits") << '\n'
            << std::flush;
        return Outcome::handled;
    }
    // --import-settings
    auto text = read_text(*file);
    if (!text) {
        return fail(std::move(text.error()));
    }
    auto report = core::dbexport::import_settings(config, *text);
    if (!report) {
        return fail(std::move(report.error()));
    }
    out << core::dbexport::import_report_text(*report, translations) << '\n' << std::flush;
    return Outcome::handled;
}

}  // namespace cli::dbcli
