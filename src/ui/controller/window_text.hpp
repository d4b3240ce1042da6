// Window texts and stored layout numbers: the window form of a translation,
// the layout values the window keeps across runs, and the screen limit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <QString>

#include "core/database.hpp"
#include "core/i18n.hpp"

namespace ui {

// "&&" becomes one "&", any other "&" goes, CR LF becomes LF.
[[nodiscard]] std::string window_form(std::string_view text);

// The key's translation in window form.
[[nodiscard]] QString ui_text(const i18n::Translations& translations, std::string_view key);

// A whole text as a finite 32-bit float inside [minimum, maximum]; none for
// anything else (white space around it included).
[[nodiscard]] std::optional<float> parse_layout_value(std::string_view text, float minimum, float maximum);

// A stored layout number (table persistent_object); none when missing, unreadable or out of range.
[[nodiscard]] std::optional<float> read_layout_value(const core::DatabaseHandle& database, std::string_view key,
                                                     float minimum, float maximum);

// The shortest decimal text that reads back as the same 32-bit float ("96", "150.5").
[[nodiscard]] std::string format_layout_value(float value);

// The window height limit from FERROWISP_SCREEN_LIMIT: a number, clamped to
// 200..100000 so that a nonsense value cannot make windows unusable; none for
// a value that is not a number.
[[nodiscard]] std::optional<double> screen_limit_from(std::string_view text);

}  // namespace ui
