// Statements and control flow: blocks and their values, variables and constants,
// if, switch, the loops with break and continue (and break values), ranges.
#include "script_case.hpp"

namespace {

using rhai_test::ScriptCase;

class Control : public testing::TestWithParam<ScriptCase> {};

TEST_P(Control, GiveTheBooksResult) {
    rhai::Engine engine;
    rhai_test::expect_case(engine, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Statements, Control,
    testing::Values(
        ScriptCase{"block_value", "let a = { 40 + 2 }; a", "42"},
        ScriptCase{"last_statement_value_despite_semicolon", "let x = { let foo = 40; foo + 2; }; x", "42"},
        ScriptCase{"block_ending_in_let_is_unit", "let x = { let y = 1; }; x", "()"},
        ScriptCase{"statement_expression_in_arguments", "fn f(a, b) { a + b } f(1, { let z = 2; z * 20 })", "41"},
        ScriptCase{"blocks_are_closed_scopes", "let x = 42; let y = 18; { const HELLO = 99; let y = 0; } x + y", "60"},
        ScriptCase{"block_variables_go_away", "{ const HELLO = 99; } HELLO", "!VariableNotFound:HELLO"},
        ScriptCase{"script_value_is_last_statement", "let a = 1; a + 41", "42"},
        ScriptCase{"empty_statements", ";;; 1;;", "1"},
        ScriptCase{"missing_semicolon", "let a = 1 let b = 2;", "!Syntax:Expecting ';'"},
        ScriptCase{"no_semicolon_after_blocks", "let a = 0; if true { a = 1 } while false {} a", "1"},
        ScriptCase{"let_needs_semicolon_after_block", "let a = { 1 } let b = 2;", "!Syntax"},
        ScriptCase{"return_at_top_level", "let a = 1; return a + 1; a = 5; a", "2"},
        ScriptCase{"shebang_line_is_skipped", "#!/usr/bin/env rhai-run\nlet a = 1; a + 1", "2"},
        ScriptCase{"shebang_only_at_the_start", "let a = 1;\n#!/bin/x", "!Syntax"},
        ScriptCase{"comments",
                   "let /* intruder comment */ name = \"Bob\"; // to the end\n/* a /* nested */ comment */ name",
                   R"("Bob")"},
        ScriptCase{"unterminated_comment", "/* never /* closed */", "!Syntax"}),
    rhai_test::case_name);

INSTANTIATE_TEST_SUITE_P(
    Variables, Control,
    testing::Values(
        ScriptCase{"no_initial_value_is_unit", "let x; x", "()"},
        ScriptCase{"unit_is_written_as_one", "let x = (); [x, ()]", "[(), ()]"},
        ScriptCase{"parentheses_apart_are_not_unit", "let x = ( );", "!Syntax"},
        ScriptCase{"underscore_names", "let _x = 42; let x_ = 1; let _x_ = 2; _x + x_ + _x_", "45"},
        ScriptCase{"lone_underscore_is_not_a_name", "let _ = 123;", "!Syntax"},
        ScriptCase{"digit_after_underscore_is_not_a_name", "let _9 = 9;", "!Syntax"},
        ScriptCase{"case_sensitive", "let x = 42; let X = 123; [x, X]", "[42, 123]"},
        ScriptCase{"shadowing", R"(let x = 42; let r = [x];
{ let x = 999; r.push(x); }
r.push(x);
let x = 0; r.push(x);
r)",
                   "[42, 999, 42, 0]"},
        ScriptCase{"is_def_var", R"(let x = 42; let _x = 1; [is_def_var("x"), is_def_var("_x"), is_def_var("y")])",
                   "[true, true, false]"},
        ScriptCase{"undefined_variable", "y + 1", "!VariableNotFound:Variable not found: y"},
        ScriptCase{"reserved_word", "let var = 1;", "!Syntax:reserved"},
        ScriptCase{"keyword_function_as_variable", "let print = 1;", "!Syntax"},
        ScriptCase{"constant_without_value", "const X; X", "()"},
        ScriptCase{"constant_value", "const X = 40 + 2; X * 2", "84"},
        ScriptCase{"constant_cannot_change", "const X = 40 + 2; X = 123;", "!Syntax:constant"},
        ScriptCase{"constant_element_cannot_change", "const A = [1]; A[0] = 2;", "!Assignment:constant"},
        ScriptCase{"constant_property_cannot_change", "const M = #{a: 1}; M.a = 2;", "!Assignment:constant"},
        ScriptCase{"constant_element_error_is_caught", "const A = [1]; try { A[0] = 2; } catch { A }", "[1]"},
        // Standard functions that change their receiver refuse a constant as a
        // method; called as functions they get a copy.
        ScriptCase{"constant_method_is_refused", "const A = [1]; A.push(2); A", "!Assignment:constant"},
        ScriptCase{"constant_reading_method_works", "const A = [1]; [A.len(), A.contains(1)]", "[1, true]"},
        ScriptCase{"constant_function_style_gets_a_copy", "const A = [1]; push(A, 2); A", "[1]"},
        ScriptCase{"constant_string_split_reads", R"(const S = "a b"; S.split(" "))", R"(["a", "b"])"},
        ScriptCase{"constant_string_trim_is_refused", R"(const S = " a "; S.trim();)", "!Assignment"},
        // Constants propagate into operators where the declaration reaches, and
        // what cannot fold still fails when the script runs.
        ScriptCase{"propagated_constant_is_shadowed",
                   "const X = 1; let r = 0; { let X = 5; r = X + 1; } [r, X + 1, -X]", "[6, 2, -1]"},
        ScriptCase{"constant_declared_later", "let X = 5; let r = X + 1; const X = 1; [r, X + 1]", "[6, 2]"},
        ScriptCase{"propagated_overflow_fails_at_run_time", "const M = 9223372036854775807; let r = 0; M + 1",
                   "!Arithmetic"},
        ScriptCase{"propagated_division_by_zero_is_caught",
                   R"(const Z = 0; let r = "no"; try { 1 / Z; } catch { r = "caught"; } r)", R"("caught")"},
        ScriptCase{"constant_in_a_closure", "const X = 2; let f = || X * 3; f.call()", "6"},
        ScriptCase{"propagated_constant_still_cannot_change", "const X = 1; let y = X + 1; X = y;",
                   "!Syntax:constant"}),
    rhai_test::case_name);

INSTANTIATE_TEST_SUITE_P(
    If, Control,
    testing::Values(
        ScriptCase{
            "else_if_chain",
            R"(let x = 3; if x == 1 { "one" } else if x == 2 { "two" } else if x == 3 { "three" } else { "many" })",
            R"("three")"},
        ScriptCase{"if_expression", "let decision = true; let x = 1 + if decision { 42 } else { 123 } / 2; x", "22"},
        ScriptCase{"missing_else_is_unit", "let decision = false; let x = if decision { 42 }; x", "()"},
        ScriptCase{"braces_are_mandatory", "let decision = true; if (decision) print(42);", "!Syntax"},
        ScriptCase{"condition_must_be_a_bool", "if 1 { 2 }", "!TypeMismatch"}),
    rhai_test::case_name);

INSTANTIATE_TEST_SUITE_P(
    Switch, Control,
    testing::Values(
        ScriptCase{"literal_cases", R"(let x = 2; switch x { 1 => "one", 2 => { "two" } 3 => "three", _ => "other" })",
                   R"("two")"},
        ScriptCase{"alternatives", R"(switch 5 { 4 | 5 | 6 => "small", _ => "other" })", R"("small")"},
        ScriptCase{"default", R"(switch 9 { 1 => "one", _ => "other" })", R"("other")"},
        ScriptCase{"no_match_without_default", "switch 9 { 1 => 2 }", "()"},
        ScriptCase{"switch_expression", "let foo = 1; let x = switch foo { 1 => true, _ => false }; x", "true"},
        ScriptCase{"switch_as_argument",
                   R"(fn f(v) { v * 2 } let foo = "world"; f(switch foo { "hello" => 42, "world" => 123, _ => 0 }))",
                   "246"},
        ScriptCase{"no_match_across_kinds",
                   R"(switch 1 { 1.0 => "float", '1' => "char", "1" => "string", 1 => "int" })", R"("int")"},
        ScriptCase{"array_literal_cases", R"(let foo = "hello"; let bar = 123; let baz = false;
switch [foo, bar, baz] { ["hello", 42, true] => 1, ["hello", 123, false] => 2, ["world", 1, true] => 3, _ => 4 })",
                   "2"},
        ScriptCase{"map_literal_cases", R"(let map = #{ a: 42, d: "hello" };
switch map { #{ a: 1, b: 2, c: true } => 1, #{ a: 42, d: "hello" } => 2, _ => 3 })",
                   "2"},
        ScriptCase{"case_condition", R"(let x = 2; let foo = 5; switch x { 1 => 100, 2 if x < foo => 200, _ => 0 })",
                   "200"},
        ScriptCase{"false_condition_falls_to_default", R"(let x = 2; switch x { 2 if x > 5 => 200, _ => 0 })", "0"},
        ScriptCase{"alternatives_share_the_condition", R"(switch 1 { 1 | 2 if false => "no", _ => "default" })",
                   R"("default")"},
        ScriptCase{"range_cases", R"(let x = 42;
switch x { 'x' => 1, 1 => 2, 2 => 3, 0..50 if x > 45 => 4, -10..20 => 5, 0..50 => 6, 30..100 => 7 })",
                   "6"},
        ScriptCase{"inclusive_range_case", "switch 10 { 0..10 => 1, 10..=20 => 2 }", "2"},
        ScriptCase{"ranges_never_match_other_kinds", R"(switch 5.0 { 0..10 => 1, _ => 2 })", "2"},
        ScriptCase{"default_must_be_last", "switch 1 { 1 => 2, _ => 9, 2 => 3 }",
                   "!Syntax:default case must be the last"},
        ScriptCase{"only_one_default", "switch 1 { 1 => 2, _ => 8, _ => 9 }", "!Syntax"},
        // Duplicated cases: the first that matches wins, later ones are fallbacks.
        ScriptCase{"duplicated_case", "switch 1 { 1 => 2, 1 => 3 }", "2"},
        ScriptCase{"duplicated_case_with_condition",
                   "let x = 2; switch x { 2 if x > 9 => 999, 2 if x < 5 => 200, 2 => 1, 2 => 0 }", "200"},
        ScriptCase{"duplicated_case_fallback", "let x = 5; switch x { 5 if x > 9 => 123, 5 => \"five\" }", R"("five")"},
        ScriptCase{"float_after_range", "switch 1 { 0..5 => 1, 4.5 => 2 }", "!Syntax"},
        ScriptCase{"default_with_condition", "switch 1 { _ if true => 1 }", "!Syntax"},
        ScriptCase{"integer_after_range", "switch 1 { 0..5 => 1, 42 => 2 }", "!Syntax"},
        ScriptCase{"non_literal_case", "let y = 1; switch 1 { y => 1 }", "!Syntax"},
        ScriptCase{"trailing_comma", "switch 3 { 3 => 4, }", "4"},
        ScriptCase{"switch_on_a_range_value", "let r = 1..3; switch r { 0..2 => 1, 1..3 => 2, 1..=3 => 3, _ => 4 }",
                   "2"},
        ScriptCase{"switch_on_an_inclusive_range", "switch 1..=3 { 1..3 => 1, 1..=3 => 2, _ => 3 }", "2"}),
    rhai_test::case_name);

INSTANTIATE_TEST_SUITE_P(
    Loops, Control,
    testing::Values(
        ScriptCase{"while", R"(let x = 10; let out = [];
while x > 0 { x -= 1; if x < 6 { continue; } out.push(x); if x == 5 { break; } }
out)",
                   "[9, 8, 7, 6]"},
        ScriptCase{"loop", R"(let x = 10; let out = [];
loop { x -= 1; if x > 5 { continue; } out.push(x); if x == 0 { break; } }
out)",
                   "[5, 4, 3, 2, 1, 0]"},
        ScriptCase{"do_while", R"(let x = 10; let out = [];
do { x -= 1; if x < 6 { continue; } out.push(x); if x == 5 { break; } } while x > 0;
[out, x])",
                   "[[9, 8, 7, 6], 0]"},
        ScriptCase{"do_until", R"(let x = 10; let out = [];
do { x -= 1; if x < 6 { continue; } out.push(x); } until x == 0;
out)",
                   "[9, 8, 7, 6]"},
        ScriptCase{"do_runs_once", "let n = 0; do { n += 1; } while false; n", "1"},
        ScriptCase{"loop_expression", "let x = 0; let result = loop { if x == 7 { break x * 6; } x += 1; }; result",
                   "42"},
        ScriptCase{"while_expression",
                   "let x = 0; let value = while x < 10 { if x % 5 == 0 && x > 0 { break 42; } x += 1; }; value", "42"},
        ScriptCase{"for_expression", "let r = for i in 0..10 { if i == 3 { break i * 10; } }; r", "30"},
        ScriptCase{"do_expression",
                   "let x = 0; let r = do { x += 1; if x == 3 { break \"three\"; } } until x >= 100; r", R"("three")"},
        ScriptCase{"loop_without_break_value_is_unit", "let x = 0; let r = while x < 3 { x += 1; }; r", "()"},
        ScriptCase{"continue_with_a_value", "let n = 0; for i in 0..5 { if i % 2 == 0 { continue n; } n += 1; } n",
                   "2"},
        ScriptCase{"continue_value_is_evaluated", "let n = 0; for i in 0..3 { continue { n += 10; n }; } n", "30"},
        ScriptCase{"break_in_switch_case", "let r = loop { switch 1 { 1 => break 7, _ => () } }; r", "7"},
        ScriptCase{"break_outside_loop", "break;", "!Syntax"},
        // `break` is a statement: as an operand it is a syntax error, as in Rhai;
        // a loop that breaks with a value is an expression anywhere.
        ScriptCase{"break_is_no_operand", "let x = 0; loop { x += 1; x > 3 && break x; }", "!Syntax:break"},
        // After `??` they are: they leave when the value is ().
        ScriptCase{"coalesce_break", "let out = []; let r = for x in [1, (), 3] { out.push(x ?? break 42); }; [r, out]",
                   "[42, [1]]"},
        ScriptCase{"coalesce_break_in_brackets", "let r = loop { let v = (() ?? break 7); }; r", "7"},
        ScriptCase{"coalesce_continue", "let n = 0; for x in [1, (), 3] { n += x ?? continue; } n", "4"},
        ScriptCase{"coalesce_return", R"(fn f(x) { let v = x ?? return "none"; v * 2 } [f(2), f(())])",
                   R"([4, "none"])"},
        ScriptCase{"coalesce_throw", R"(let x = (); try { x ?? throw "missing"; 1 } catch (e) { e })", R"("missing")"},
        ScriptCase{"coalesce_break_outside_a_loop", "let x = (); x ?? break;", "!Syntax:loop"},
        ScriptCase{"loop_with_a_break_value_as_an_operand",
                   "let x = 0; let r = true && loop { x += 1; if x > 3 { break x > 2 } }; [r, x]", "[true, 4]"},
        ScriptCase{"break_value_from_a_block_operand", "let r = loop { let a = 1 + { break 5 }; }; r", "5"},
        ScriptCase{"continue_outside_loop", "let x = 0; if x > 0 { continue; }", "!Syntax"},
        ScriptCase{"break_in_closure_is_outside_loop", "loop { let f = || { break; }; break; }", "!Syntax"},
        ScriptCase{"break_leaves_inner_loop_only", R"(let n = 0;
for i in 0..3 { for j in 0..10 { if j == 2 { break; } n += 1; } }
n)",
                   "6"},
        ScriptCase{"return_from_inside_loop", "fn f() { for i in 0..10 { if i == 4 { return i; } } -1 } f()", "4"},
        ScriptCase{"return_inside_expression",
                   "fn f(c) { let x = if c { return \"early\"; } else { 1 }; x + 1 } [f(true), f(false)]",
                   R"(["early", 2])"},
        ScriptCase{"break_inside_expression",
                   "let n = 0; loop { let x = if n == 3 { break; } else { n }; n = x + 1; } n", "3"},
        ScriptCase{"for_range", "let s = 0; for x in 0..50 { if x > 10 { continue; } s += x; } s", "55"},
        ScriptCase{"for_inclusive_range", "let s = []; for x in 1..=3 { s.push(x) } s", "[1, 2, 3]"},
        ScriptCase{"for_empty_range", "let n = 0; for x in 5..5 { n += 1 } for x in 5..1 { n += 1 } n", "0"},
        ScriptCase{"range_function", "let s = []; for x in range(0, 5) { s.push(x) } s", "[0, 1, 2, 3, 4]"},
        ScriptCase{"range_with_step", "let s = []; for x in range(0, 10, 3) { s.push(x) } s", "[0, 3, 6, 9]"},
        ScriptCase{"range_stepping_down", "let s = []; for x in range(50, 0, -15) { s.push(x) } s", "[50, 35, 20, 5]"},
        ScriptCase{"float_range_with_step", "let s = []; for x in range(5.0, 0.0, -2.0) { s.push(x) } s",
                   "[5.0, 3.0, 1.0]"},
        ScriptCase{"zero_step", "for x in range(0, 5, 0) {}", "!Runtime"},
        ScriptCase{"range_at_the_integer_limit",
                   "let n = 0; for x in 9223372036854775806..=9223372036854775807 { n += 1 } n", "2"},
        ScriptCase{"loop_variable_scope", "for x in 0..3 {} x", "!VariableNotFound"},
        ScriptCase{"not_iterable", "for x in 42 {}", "!TypeMismatch"},
        ScriptCase{"range_values",
                   "let r = 2..7; [r.start, r.end, r.is_inclusive, r.is_exclusive, type_of(r), type_of(0..=15), "
                   "r.contains(6)]",
                   R"([2, 7, false, true, "range", "range=", true])"},
        ScriptCase{"range_is_empty", "[(1..1).is_empty, (1..=1).is_empty, (3..1).is_empty(), (0..1).is_empty]",
                   "[true, false, true, false]"},
        ScriptCase{"open_ranges", "[..5, ..=5, 2.., (..5).to_string(), type_of(..=5)]",
                   R"([..5, ..=5, 2.., "..5", "range="])"},
        ScriptCase{"open_range_contains", "[3 in ..5, 5 in ..5, 5 in ..=5, 9 in 2.., 1 in 2.., -100 in ..0]",
                   "[true, false, true, true, false, true]"},
        ScriptCase{"for_over_an_open_range", "let s = []; for i in 7.. { if i > 9 { break; } s.push(i); } s",
                   "[7, 8, 9]"},
        ScriptCase{
            "open_range_cases",
            R"(let r = []; for x in [-5, 3, 50] { r.push(switch x { ..0 => "neg", 0..10 => "small", 10.. => "big" }); } r)",
            R"(["neg", "small", "big"])"},
        ScriptCase{"range_bounds_must_be_integers", "..1.5", "!FunctionNotFound"},
        // `..=` without an end reaches the end, as `..` does.
        ScriptCase{"inclusive_range_open_at_the_end",
                   "let n = 0; for i in 2..= { n += i; if i == 4 { break; } } [n, 2..=, ..=, 5 in 2..=]",
                   "[9, 2..=, ..=, true]"},
        ScriptCase{"range_text", "[(2..7).to_string(), (0..=15).to_string()]", R"(["2..7", "0..=15"])"}),
    rhai_test::case_name);

// The book's loops print; the output must come out in this order.
TEST(ControlOutput, PrintGoesToTheHostSinkInOrder) {
    rhai_test::CapturingEngine e;
    const auto r = e.engine.eval(R"(let x = 10;
while x > 0 { x -= 1; if x < 6 { continue; } print(x); if x == 5 { break; } }
debug("world!");
print(1 + 2 + 3);
print(`hello${x}`);)");
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(e.out, "9\n8\n7\n6\n\"world!\"\n6\nhello0\n");
}

}  // namespace
