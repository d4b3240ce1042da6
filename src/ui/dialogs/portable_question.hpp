// The question a new portable copy asks at its first start, before the main
// window exists: copy the installed profile into the portable folder, or start
// fresh. It runs the window toolkit itself (making the application object when
// none exists yet) and uses no controller and no settings. UI thread only.
#pragma once

#include <filesystem>

#include "core/i18n.hpp"

namespace ui {

// True: copy the installed profile. False for "start fresh", for a question
// closed from its frame, and when it cannot be shown (logged). The texts come
// from `translations`, the installed profile's language; the body names both
// folders.
bool ask_portable_copy(const i18n::Translations& translations, const std::filesystem::path& portable_folder,
                       const std::filesystem::path& installed_folder);

}  // namespace ui
