// The user's language as the command lines and start-up load it.
#pragma once

#include <filesystem>

#include "core/configuration.hpp"
#include "core/i18n.hpp"

namespace cli {

// The translations of the setting `locale_name` ("en-US" when absent or empty),
// with the override files of the "lang" folder beside the program.
[[nodiscard]] i18n::Translations load_language(const core::Configuration& config);
// The same with the override folder given.
[[nodiscard]] i18n::Translations load_language(const core::Configuration& config,
                                               const std::filesystem::path& lang_dir);

}  // namespace cli
