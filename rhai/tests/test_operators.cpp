// Operators and their precedence, comparisons across kinds, logic, `in`, `??` and
// the elvis operators, as the Rhai book's chapters on operators describe them.
#include "script_case.hpp"

namespace {

using rhai_test::ScriptCase;

class Operators : public testing::TestWithParam<ScriptCase> {};

TEST_P(Operators, GiveTheBooksResult) {
    rhai::Engine engine;
    rhai_test::expect_case(engine, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Book, Operators,
    testing::Values(
        // Unary before binary (numeric operators chapter).
        ScriptCase{"minus_two_plus_two", "-2 + 2", "0"}, ScriptCase{"minus_two_minus_two", "-2 - 2", "-4"},
        ScriptCase{"minus_two_times_two", "-2 * 2", "-4"}, ScriptCase{"minus_two_divided_by_two", "-2 / 2", "-1"},
        ScriptCase{"minus_two_modulo_two", "-2 % 2", "0"}, ScriptCase{"minus_two_squared_is_four", "-2 ** 2", "4"},
        ScriptCase{"double_negation", "-(-42) == +42", "true"},
        ScriptCase{"parenthesised_arithmetic", "(1 + 2) * (6 - 4) / 2", "3"},
        ScriptCase{"eager_evaluation", "let x = (1+2) * 3-4 / 5%6; let y = (1 > 2) || (3 <= 4); [x, y]", "[9, true]"},
        ScriptCase{"constant_overflow_fails_when_it_runs", "let x = 0; if x > 0 { 9223372036854775807 + 1 } else { 7 }",
                   "7"},
        ScriptCase{"remainder", "42 % 10", "2"}, ScriptCase{"power", "42 ** 2", "1764"},
        ScriptCase{"left_shift", "42 << 3", "336"}, ScriptCase{"right_shift", "42 >> 3", "5"},
        ScriptCase{"bit_or", "42 | 99", "107"},
        ScriptCase{"float_plus_integer_is_float", "let x = 41.0 + 1; type_of(x)", "\"f64\""},
        ScriptCase{"integer_times_float", "21 * 2.0", "42.0"},
        ScriptCase{"float_equals_integer", "let x = 21 * 2.0; x == 42", "true"},
        ScriptCase{"integer_less_than_float", "let x = 21 * 2.0; 10 < x", "true"},
        // Comparison operators chapter.
        ScriptCase{"int_equals_float", "42 == 42.0", "true"}, ScriptCase{"float_equals_int", "42.0 == 42", "true"},
        ScriptCase{"float_not_greater", "42.0 > 42", "false"}, ScriptCase{"int_at_least_float", "42 >= 42.0", "true"},
        ScriptCase{"float_not_less", "42.0 < 42", "false"}, ScriptCase{"char_equals_string", "'x' == \"x\"", "true"},
        ScriptCase{"empty_string_below_char", "\"\" < 'a'", "true"},
        ScriptCase{"int_not_above_string", "42 > \"42\"", "false"},
        ScriptCase{"int_not_at_most_string", "42 <= \"42\"", "false"},
        ScriptCase{"different_kinds_not_equal", "42 == \"42\"", "false"},
        ScriptCase{"different_kinds_unequal", "42 != \"42\"", "true"},
        ScriptCase{"unit_equals_unit", "() == ()", "true"},
        ScriptCase{"strings_compare_by_bytes", "\"Zed\" < \"alpha\"", "true"},
        ScriptCase{"arrays_compare_by_items", "[1, [2, \"x\"]] == [1, [2, \"x\"]]", "true"},
        ScriptCase{"arrays_with_other_items_differ", "[1, 2] != [1, 2.5]", "true"},
        ScriptCase{"maps_compare_by_entries", "#{a: 1, b: [2]} == #{b: [2], a: 1}", "true"},
        ScriptCase{"bools_have_no_order", "true < false", "!FunctionNotFound:< (bool, bool)"},
        // Floating-point comparison chapter: an epsilon next to zero, relative to the
        // larger number otherwise.
        ScriptCase{"tiny_float_is_zero", "let x = 1e-16; [x > 0, x == 0, 0 < x, x != 0, x >= 0, x <= 0]",
                   "[false, true, false, false, true, true]"},
        ScriptCase{"float_above_epsilon_is_not_zero", "let x = 1e-15; [x > 0, x == 0, x != 0.0]",
                   "[true, false, true]"},
        ScriptCase{"very_small_numbers_wide_apart", "let x = 1e-28; let y = 1e-29; [x > y, y < x, x == y]",
                   "[true, true, false]"},
        ScriptCase{"close_enough_is_equal",
                   "let x = 0.00000000000000000001; let y = 0.000000000000000000010000000000000001; [x < y, x == y]",
                   "[false, true]"},
        ScriptCase{"not_close_enough",
                   "let x = 0.00000000000000000001; let y = 0.00000000000000000001000000000000001; [x < y, x == y]",
                   "[true, false]"},
        ScriptCase{"point_one_plus_point_two", "let x = 0.3; let y = 0.1 + 0.2; [x == y, x < y, y > x, x >= y]",
                   "[true, false, false, true]"},
        ScriptCase{"epsilon_in_arrays", "[0.1 + 0.2] == [0.3] && (0.1 + 0.2) in [0.3]", "true"},
        ScriptCase{"integers_compare_exactly", "9007199254740993 > 9007199254740992", "true"},
        // Boolean operators.
        ScriptCase{"and_short_circuits", "let n = 0; false && { n += 1; true }; n", "0"},
        ScriptCase{"or_short_circuits", "let n = 0; true || { n += 1; true }; n", "0"},
        ScriptCase{"single_and_evaluates_both", "let n = 0; false & { n += 1; true }; n", "1"},
        ScriptCase{"single_or_evaluates_both", "let n = 0; true | { n += 1; true }; n", "1"},
        ScriptCase{"xor_of_bools", "true ^ true", "false"}, ScriptCase{"not", "!true", "false"},
        ScriptCase{"and_needs_bools", "1 && true", "!TypeMismatch"},
        ScriptCase{"not_needs_a_bool", "!1", "!FunctionNotFound:! (i64)"},
        // Precedence table: shifts bind tighter than +, ** is right-associative,
        // || | ^ share one level, && & the next.
        ScriptCase{"product_before_sum", "1 + 2 * 3", "7"},
        ScriptCase{"power_is_right_associative", "2 ** 3 ** 2", "512"},
        ScriptCase{"shift_before_sum", "1 << 2 + 1", "5"},
        ScriptCase{"subtraction_is_left_associative", "10 - 4 - 3", "3"},
        ScriptCase{"and_before_or", "true || false && false", "true"},
        ScriptCase{"or_and_xor_share_a_level", "1 | 2 ^ 3", "0"},
        ScriptCase{"comparison_before_equality", "5 > 3 == true", "true"},
        ScriptCase{"range_before_equality", "1..3 == 1..3", "true"},
        ScriptCase{"sum_before_coalesce", "() ?? 1 + 2", "3"},
        ScriptCase{"in_before_equality", "\"a\" in \"abc\" == true", "true"},
        // In operator.
        ScriptCase{"in_array", "let array = [1, \"abc\", 42, ()]; 42 in array", "true"},
        ScriptCase{"unit_in_array", "() in [1, ()]", "true"},
        ScriptCase{"in_map_keys", "\"foo\" in #{foo: 42, bar: true}", "true"},
        ScriptCase{"char_in_string", "'w' in \"hello, world!\"", "true"},
        ScriptCase{"substring_in_string", "\"wor\" in \"hello, world\"", "true"},
        ScriptCase{"number_in_range", "42 in -100..100", "true"},
        ScriptCase{"end_not_in_exclusive_range", "100 in -100..100", "false"},
        ScriptCase{"end_in_inclusive_range", "100 in -100..=100", "true"},
        ScriptCase{"in_number_is_not_defined", "1 in 2", "!FunctionNotFound:contains (i64, i64)"},
        ScriptCase{"not_in", "let a = [1, 2]; [3 !in a, 1 !in a, 'z' !in \"abc\", \"x\" !in #{x: 1}]",
                   "[true, false, true, false]"},
        ScriptCase{"not_in_binds_as_in", "1 !in [2] == true", "true"},
        ScriptCase{"not_before_a_name_is_not", "let inside = false; !inside", "true"},
        // Null-coalescing and elvis.
        ScriptCase{"coalesce_takes_left_when_set", "0 ?? 5", "0"},
        ScriptCase{"coalesce_skips_right_when_set", "let n = 0; 1 ?? { n += 1; 2 }; n", "0"},
        ScriptCase{"coalesce_missing_property", "let m = #{}; m.x ?? \"default\"", "\"default\""},
        ScriptCase{"elvis_property_of_unit", "let x = (); x?.name", "()"},
        ScriptCase{"elvis_method_of_unit", "let x = (); x?.len()", "()"},
        ScriptCase{"elvis_index_of_unit", "let x = (); x?[0]", "()"},
        ScriptCase{"elvis_passes_values_through", "let x = [1, 2]; x?[1]", "2"},
        // `?.` and `?[` on () end the rest of their chain.
        ScriptCase{"elvis_short_circuits_the_chain",
                   "let x = (); [x?.a.b.c, x?[0][1], x?.len().to_string(), x?.a[2].b]", "[(), (), (), ()]"},
        ScriptCase{"elvis_in_the_middle", "let m = #{a: ()}; [m.a?.b.len(), m?.a]", "[(), ()]"},
        ScriptCase{"elvis_chain_with_values", "let m = #{a: #{b: [5, 6]}}; [m?.a.b[1], m.a?.b?[0]]", "[6, 5]"},
        ScriptCase{"chain_ends_before_an_operator", "let x = (); x?.len() + 1", "!FunctionNotFound"},
        ScriptCase{"no_elvis_no_short_circuit", "let x = (); x.a", "!FunctionNotFound"},
        // `object?.property = value` does nothing when the object is (), as the book
        // gives it; `?[` the same.
        ScriptCase{"elvis_property_assigned", "let x = #{}; x?.a = 1; x", "#{\"a\": 1}"},
        ScriptCase{"elvis_property_of_unit_not_assigned", "let x = (); x?.a = 1; x", "()"},
        ScriptCase{"elvis_index_assigned", "let x = [1, 2]; x?[0] = 5; x", "[5, 2]"},
        ScriptCase{"elvis_index_of_unit_not_assigned", "let x = (); x?[0] = 5; x", "()"},
        ScriptCase{"elvis_inner_link_of_unit_not_assigned", "let m = #{a: ()}; m.a?[1] += 5; m.b = 2; m",
                   "#{\"a\": (), \"b\": 2}"},
        ScriptCase{"elvis_inner_link_assigned", "let m = #{a: #{b: [1]}}; m.a?.b?[0] += 5; m",
                   "#{\"a\": #{\"b\": [6]}}"},
        ScriptCase{"elvis_value_is_evaluated_first", "let x = (); x?.a = undefined_name; x", "!VariableNotFound"},
        // Strings with other values.
        ScriptCase{"string_plus_number", "\"x\" + 42", "\"x42\""},
        ScriptCase{"number_plus_string", "42 + \"x\"", "\"42x\""},
        ScriptCase{"string_plus_unit", "\"x\" + ()", "\"x\""}, ScriptCase{"char_plus_char", "'a' + 'b'", "\"ab\""},
        ScriptCase{"string_minus_substring", "\"banana\" - \"an\"", "\"ba\""},
        ScriptCase{"string_minus_char", "\"banana\" - 'a'", "\"bnn\""},
        ScriptCase{"array_plus_array", "[1, 2] + [3]", "[1, 2, 3]"},
        ScriptCase{"map_plus_map", "#{a: 1, b: 2} + #{b: 3}", "#{\"a\": 1, \"b\": 3}"},
        ScriptCase{"no_implicit_bool_arithmetic", "1 + true", "!FunctionNotFound:+ (i64, bool)"}),
    rhai_test::case_name);

class Assignments : public testing::TestWithParam<ScriptCase> {};

TEST_P(Assignments, GiveTheBooksResult) {
    rhai::Engine engine;
    rhai_test::expect_case(engine, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Book, Assignments,
    testing::Values(
        ScriptCase{"compound_operators",
                   "let n = 10; n += 8; n -= 7; n *= 6; n /= 5; n %= 4; n **= 3; n <<= 2; n >>= 1; "
                   "n &= 0x00ff; n |= 0x0100; n ^= 0x000f; n",
                   "269"},
        ScriptCase{"build_strings", "let my_str = \"abc\"; my_str += \"ABC\"; my_str += 12345; my_str",
                   "\"abcABC12345\""},
        ScriptCase{"concatenate_arrays", "let my_array = [1, 2, 3]; my_array += [4, 5]; my_array", "[1, 2, 3, 4, 5]"},
        ScriptCase{"push_with_plus_equals", "let a = [1]; a += 2; a", "[1, 2]"},
        ScriptCase{"mix_maps",
                   "let my_obj = #{ a:1, b:2 }; my_obj += #{ c:3, d:4, e:5 }; my_obj == #{ a:1, b:2, c:3, d:4, e:5 }",
                   "true"},
        ScriptCase{"assignment_copies_arrays", "let a = [1]; let b = a; b.push(2); a", "[1]"},
        ScriptCase{"assignment_copies_maps", "let a = #{x: 1}; let b = a; b.x = 2; a.x", "1"},
        ScriptCase{"nested_copies_are_independent", "let a = [[1]]; let b = a; b[0][0] = 9; a", "[[1]]"},
        ScriptCase{"chained_lvalue",
                   "let rules = [#{name: \"a\", last_match: 0}]; let i = 0; rules[i].last_match = 7; rules",
                   "[#{\"last_match\": 7, \"name\": \"a\"}]"},
        ScriptCase{"chained_compound", "let m = #{list: [1, 2]}; m.list[1] += 40; m.list", "[1, 42]"},
        ScriptCase{"new_property_by_assignment", "let m = #{}; m.a = 1; m[\"b c\"] = 2; m", "#{\"a\": 1, \"b c\": 2}"},
        ScriptCase{"set_string_character", "let s = \"héllo\"; s[1] = 'e'; s", "\"hello\""},
        ScriptCase{"assignment_is_not_an_expression", "let x = 1; let y = (x = 2);", "!Syntax"},
        ScriptCase{"cannot_assign_to_a_call", "let x = [1]; x.len() = 2;", "!Syntax"}),
    rhai_test::case_name);

}  // namespace
