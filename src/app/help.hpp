// The command-line help: the answer to -h and --help, and the text of the
// window's command-line help dialog.
#pragma once

#include <iosfwd>
#include <string>

#include "core/i18n.hpp"

namespace app {

// The whole help in the given language, without a final line feed of its own.
[[nodiscard]] std::string help_text(const i18n::Translations& translations);

// The database block of the help.
[[nodiscard]] std::string database_help(const i18n::Translations& translations);

// Prints the help and a line feed in the user's language: `locale_name` of this
// run's profile (whose database is created when missing), else English.
void print_help(std::ostream& out);

}  // namespace app
