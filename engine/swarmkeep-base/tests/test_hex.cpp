// Reading one hexadecimal digit.
#include "swarmkeep/base/hex.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

struct DigitCase {
    std::string name;
    char digit;
    int value;
};

void PrintTo(const DigitCase& c, std::ostream* os) { *os << c.name; }

class HexDigit : public ::testing::TestWithParam<DigitCase> {};

TEST_P(HexDigit, Value) { EXPECT_EQ(swarmkeep::base::hex_digit_value(GetParam().digit), GetParam().value); }

// The characters next to each range in ASCII ('/', ':', '@', 'G', '`', 'g') are
// where an off-by-one would show.
INSTANTIATE_TEST_SUITE_P(Cases, HexDigit,
                         ::testing::Values(DigitCase{"zero", '0', 0}, DigitCase{"nine", '9', 9},
                                           DigitCase{"lower_a", 'a', 10}, DigitCase{"lower_f", 'f', 15},
                                           DigitCase{"upper_a", 'A', 10}, DigitCase{"upper_f", 'F', 15},
                                           DigitCase{"slash", '/', -1}, DigitCase{"colon", ':', -1},
                                           DigitCase{"at_sign", '@', -1}, DigitCase{"upper_g", 'G', -1},
                                           DigitCase{"backtick", '`', -1}, DigitCase{"lower_g", 'g', -1},
                                           DigitCase{"nul", '\0', -1}, DigitCase{"high_byte", '\xC3', -1}),
                         [](const auto& tc) { return tc.param.name; });

}  // namespace
