// List texts: the timestamp format and the case-blind text order.
#include "core/ui_text.hpp"

#include <ostream>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

struct TimeCase {
    const char* name;
    local_seconds time;
    const char* text;
};

void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

constexpr local_seconds at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return local_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

class FormatTimestamp : public testing::TestWithParam<TimeCase> {};

TEST_P(FormatTimestamp, UsesYearMonthDayHourMinute) {
    EXPECT_EQ(ui::format_timestamp(GetParam().time), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Times, FormatTimestamp,
                         testing::Values(TimeCase{"example", at(2026, 3, 7, 9, 5, 0), "2026-03-07 09:05"},
                                         TimeCase{"seconds_dropped", at(2026, 3, 7, 9, 5, 59), "2026-03-07 09:05"},
                                         TimeCase{"midnight", at(2000, 1, 1, 0, 0, 0), "2000-01-01 00:00"},
                                         TimeCase{"last_minute_of_year", at(1999, 12, 31, 23, 59, 30),
                                                  "1999-12-31 23:59"},
                                         TimeCase{"leap_day", at(2024, 2, 29, 13, 7, 0), "2024-02-29 13:07"},
                                         TimeCase{"before_1970", at(1969, 7, 20, 20, 17, 0), "1969-07-20 20:17"},
                                         TimeCase{"short_year_padded", at(999, 5, 4, 3, 2, 1), "0999-05-04 03:02"}),
                         [](const testing::TestParamInfo<TimeCase>& p) { return std::string(p.param.name); });

struct OrderCase {
    const char* name;
    const char* a;
    const char* b;
    std::weak_ordering expected;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class CompareIgnoreCase : public testing::TestWithParam<OrderCase> {};

TEST_P(CompareIgnoreCase, OrdersByLowerCaseBytes) {
    const auto& c = GetParam();
    EXPECT_TRUE(ui::compare_ignore_case(c.a, c.b) == c.expected);
    // The order is antisymmetric.
    EXPECT_TRUE(ui::compare_ignore_case(c.b, c.a) == 0 <=> c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CompareIgnoreCase,
    testing::Values(OrderCase{"ascii_case_only", "Ubuntu ISO", "uBUNTU iso", std::weak_ordering::equivalent},
                    OrderCase{"ascii_less", "alpha", "Beta", std::weak_ordering::less},
                    OrderCase{"upper_does_not_sort_first", "Zeta", "alpha", std::weak_ordering::greater},
                    OrderCase{"prefix_first", "abc", "ABCD", std::weak_ordering::less},
                    OrderCase{"both_empty", "", "", std::weak_ordering::equivalent},
                    OrderCase{"empty_first", "", "a", std::weak_ordering::less},
                    // U+0130 lower-cases to "i" followed by U+0307, two characters.
                    OrderCase{"dotted_capital_i_is_two_characters", "\xC4\xB0", "i\xCC\x87",
                              std::weak_ordering::equivalent},
                    OrderCase{"dotted_capital_i_after_plain_i", "\xC4\xB0", "i", std::weak_ordering::greater},
                    // Lower-casing keeps the sharp s; it is not folded to "ss".
                    OrderCase{"sharp_s_is_not_ss",
                              "Stra\xC3\x9F"
                              "e",
                              "STRASSE", std::weak_ordering::greater},
                    OrderCase{"umlaut_case", "\xC3\x84rger", "\xC3\xA4RGER", std::weak_ordering::equivalent},
                    OrderCase{"greek_final_sigma", "\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82",
                              std::weak_ordering::equivalent},
                    OrderCase{"cyrillic_case", "\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2",
                              "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", std::weak_ordering::equivalent},
                    OrderCase{"utf8_bytes_after_ascii", "z", "\xC3\xA9", std::weak_ordering::less}),
    [](const testing::TestParamInfo<OrderCase>& p) { return std::string(p.param.name); });

}  // namespace
