// Plugin text as it goes into the log. A plugin writes lines of its own (`log`)
// and its names, errors and arguments appear in the host's records; written as
// they came, a line feed, carriage return, terminal escape or NUL in them would
// let a plugin without permissions write lines that look like the host's.
#pragma once

#include <string>
#include <string_view>

namespace plugins {

// The most of one plugin text that goes into a record: a plugin's line (or its
// error, its pattern...) can be megabytes, and a few such lines would rotate
// the run's log away.
inline constexpr std::size_t max_log_text_bytes = 4096;

// The text on one line: line feed, carriage return, tab and NUL as \n \r \t \0;
// other control characters (C0, DEL, C1) as \xHH (ESC as \x1b); the Unicode line
// and paragraph separators and the bidirectional controls as \u{hex}, so that
// nothing reorders what follows; bytes that are not UTF-8 as \xHH. Everything
// else, a backslash included, as it is. Past max_log_text_bytes of that the
// text is cut, at a character, and " [... N bytes in all]" tells it was.
[[nodiscard]] std::string log_text(std::string_view text);

// The message of a plugin's own `log` line: its name, a colon, and the text.
[[nodiscard]] std::string script_log_line(std::string_view plugin, std::string_view text);

}  // namespace plugins
