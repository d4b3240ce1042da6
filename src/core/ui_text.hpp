// Text helpers of the lists: the timestamp format and the case-blind order of
// text columns.
#pragma once

#include <chrono>
#include <compare>
#include <string>
#include <string_view>

namespace ui {

// The local date and time as "%Y-%m-%d %H:%M" (for example 2026-03-07 09:05).
std::string format_timestamp(std::chrono::local_seconds time);

// Orders two texts by their full Unicode lower-case forms (one character may
// become several), compared byte by byte in UTF-8; a prefix comes first. Texts
// that differ only in letter case are equivalent. Ill-formed UTF-8 is read with
// each bad sequence as U+FFFD.
std::weak_ordering compare_ignore_case(std::string_view a, std::string_view b);

// The form that order compares: the full Unicode lower case (root locale) as
// UTF-8. Sorting many rows compares these keys instead of lower-casing each
// text again for every comparison.
std::string case_key(std::string_view text);

}  // namespace ui
