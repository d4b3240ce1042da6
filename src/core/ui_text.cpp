// List texts: timestamps and the case-blind comparison (ICU case mapping).
#include "core/ui_text.hpp"

#include <fmt/core.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace ui {

std::string case_key(std::string_view text) {
    icu::UnicodeString s =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

std::string format_timestamp(std::chrono::local_seconds time) {
    using namespace std::chrono;
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{floor<minutes>(time - day)};
    const int y = static_cast<int>(date.year());
    const std::string year = y < 0 ? fmt::format("-{:04}", -y) : fmt::format("{:04}", y);
    return fmt::format("{}-{:02}-{:02} {:02}:{:02}", year, static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count());
}

std::weak_ordering compare_ignore_case(std::string_view a, std::string_view b) {
    const std::string la = case_key(a);
    const std::string lb = case_key(b);
    // std::string compares bytes as unsigned values, which is UTF-8 code point order.
    const int c = la.compare(lb);
    if (c < 0)
        return std::weak_ordering::less;
    if (c > 0)
        return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
}

}  // namespace ui
