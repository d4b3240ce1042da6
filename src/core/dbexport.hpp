// The settings export: the changed settings, the labels and the saved filters
// of a profile as one JSON document, and that document applied back to a
// profile. The proxy password, the web password hash and the plugin grants
// never travel either way.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/configuration.hpp"
#include "core/i18n.hpp"
#include "core/records.hpp"

namespace core::dbexport {

inline constexpr std::string_view log_target = "ferrowisp_gui::core::dbexport";
// The name proposed for the export file.
inline constexpr std::string_view file_name = "ferrowisp-settings.json";

// Settings that are never exported nor imported.
bool is_protected_setting(std::string_view key);

// A parsed export document. Settings map each key to its value as compact
// JSON text (a later duplicate key wins); label and filter ids are -1.
struct ExportDocument {
    std::string ferrowisp;
    std::string exported;
    std::map<std::string, std::string> settings;
    std::vector<Label> labels;
    std::vector<Filter> filters;
};

struct ImportReport {
    // Keys that were not applied (protected, or unknown to this database), in
    // order, then "label " or "filter " and the name of each record that could
    // not be written.
    std::vector<std::string> not_applied;
    std::size_t settings = 0;
    std::size_t labels = 0;
    std::size_t filters = 0;
};

// The document read strictly: required members present with their types and
// no member given twice. The error is the reader's message.
Result<ExportDocument> parse_document(std::string_view text);

// The export document of the profile, pretty-printed.
Result<std::string> export_settings(const Configuration& config);

// Applies a document to the profile: settings in key order, then labels and
// filters matched by exact name. A document that does not read changes nothing;
// a failed setting write ends the import with the earlier ones kept.
Result<ImportReport> import_settings(const Configuration& config, std::string_view text);

// Whether a setting of the document (its key, its value as compact JSON) may be
// applied; a refused one is reported as not applied.
using SettingCheck = std::function<bool(std::string_view key, std::string_view json)>;
// The same, applying only the settings the check lets through.
Result<ImportReport> import_settings(const Configuration& config, std::string_view text, const SettingCheck& check);

// The report in the user's language: the counts (`import_report`) and, when
// keys were left out, a second line naming them (`import_not_applied`).
std::string import_report_text(const ImportReport& report, const i18n::Translations& translations);

}  // namespace core::dbexport
