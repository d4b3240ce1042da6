// Engine limits with their error kinds: operations per run, call depth,
// expression depth (a syntax error, separately for functions), string, array and
// map sizes counted over nested values; none of them can be caught by try.
#include "script_case.hpp"

namespace {

using rhai_test::ScriptCase;

struct LimitCase {
    const char* name;
    rhai::Limits limits;
    const char* script;
    const char* expected;
};

std::ostream& operator<<(std::ostream& os, const LimitCase& c) { return os << c.name; }

rhai::Limits with(void (*set)(rhai::Limits&)) {
    rhai::Limits l;
    set(l);
    return l;
}

const rhai::Limits k_ops = with([](rhai::Limits& l) { l.max_operations = 1000; });
const rhai::Limits k_calls = with([](rhai::Limits& l) { l.max_call_levels = 8; });
const rhai::Limits k_depth = with([](rhai::Limits& l) {
    l.max_expr_depth = 12;
    l.max_function_expr_depth = 6;
});
const rhai::Limits k_strings = with([](rhai::Limits& l) { l.max_string_size = 10; });
const rhai::Limits k_arrays = with([](rhai::Limits& l) { l.max_array_size = 8; });
const rhai::Limits k_maps = with([](rhai::Limits& l) { l.max_map_size = 3; });

class Limits : public testing::TestWithParam<LimitCase> {};

TEST_P(Limits, StopTheRun) {
    rhai::Engine engine;
    engine.set_limits(GetParam().limits);
    rhai_test::expect_case(engine, {GetParam().name, GetParam().script, GetParam().expected});
}

INSTANTIATE_TEST_SUITE_P(
    Engine, Limits,
    testing::Values(
        LimitCase{"endless_loop", k_ops, "loop {}", "!TooManyOperations:Too many operations"},
        LimitCase{"endless_while", k_ops, "while 1 < 2 {}", "!TooManyOperations"},
        LimitCase{"endless_recursion_of_loops", k_ops, "fn f() { for i in 0..100 { } f() } f()", "!TooManyOperations"},
        LimitCase{"short_run_passes", k_ops, "let s = 0; for i in 0..50 { s += i } s", "1225"},
        LimitCase{"operations_cannot_be_caught", k_ops, "try { loop {} } catch { 1 }", "!TooManyOperations"},
        LimitCase{"call_depth", k_calls, "fn f(n) { f(n + 1) } f(0)", "!StackOverflow:Stack overflow"},
        LimitCase{"call_depth_at_the_limit", k_calls, "fn f(n) { if n == 8 { n } else { f(n + 1) } } f(1)", "8"},
        LimitCase{"call_depth_one_past", k_calls, "fn f(n) { if n == 9 { n } else { f(n + 1) } } f(1)",
                  "!StackOverflow"},
        LimitCase{"call_depth_through_pointers", k_calls, "fn f(g) { g.call(g) } f(Fn(\"f\"))", "!StackOverflow"},
        LimitCase{"stack_overflow_cannot_be_caught", k_calls, "fn f() { f() } try { f() } catch { 1 }",
                  "!StackOverflow"},
        LimitCase{"nesting_fits_at_top_level", k_depth, "let x = ((((1))));x", "1"},
        LimitCase{"nesting_too_deep_at_top_level", k_depth, "let x = ((((((((((((1))))))))))));",
                  "!Syntax:Expression exceeds maximum complexity"},
        LimitCase{"same_nesting_too_deep_in_a_function", k_depth, "fn f() { let x = ((((1)))); x }",
                  "!Syntax:Expression exceeds maximum complexity"},
        LimitCase{"long_chains_count_as_nesting", k_depth, "1+1+1+1+1+1+1+1+1+1+1+1+1+1", "!Syntax"},
        LimitCase{"comparing_deeply_nested_arrays",
                  {},
                  "let a = []; let b = []; for i in 0..2000 { a = [a]; b = [b]; } try { a == b } catch { 0 }",
                  "!StackOverflow"},
        LimitCase{"comparing_deeply_nested_maps",
                  {},
                  "let a = #{}; let b = #{}; for i in 0..2000 { a = #{x: a}; b = #{x: b}; } [a].contains(b)",
                  "!StackOverflow"},
        LimitCase{"comparing_nested_arrays",
                  {},
                  "let a = []; let b = []; for i in 0..100 { a = [a]; b = [b]; } a == b",
                  "true"},
        LimitCase{"closure_fits", k_depth, "let f = || (((1))); f.call()", "1"},
        LimitCase{"closures_in_closures_count_as_nesting", k_depth,
                  "let f = || || || || || || || || || || || || || || || || 1;", "!Syntax"},
        LimitCase{"string_limit", k_strings, "let s = \"\"; for i in 0..20 { s += \"x\" } s",
                  "!DataTooLarge:Length of string too large"},
        LimitCase{"string_at_the_limit", k_strings, "let s = \"\"; for i in 0..10 { s += \"x\" } s.len", "10"},
        LimitCase{"string_concatenation", k_strings, "let a = \"123456\"; a + a", "!DataTooLarge"},
        LimitCase{"string_pad_checks_before_growing", k_strings, "let s = \"a\"; s.pad(1000000000, 'x');",
                  "!DataTooLarge"},
        LimitCase{"string_literal", k_strings, "\"this is far too long\"", "!Syntax"},
        LimitCase{"string_interpolation", k_strings, "let a = \"123456\"; `${a}${a}`", "!DataTooLarge"},
        LimitCase{"data_limits_cannot_be_caught", k_strings, "try { let a = \"123456\"; a + a } catch { 1 }",
                  "!DataTooLarge"},
        LimitCase{"array_limit", k_arrays, "let a = []; for i in 0..9 { a.push(i) }",
                  "!DataTooLarge:Size of array too large"},
        LimitCase{"array_at_the_limit", k_arrays, "let a = []; for i in 0..8 { a.push(i) } a.len", "8"},
        LimitCase{"array_sizes_add_up_over_nesting", k_arrays, "let a = [1, 2, 3]; let b = [a, a, a];",
                  "!DataTooLarge"},
        LimitCase{"nested_arrays_at_the_limit", k_arrays, "let a = [1, 2, 3]; let b = [a, a.extract(1)]; b.len", "2"},
        LimitCase{"array_growth_through_an_element", k_arrays, "let a = [[1, 2, 3], [4]]; a[1].pad(6, 0);",
                  "!DataTooLarge"},
        LimitCase{"array_pad_checks_before_growing", k_arrays, "let a = []; a.pad(1000000000000, 0);", "!DataTooLarge"},
        LimitCase{"array_literal", k_arrays, "[1, 2, 3, 4, 5, 6, 7, 8, 9]", "!Syntax"},
        LimitCase{"array_concatenation", k_arrays, "let a = [1, 2, 3, 4, 5]; a + a", "!DataTooLarge"},
        LimitCase{"map_limit", k_maps, "let m = #{}; for i in 0..5 { m[`k${i}`] = i }",
                  "!DataTooLarge:Size of object map too large"},
        LimitCase{"map_at_the_limit", k_maps, "let m = #{}; for i in 0..3 { m[`k${i}`] = i } m.len()", "3"},
        LimitCase{"map_sizes_add_up_over_nesting", k_maps, "let m = #{a: #{x: 1}, b: #{y: 1}};", "!DataTooLarge"},
        LimitCase{"map_literal", k_maps, "#{a: 1, b: 2, c: 3, d: 4}", "!Syntax"}),
    [](const testing::TestParamInfo<LimitCase>& p) { return std::string(p.param.name); });

// The defaults are those of Rhai's standard engine.
TEST(LimitDefaults, AreRhaisStandardEngine) {
    const rhai::Limits l;
    EXPECT_EQ(l.max_call_levels, 64u);
    EXPECT_EQ(l.max_expr_depth, 64u);
    EXPECT_EQ(l.max_function_expr_depth, 32u);
    EXPECT_EQ(l.max_operations, 0u);
    EXPECT_EQ(l.max_string_size, 0u);
    EXPECT_EQ(l.max_array_size, 0u);
    EXPECT_EQ(l.max_map_size, 0u);
    rhai::Engine engine;
    // Recursion 60 deep is fine by default, 70 is not.
    EXPECT_TRUE(engine.eval("fn f(n) { if n == 0 { 0 } else { f(n - 1) } } f(60)").has_value());
    EXPECT_FALSE(engine.eval("fn f(n) { if n == 0 { 0 } else { f(n - 1) } } f(70)").has_value());
}

}  // namespace
