// Reading a whole file as UTF-8 text, the way the language and plugin string
// files are read: a file that is not valid UTF-8 counts as unreadable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "swarmkeep/base/utf8.hpp"

namespace i18n::detail {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
using swarmkeep::base::is_valid_utf8;

// The file's bytes when it can be read and is valid UTF-8, else nothing.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace i18n::detail
