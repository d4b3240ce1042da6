// What the Preferences dialog's values are made of and read back as: numbers
// typed as text, times of day, the share ratio, the stored texts behind the
// drop-downs, the schedule's day boxes, the language list, the web interface
// page's warning and the lock-out limits' ranges. No window here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/i18n.hpp"
#include "core/settings.hpp"

namespace ui::prefs {

// Trimmed of white space at both ends, a signed 64-bit decimal integer with one
// optional leading "+" or "-"; none for anything else (an empty text included).
[[nodiscard]] std::optional<std::int64_t> parse_integer_text(std::string_view text);

// Minutes past midnight as "HH:MM", the value first brought into 0..1439.
[[nodiscard]] std::string clock_text(std::int64_t minutes);
// "H:MM" with white space around each part, hours 0..23 and minutes 0..59, as
// minutes past midnight; none for anything else.
[[nodiscard]] std::optional<std::int64_t> parse_clock_text(std::string_view text);

// Hundredths of a ratio as a decimal number with two places ("2.50").
[[nodiscard]] std::string ratio_text(std::int64_t hundredths);
// A finite decimal number of at least 0, as hundredths rounded half away from
// zero and saturating at the 64-bit limit; none for anything else.
[[nodiscard]] std::optional<std::int64_t> parse_ratio_text(std::string_view text);

// The stored texts of the drop-downs, by position.
inline constexpr std::array<std::string_view, 3> theme_values{"system", "light", "dark"};
inline constexpr std::array<std::string_view, 3> close_action_values{"ask", "minimize", "exit"};
inline constexpr std::array<std::string_view, 3> startup_window_values{"normal", "minimized", "tray"};
inline constexpr std::array<std::string_view, 2> renderer_values{"cpu", "gpu"};
inline constexpr std::array<std::string_view, 3> share_action_values{"pause", "remove", "remove_with_data"};
inline constexpr std::array<std::string_view, 3> tls_mode_values{"self-signed", "custom", "off"};
// The position of the stored text, compared exactly; 0 for any other text.
[[nodiscard]] int choice_index(std::span<const std::string_view> values, std::string_view stored);
// The stored text of a position; a position outside the table gives the first.
[[nodiscard]] std::string_view choice_value(std::span<const std::string_view> values, int index);

// The seven day boxes of the schedule, Monday first, from the bit mask (bit 0
// Monday; higher bits ignored), and back.
[[nodiscard]] std::vector<bool> day_flags(std::int64_t mask);
[[nodiscard]] std::int64_t day_mask(const std::vector<bool>& days);

// The position of the first language whose code equals the locale when ASCII
// case is ignored; 0 when none does.
[[nodiscard]] int language_index(std::span<const i18n::Language> languages, std::string_view locale);

// The web interface page as its warning sees it.
struct WebPage {
    bool enabled = false;
    bool password_stored = false;
    std::string_view password;
    std::string_view bind_address;
    int tls_mode = 0;  // the drop-down's position: 0 self-signed, 1 custom, 2 off
    std::string_view cert_path;
    std::string_view key_path;
};
// The translation key of the first thing that keeps the web interface from
// starting with these values, or empty: a missing password, TLS off on an
// address other than "", "127.0.0.1", "localhost" or "::1" (compared as typed),
// a custom mode without both files.
[[nodiscard]] std::string_view web_problem_key(const WebPage& page);

// A lock-out limit that is typed as a number outside the range the settings
// table allows (no negative count, no empty window): the caption's translation
// key and the range.
struct LockoutProblem {
    std::string_view caption_key;
    core::settings::Range range;
};
// The first such limit of the three texts (failures, window, block); a text
// that is no number is not one (it leaves its setting as it is).
[[nodiscard]] std::optional<LockoutProblem> lockout_problem(std::string_view max_failures, std::string_view window,
                                                            std::string_view block);
// A number field of the dialog: its text, the values it may take and whether an
// empty text is allowed (it leaves an optional setting unset).
struct NumberField {
    std::string_view text;
    core::settings::Range range;
    std::string_view caption_key;
    bool empty_allowed = false;
};
// The first field whose text is no whole number or lies outside its range, with
// its position among the fields; OK is refused with it, so that nothing is
// written and what was typed stays.
struct NumberProblem {
    std::size_t index;
    std::string_view caption_key;
    core::settings::Range range;
};
[[nodiscard]] std::optional<NumberProblem> number_problem(std::span<const NumberField> fields);
// The caption key of the first clock text ("H:MM") that does not parse.
[[nodiscard]] std::optional<std::string_view> clock_problem(
    std::span<const std::pair<std::string_view, std::string_view>> texts_and_captions);

// The limit as the page shows it from the setting: clamped into its range, the
// default when unset.
[[nodiscard]] std::string lockout_text(const core::settings::IntSetting& setting, std::optional<std::int64_t> stored);

}  // namespace ui::prefs
