// Texts shown in their quoted, escaped debug form, as error messages and
// status lines quote a value the user gave ("--renderer takes ... - not \"x\"").
#pragma once

#include <string>
#include <string_view>

namespace core {

// The text in double quotes: `"` and `\` escaped with a backslash; tab, line
// feed, carriage return and NUL as \t \n \r \0; characters that do not print
// (controls, format characters, separators other than the blank, private use,
// unassigned, combining marks) as \u{hex}; bytes that are not UTF-8 as \xHH.
[[nodiscard]] std::string debug_quoted(std::string_view text);

}  // namespace core
