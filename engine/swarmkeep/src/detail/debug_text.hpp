// Debug forms of plain values inside the engine's error texts.
#pragma once

#include <string>
#include <string_view>

namespace swarmkeep::detail {

// In double quotes, with backslashes and double quotes escaped and control
// characters spelled out ("a\"b", "\n", "\u{1}").
std::string debug_quoted(std::string_view text);

}  // namespace swarmkeep::detail
