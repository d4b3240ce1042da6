// The common contract of the command-line handlers: each looks at the first
// argument and answers not handled (the next handler or the program goes on),
// handled (the run ends with exit code 0) or an error (exit code 2).
#pragma once

#include <string>
#include <vector>

#include "core/app_error.hpp"

namespace cli {

using ArgumentList = std::vector<std::string>;

enum class Outcome : unsigned char {
    not_handled,
    handled,
};

using CommandResult = core::Result<Outcome>;

}  // namespace cli
