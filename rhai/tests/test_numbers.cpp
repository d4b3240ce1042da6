// Numbers: literals, checked integer arithmetic, floats and the numeric functions,
// conversions and formats of the Rhai book.
#include "script_case.hpp"

namespace {

using rhai_test::ScriptCase;

class Numbers : public testing::TestWithParam<ScriptCase> {};

TEST_P(Numbers, GiveTheBooksResult) {
    rhai::Engine engine;
    rhai_test::expect_case(engine, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Literals, Numbers,
    testing::Values(ScriptCase{"decimal_with_separators", "123_345", "123345"}, ScriptCase{"octal", "0o07_76", "510"},
                    ScriptCase{"hex", "0xab_cd_ef", "11259375"}, ScriptCase{"binary", "0b0101_1001", "89"},
                    ScriptCase{"float_with_separators", "123_456.789", "123456.789"},
                    ScriptCase{"float_ending_with_point", "-42.", "-42.0"},
                    ScriptCase{"scientific", "123_456.789e-10", "1.23456789e-5"},
                    ScriptCase{"smallest_integer", "-9223372036854775808", "-9223372036854775808"},
                    ScriptCase{"integer_too_large", "9223372036854775808", "!Syntax"},
                    ScriptCase{"hex_with_the_top_bit", "[0xffffffffffffffff, 0x8000000000000000]",
                               "[-1, -9223372036854775808]"},
                    ScriptCase{"binary_with_the_top_bit",
                               "0b1111111111111111111111111111111111111111111111111111111111111110", "-2"},
                    ScriptCase{"hex_too_long", "0x1ffffffffffffffff", "!Syntax"},
                    ScriptCase{"method_on_integer_literal", "42.to_string()", "\"42\""},
                    ScriptCase{"type_of_integer", "type_of(42)", "\"i64\""},
                    ScriptCase{"type_of_float", "type_of(99.999)", "\"f64\""}),
    rhai_test::case_name);

INSTANTIATE_TEST_SUITE_P(
    Arithmetic, Numbers,
    testing::Values(
        ScriptCase{"integer_division_truncates", "-7 / 2", "-3"},
        ScriptCase{"remainder_keeps_dividend_sign", "-7 % 2", "-1"},
        ScriptCase{"addition_overflow", "9223372036854775807 + 1",
                   "!Arithmetic:Addition overflow: 9223372036854775807 + 1"},
        ScriptCase{"subtraction_overflow", "-9223372036854775808 - 1", "!Arithmetic:Subtraction overflow"},
        ScriptCase{"multiplication_overflow", "4611686018427387904 * 2", "!Arithmetic:Multiplication overflow"},
        ScriptCase{"compound_overflow", "let x = 9223372036854775807; x += 1;", "!Arithmetic:Addition overflow"},
        ScriptCase{"division_by_zero", "42 / 0", "!Arithmetic:Division by zero"},
        ScriptCase{"modulo_by_zero", "42 % 0", "!Arithmetic:Division by zero"},
        ScriptCase{"division_overflow", "let m = -9223372036854775808; m / -1", "!Arithmetic:Division overflow"},
        ScriptCase{"negation_overflow", "let m = -9223372036854775808; -m", "!Arithmetic:Negation overflow"},
        ScriptCase{"power_overflow", "2 ** 63", "!Arithmetic:Power overflow"},
        ScriptCase{"largest_power_fits", "2 ** 62", "4611686018427387904"},
        ScriptCase{"negative_exponent", "2 ** -1", "!Arithmetic"},
        ScriptCase{"negative_shift_goes_the_other_way", "16 << -2", "4"},
        ScriptCase{"shift_too_far", "1 << 64", "!Arithmetic"},
        ScriptCase{"abs_of_minimum", "let m = -9223372036854775808; m.abs()", "!Arithmetic"},
        ScriptCase{"float_division_by_zero_is_infinite", "1.0 / 0.0", "inf"},
        ScriptCase{"float_remainder", "7.5 % 2", "1.5"}, ScriptCase{"float_power_of_int", "2.0 ** 3", "8.0"},
        ScriptCase{"float_power", "4.0 ** 0.5", "2.0"},
        ScriptCase{"int_power_of_float", "[2 ** 0.5, 4 ** 0.5, type_of(2 ** 2.0)]",
                   R"([1.4142135623730951, 2.0, "f64"])"},
        ScriptCase{"bits_of_floats_are_not_defined", "1.0 & 1", "!FunctionNotFound"}),
    rhai_test::case_name);

INSTANTIATE_TEST_SUITE_P(
    Functions, Numbers,
    testing::Values(
        ScriptCase{"abs", "(-5).abs()", "5"},
        ScriptCase{"sign", "[(-5).sign(), 0.sign(), 7.sign(), (-2.5).sign()]", "[-1, 0, 1, -1]"},
        ScriptCase{"is_odd_property", "let x = 3; x.is_odd", "true"},
        ScriptCase{"is_even_method", "4.is_even()", "true"},
        ScriptCase{"is_zero", "[0.is_zero, 0.0.is_zero, 1.is_zero]", "[true, true, false]"},
        ScriptCase{"to_float", "42.to_float()", "42.0"},
        ScriptCase{"to_int_truncates", "[4.9.to_int(), (-4.9).to_int()]", "[4, -4]"},
        ScriptCase{"to_int_out_of_range", "1e300.to_int()", "!Arithmetic"},
        ScriptCase{"rounding", "let x = 2.5; [x.floor, x.ceiling, x.round, x.int, x.fraction]",
                   "[2.0, 3.0, 3.0, 2.0, 0.5]"},
        ScriptCase{"rounding_negative", "let x = -2.5; [x.floor(), x.ceiling(), x.round(), x.int()]",
                   "[-3.0, -2.0, -3.0, -2.0]"},
        ScriptCase{"sqrt", "16.0.sqrt()", "4.0"},
        ScriptCase{"sqrt_needs_a_float", "sqrt(16)", "!FunctionNotFound:sqrt (i64)"},
        ScriptCase{"exp_and_ln", "(1.0.exp().ln() - 1.0).abs() < 1e-12", "true"},
        ScriptCase{"log_is_base_ten", "1000.0.log()", "3.0"}, ScriptCase{"log_with_base", "8.0.log(2.0)", "3.0"},
        ScriptCase{"trigonometry", "0.0.sin() + 0.0.cos()", "1.0"},
        ScriptCase{"degrees", "(PI().to_degrees() - 180.0).abs() < 1e-9", "true"},
        ScriptCase{"nan_tests", "let n = parse_float(\"NaN\"); [n.is_nan, n.is_finite, (1.0/0.0).is_infinite]",
                   "[true, false, true]"},
        ScriptCase{"e_constant", "E() > 2.718 && E() < 2.719", "true"},
        ScriptCase{"min_and_max", "[min(3, 7), max(3, 7), min(2.5, 1), max(1, 2.5), 4.max(9)]", "[3, 7, 1.0, 2.5, 9]"}),
    rhai_test::case_name);

INSTANTIATE_TEST_SUITE_P(
    Conversions, Numbers,
    testing::Values(ScriptCase{"parse_float", "let x = parse_float(\"123.4\"); [x, type_of(x)]", "[123.4, \"f64\"]"},
                    ScriptCase{"parse_int", "let dec = parse_int(\"42\"); [dec, type_of(dec)]", "[42, \"i64\"]"},
                    ScriptCase{"parse_int_radix_ten", "parse_int(\"42\", 10)", "42"},
                    ScriptCase{"parse_int_binary", "parse_int(\"110\", 2) == 0b110", "true"},
                    ScriptCase{"parse_int_hex", "parse_int(\"ab\", 16) == 0xab", "true"},
                    ScriptCase{"parse_int_sign", "[parse_int(\"+7\"), parse_int(\"-7\")]", "[7, -7]"},
                    ScriptCase{"parse_int_garbage", "parse_int(\"12x\")", "!Arithmetic"},
                    ScriptCase{"parse_int_empty", "parse_int(\"\")", "!Arithmetic"},
                    ScriptCase{"parse_int_bad_radix", "parse_int(\"1\", 37)", "!Arithmetic"},
                    ScriptCase{"parse_float_garbage", "parse_float(\"1.5.2\")", "!Arithmetic"},
                    ScriptCase{"hex_literal_value", "0x1234abcd", "305441741"},
                    ScriptCase{"to_string", "0x1234abcd.to_string()", "\"305441741\""},
                    ScriptCase{"to_binary", "0x1234abcd.to_binary()", "\"10010001101001010101111001101\""},
                    ScriptCase{"to_octal", "0x1234abcd.to_octal()", "\"2215125715\""},
                    ScriptCase{"to_hex", "0x1234abcd.to_hex()", "\"1234abcd\""},
                    ScriptCase{"char_code", "let c = 'X'; `c is '${c}' and its code is ${c.to_int()}`",
                               "\"c is 'X' and its code is 88\""},
                    ScriptCase{"integer_and_float_interoperate",
                               "let x = 42; let y = x.to_float() * 100.0; y.to_int() + x", "4242"},
                    ScriptCase{"float_text_keeps_a_fraction", "(1.0).to_string()", "\"1.0\""},
                    ScriptCase{"float_text_is_shortest", "(0.1 + 0.2).to_string()", "\"0.30000000000000004\""},
                    ScriptCase{"large_float_text", "1e20.to_string()", "\"1e20\""}),
    rhai_test::case_name);

}  // namespace
