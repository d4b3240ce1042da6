// The database command line: --database-status, --encrypt-database,
// --decrypt-database, --export-settings FILE and --import-settings FILE. The
// actions that rewrite the database refuse while another copy of the program
// has the profile open.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string_view>

#include "cli/command.hpp"

namespace core {
class Profile;
}

namespace cli::dbcli {

// Handles the five options as the first argument on this run's profile, answering
// on `out`; anything else is not handled.
CommandResult run(const ArgumentList& args, std::ostream& out);
// The same on a given profile and override folder of the translations.
CommandResult run(const ArgumentList& args, const core::Profile& profile, const std::filesystem::path& lang_dir,
                  std::ostream& out);

// The file named by the second argument: one that is missing or begins with "-"
// is the error "OPTION needs a file name"; an empty one is taken (and fails at
// the read or write).
core::Result<std::filesystem::path> file_argument(const ArgumentList& args, std::string_view option);

}  // namespace cli::dbcli
