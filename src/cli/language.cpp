// Loading the configured language.
#include "cli/language.hpp"

#include "core/settings.hpp"

namespace cli {

i18n::Translations load_language(const core::Configuration& config) {
    return load_language(config, i18n::default_lang_dir());
}

i18n::Translations load_language(const core::Configuration& config, const std::filesystem::path& lang_dir) {
    const auto locale = core::settings::locale_name.get(config);
    return i18n::load_translations(lang_dir, locale);
}

}  // namespace cli
