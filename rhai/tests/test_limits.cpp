// Engine limits with their error kinds: operations per run, call depth,
// expression depth (a syntax error, separately for functions), string, array and
// map sizes counted over nested values; none of them can be caught by try.
#include <pthread.h>

#include <functional>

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
// The plugin host's way: each container on its own, and all entries together.
const rhai::Limits k_entries = with([](rhai::Limits& l) {
    l.max_array_size = 8;
    l.sizes_per_container = true;
    l.max_total_entries = 12;
});
const rhai::Limits k_variables = with([](rhai::Limits& l) { l.max_variables = 3; });
const rhai::Limits k_no_variables = with([](rhai::Limits& l) { l.max_variables = 0; });
const rhai::Limits k_functions = with([](rhai::Limits& l) { l.max_functions = 2; });
const rhai::Limits k_sleep = with([](rhai::Limits& l) { l.max_sleep_seconds = 0.05; });
const rhai::Limits k_tokens = with([](rhai::Limits& l) { l.max_tokens = 12; });
// JSON texts of many copies of one string: the text may not pass the string limit.
const rhai::Limits k_json = with([](rhai::Limits& l) {
    l.max_string_size = 4096;
    l.max_memory = 1 << 20;
});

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
        LimitCase{"string_joined_where_it_was_built", k_strings, "let a = \"1234\"; (a + \"56\") + \"7890x\"",
                  "!DataTooLarge"},
        LimitCase{"string_joined_where_it_was_built_fits", k_strings, "let a = \"1234\"; (a + \"56\") + \"7890\"",
                  "\"1234567890\""},
        LimitCase{"string_pad_checks_before_growing", k_strings, "let s = \"a\"; s.pad(1000000000, 'x');",
                  "!DataTooLarge"},
        LimitCase{"string_literal", k_strings, "\"this is far too long\"", "!Syntax"},
        LimitCase{"string_interpolation", k_strings, "let a = \"123456\"; `${a}${a}`", "!DataTooLarge"},
        LimitCase{"literal_in_an_interpolation", k_strings, "let a = 1; `${a} and this is far too long`", "!Syntax"},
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
        // Sizes are remembered between checks: changes deep inside still count.
        LimitCase{"nested_pushes_at_the_limit", k_arrays, "let a = [[1, 2], [3]]; for i in 0..3 { a[0].push(i); } a",
                  "[[1, 2, 0, 1, 2], [3]]"},
        LimitCase{"nested_pushes_past_the_limit", k_arrays, "let a = [[1, 2], [3]]; for i in 0..4 { a[0].push(i); }",
                  "!DataTooLarge"},
        LimitCase{"pushes_through_a_map_property", k_arrays, "let m = #{a: [1]}; for i in 0..8 { m.a.push(i); }",
                  "!DataTooLarge"},
        LimitCase{"pushes_of_arrays_count_what_they_hold", k_arrays,
                  "let a = []; let b = [1, 2, 3, 4]; a.push(b); a.push(b);", "!DataTooLarge"},
        // Appended arrays add what they hold, nested arrays included.
        LimitCase{"appended_arrays_at_the_limit", k_arrays,
                  "let a = [1]; let b = [[1, 2], 3]; a += b; a.append([0, 0, 0]); a.len()", "6"},
        LimitCase{"appended_arrays_past_the_limit", k_arrays,
                  "let a = [1]; let b = [[1, 2], 3]; a += b; a.append([0, 0, 0]); a += [0];", "!DataTooLarge"},
        LimitCase{"array_appended_to_itself_at_the_limit", k_arrays, "let a = [1, 2]; a += a; a.append(a); a",
                  "[1, 2, 1, 2, 1, 2, 1, 2]"},
        LimitCase{"array_appended_to_itself_past_the_limit", k_arrays, "let a = [1, 2]; a += a; a.append(a); a += a;",
                  "!DataTooLarge"},
        LimitCase{"function_style_pushes_count_what_they_hold", k_arrays,
                  "let a = []; let b = [1, 2, 3, 4]; push(a, b); push(a, b); 5", "!DataTooLarge"},
        LimitCase{"copies_do_not_change_the_original", k_arrays,
                  "let a = [[1, 2, 3]]; let b = a; b[0].push(4); b[0].push(5); a.len() + a[0].len()", "4"},
        LimitCase{"plus_equals_pushes_count", k_arrays, "let a = [[1, 2, 3, 4]]; a += 1; a += 2; a += [3, 4];",
                  "!DataTooLarge"},
        LimitCase{"element_writes_count", k_strings, R"(let a = [1, 2, 3]; for i in 0..3 { a[i] = "xxxx"; })",
                  "!DataTooLarge"},
        LimitCase{"element_writes_at_the_limit", k_strings,
                  R"(let a = [1, 2, 3]; for i in 0..3 { a[i] = "xxx"; } a.len())", "3"},
        LimitCase{"replaced_text_frees_its_bytes", k_strings,
                  R"(let a = ["12345678"]; a[0] = "1"; a.push("123456789"); a.len())", "2"},
        LimitCase{"new_keys_deep_inside", k_maps,
                  R"(let a = [#{n: 0}, #{}]; a[0].n += 1; a[1].x = 1; a[1].y = 2; a[0].n)", "1"},
        LimitCase{"new_keys_deep_inside_past_the_limit", k_maps,
                  R"(let a = [#{n: 0}, #{}]; a[1].x = 1; a[1].y = 2; a[1].z = 3;)", "!DataTooLarge"},
        LimitCase{"pushes_into_a_shared_map", k_arrays,
                  "let m = #{items: [1]}; let n = m; for i in 0..6 { m.items.push(i); } n.items.pad(8, 0); "
                  "[n.items.len(), m.items.len()]",
                  "[8, 7]"},
        LimitCase{"pushes_into_a_shared_map_past_the_limit", k_arrays,
                  "let m = #{items: [1]}; let n = m; for i in 0..8 { m.items.push(i); }", "!DataTooLarge"},
        LimitCase{"pops_free_their_room", k_arrays,
                  "let m = #{a: [1, 2, 3, 4, 5, 6, 7, 8]}; m.a.pop(); m.a.pop(); m.a.push(0); m.a.len()", "7"},
        LimitCase{"strings_inside_arrays_count", k_strings, R"(let a = ["12345"]; a.push("67890"); a[0] += "x";)",
                  "!DataTooLarge"},
        // Pushes through properties: the maps on the way learn what was added.
        LimitCase{"arrays_pushed_through_a_property", k_arrays,
                  "let m = #{a: []}; let b = [1, 2, 3]; m.a.push(b); m.a.push(b); m.a.len()", "2"},
        LimitCase{"arrays_pushed_through_a_property_past_the_limit", k_arrays,
                  "let m = #{a: []}; let b = [1, 2, 3]; m.a.push(b); m.a.push(b); m.a.push(b);", "!DataTooLarge"},
        LimitCase{"strings_pushed_through_a_property", k_strings,
                  R"(let m = #{a: []}; m.a.push("12345"); m.a.push("1234"); m.a.len())", "2"},
        LimitCase{"strings_pushed_through_a_property_past_the_limit", k_strings,
                  R"(let m = #{a: []}; m.a.push("12345"); m.a.push("123456");)", "!DataTooLarge"},
        // As in Rhai, a map's keys are no strings of the limit.
        LimitCase{"map_keys_do_not_count_as_strings", k_strings,
                  R"(let m = #{abcdefghij: "0123456789"}; m["klmnopqrst"] = ""; m.len())", "2"},
        // 3 map entries and 9 array elements: 12 entries in all.
        LimitCase{"pushes_through_two_properties", k_entries,
                  "let m = #{s: #{a: [], b: []}}; for i in 0..4 { m.s.a.push(i); m.s.b.push(i); } m.s.b.push(0); "
                  "m.s.b.len()",
                  "5"},
        LimitCase{"pushes_through_two_properties_past_the_limit", k_entries,
                  "let m = #{s: #{a: [], b: []}}; for i in 0..4 { m.s.a.push(i); m.s.b.push(i); } m.s.b.push(0); "
                  "m.s.a.push(0);",
                  "!DataTooLarge:Size of data too large"},
        LimitCase{"map_limit", k_maps, "let m = #{}; for i in 0..5 { m[`k${i}`] = i }",
                  "!DataTooLarge:Size of object map too large"},
        LimitCase{"map_at_the_limit", k_maps, "let m = #{}; for i in 0..3 { m[`k${i}`] = i } m.len()", "3"},
        LimitCase{"map_sizes_add_up_over_nesting", k_maps, "let m = #{a: #{x: 1}, b: #{y: 1}};", "!DataTooLarge"},
        LimitCase{"map_literal", k_maps, "#{a: 1, b: 2, c: 3, d: 4}", "!Syntax"},
        // Variables of one scope, functions of a script (the book's safety chapters).
        LimitCase{"variables_at_the_limit", k_variables, "let a = 1; let b = 2; let c = 3; a + b + c", "6"},
        LimitCase{"too_many_variables", k_variables, "let a = 1; let b = 2; let c = 3; let d = 4;",
                  "!TooManyVariables"},
        LimitCase{"reusing_a_variable_does_not_count", k_variables, "let x = 42; let y = 123; let z = 1; let x = 0; x",
                  "0"},
        LimitCase{"block_variables_go_away", k_variables,
                  "let a = 1; { let b = 2; let c = 3; } let d = 4; let e = 5; d", "4"},
        LimitCase{"parameters_count", k_variables, "fn f(a, b, c) { let d = 4; d } f(1, 2, 3)", "!TooManyVariables"},
        LimitCase{"parameters_alone_count", k_variables, "fn f(a, b, c, d) { 42 } f(1, 2, 3, 4)", "!TooManyVariables"},
        LimitCase{"parameters_of_a_pointer_call_count", k_variables,
                  "fn f(a, b, c, d) { 42 } let p = Fn(\"f\"); p.call(1, 2, 3, 4)", "!TooManyVariables"},
        LimitCase{"parameters_at_the_limit", k_variables, "fn f(a, b, c) { a + b + c } f(1, 2, 3)", "6"},
        LimitCase{"each_call_counts_afresh", k_variables,
                  "fn f(a) { let b = a; let c = b; c } let x = 1; let y = f(x); let z = f(y); z", "1"},
        LimitCase{"zero_allows_no_variable", k_no_variables, "let a = 1;", "!TooManyVariables"},
        LimitCase{"zero_allows_expressions", k_no_variables, "40 + 2", "42"},
        LimitCase{"variables_limit_cannot_be_caught", k_variables,
                  "try { let a = 1; let b = 2; let c = 3; let d = 4; } catch { 0 }", "!TooManyVariables"},
        LimitCase{"functions_at_the_limit", k_functions, "fn a() { 1 } fn b() { 2 } a() + b()", "3"},
        LimitCase{"too_many_functions", k_functions, "fn a() {} fn b() {} fn c() {}", "!Syntax:Too many functions"},
        LimitCase{"short_sleep", k_sleep, "sleep(0.001); sleep(0); sleep(-5); 1", "1"},
        LimitCase{"sleep_past_the_limit", k_sleep, "sleep(10);", "!TooManyOperations:asleep"},
        LimitCase{"sleeps_add_up", k_sleep, "for i in 0..10 { sleep(0.01); }", "!TooManyOperations"},
        // Twelve tokens compile; thirteen do not, nor an eval text of as many,
        // which the run cannot catch.
        LimitCase{"tokens_at_the_limit", k_tokens, "1 + 2 + 3 + 4 + 5 + 6;", "21"},
        LimitCase{"tokens_past_the_limit", k_tokens, "1 + 2 + 3 + 4 + 5 + 6 + 7", "!DataTooLarge:more than 12 tokens"},
        LimitCase{"tokens_of_an_eval_text", k_tokens, R"(try { eval("1+1+1+1+1+1+1") } catch { 0 })",
                  "!DataTooLarge:more than 12 tokens"},
        LimitCase{"json_within_the_limit", k_json, R"(let s = "ab"; #{a: [s, s]}.to_json())",
                  R"("{\"a\":[\"ab\",\"ab\"]}")"},
        LimitCase{"json_of_many_copies", k_json,
                  "let s = \"\"; s.pad(1000, 'a'); let a = []; for i in 0..5 { a.push(s); } #{a: a}.to_json()",
                  "!DataTooLarge:Length of string too large"},
        LimitCase{"json_of_copies_nested_in_copies", k_json,
                  "let a = [1, 2, 3, 4, 5, 6, 7, 8]; for i in 0..40 { a = [a, a]; } #{a: a}.to_json()",
                  "!DataTooLarge:Length of string too large"}),
    [](const testing::TestParamInfo<LimitCase>& p) { return std::string(p.param.name); });

// Operations are counted as the book describes them: one for every statement,
// every expression node (each constant, variable, operator, call, index and
// property), every iteration of a loop and every call a native function makes
// back into the script. The block of a function, branch, loop or case is no
// statement of its own, and a switch case's expression counts as an expression.
struct CountCase {
    const char* name;
    const char* script;
    std::uint64_t operations;
};

std::ostream& operator<<(std::ostream& os, const CountCase& c) { return os << c.name; }

class OperationCount : public testing::TestWithParam<CountCase> {};

TEST_P(OperationCount, IsExactlyTheLimitItNeeds) {
    const CountCase& c = GetParam();
    for (const std::uint64_t limit : {c.operations, c.operations - 1}) {
        rhai::Engine engine;
        rhai::Limits limits;
        limits.max_operations = limit;
        engine.set_limits(limits);
        const auto r = engine.eval(c.script);
        if (limit == c.operations) {
            EXPECT_TRUE(r.has_value()) << c.script << " at " << limit << ": " << r.error().to_string();
        } else {
            ASSERT_FALSE(r.has_value()) << c.script << " at " << limit;
            EXPECT_EQ(r.error().kind, rhai::ErrorKind::TooManyOperations);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Book, OperationCount,
    testing::Values(
        // let, constant
        CountCase{"let_statement", "let x = 1;", 2},
        // + statement, operator, variable, constant
        CountCase{"expression_statement", "let x = 1; x + 2", 6},
        // statement, call, argument, and the body's statement with its operator,
        // variable and constant
        CountCase{"function_call", "fn f(x) { x + 1 } f(1)", 7},
        CountCase{"for_loop", "let n = 3; let s = 0; for i in 0..n { s += i; } s", 19},
        CountCase{"while_loop", "let i = 0; while i < 3 { i += 1; }", 24},
        CountCase{"if_branch", "let x = 1; if x > 0 { x = 2; } x", 10},
        CountCase{"callbacks_from_map", "let a = [1, 2]; a.map(|v| v * 2)", 18},
        CountCase{"callbacks_from_a_maps_filter", "let m = #{a: 1, b: 2}; m.filter(|k| this > 1)", 18},
        CountCase{"property", "let m = #{a: 1}; m.a", 6},
        // statement, call, receiver: a map's method as an array's
        CountCase{"method_of_a_map", "let m = #{a: 1}; m.len()", 6},
        CountCase{"method_of_an_array", "let a = [1]; a.len()", 6},
        CountCase{"switch_case", "let x = 2; switch x { 1 => 10, 2 => 20 }", 5},
        CountCase{"interpolation", "let x = 1; `a${x}b`", 7},
        // The optimizer's eager evaluation: constant operators are one constant.
        CountCase{"constants_fold", "let x = (1+2) * 3-4 / 5%6;", 2},
        // Constants propagate into the operators that use them, which fold.
        CountCase{"constant_propagates", "const x = 1; x + 2", 4},
        CountCase{"constant_decides_a_branch", "const DECISION = 1; if DECISION == 1 { 10 } else { 20 }", 6},
        CountCase{"constant_loop_bound", "const n = 3; let s = 0; for i in 0..n { s += i; } s", 17},
        // A variable is no constant, nor is a constant given by a call.
        CountCase{"variable_does_not_propagate", "let x = 1; let y = x + 2; y", 8},
        CountCase{"constant_of_a_call", "const x = abs(1); x + 2", 7},
        CountCase{"function_call_in_a_loop", "fn f(x) { x + 1 } let s = 0; let n = 2; for i in 0..n { s = f(s); } s",
                  26}),
    [](const testing::TestParamInfo<CountCase>& p) { return std::string(p.param.name); });

// The plugin host's limit: a loop calling a function each time runs out of
// operations once it needs more than 500,000 of them (10 per iteration).
TEST(OperationCount, PluginLimitStopsALoopOfCalls) {
    rhai::Engine engine;
    rhai::Limits limits;
    limits.max_operations = 500000;
    engine.set_limits(limits);
    // 2 + 2 + 4 for the set-up, 10 for each iteration, 2 for the result.
    const char* script = "fn f(x) { x + 1 } let s = 0; let n = N; for i in 0..n { s = f(s) + i; } s";
    auto run = [&](int n) {
        std::string text = script;
        text.replace(text.find('N'), 1, std::to_string(n));
        return engine.eval(text);
    };
    EXPECT_TRUE(run((500000 - 10) / 10).has_value());
    const auto over = run((500000 - 10) / 10 + 1);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind, rhai::ErrorKind::TooManyOperations);
}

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

// --- Trees nested deeper than the native stack holds ---------------------------------

// A group whose every link is the receiver of the next chain: `(((core)L..L)L..L)`,
// `groups` deep with `links` links each, so the tree is groups × links deep while
// the parser's depth counts groups + links.
std::string groups_of_chains(int groups, int links, std::string_view link, std::string_view core) {
    std::string open;
    std::string close;
    for (int i = 0; i < groups; ++i) {
        open += '(';
        close += ')';
        for (int j = 0; j < links; ++j) {
            close += link;
        }
    }
    return open + std::string(core) + close;
}

// Runs body on a thread of its own with that much stack, and waits for it.
void on_thread(std::size_t stack, const std::function<void()>& body) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack), 0);
    pthread_t thread;
    auto start = [](void* p) -> void* {
        (*static_cast<const std::function<void()>*>(p))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, start, const_cast<std::function<void()>*>(&body)), 0);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// The plugin host's nesting limits.
rhai::Limits plugin_nesting() {
    rhai::Limits l;
    l.max_call_levels = 64;
    l.max_expr_depth = 64;
    l.max_function_expr_depth = 32;
    return l;
}

struct DeepCase {
    const char* name;
    std::string script;
};

std::ostream& operator<<(std::ostream& os, const DeepCase& c) { return os << c.name; }

// The eval form: each text nests 30 groups of 30 links and runs the next.
const char* const k_eval_of_groups = R"~(let o = ""; let c = "";
for i in 0..30 { o += "("; c += ")"; for j in 0..30 { c += ".abs()"; } }
let s = o + "if d > 0 { d -= 1; eval(s) } else { 0 }" + c;
let d = 63;
eval(s))~";

std::string recursion_through(std::string_view body) {
    return "fn f(n) { if n > 0 { " + std::string(body) + " } else { 0 } } f(63)";
}

const DeepCase k_deep_cases[] = {
    {"eval_in_eval_of_method_chains", k_eval_of_groups},
    {"calls_of_method_chains", recursion_through(groups_of_chains(10, 10, ".abs()", "f(n - 1)"))},
    {"calls_of_operator_chains", recursion_through(groups_of_chains(10, 10, " + 0", "f(n - 1)"))},
    {"calls_of_index_chains", recursion_through(groups_of_chains(10, 10, "[0..1]", "f(n - 1).to_string()"))},
    {"calls_of_property_chains", recursion_through(groups_of_chains(10, 10, ".len", "f(n - 1).to_string()"))},
    {"eval_in_eval_of_operator_chains",
     R"~(let o = ""; let c = "";
for i in 0..30 { o += "("; c += ")"; for j in 0..30 { c += " + 0"; } }
let s = o + "if d > 0 { d -= 1; eval(s) } else { 0 }" + c;
let d = 63;
eval(s))~"},
    {"eval_in_calls", recursion_through("eval(\"" + groups_of_chains(10, 10, ".abs()", "f(n - 1)") + "\")")},
};

class DeepNesting : public testing::TestWithParam<DeepCase> {};

// On a thread of the size a script thread is given, the run ends with a stack
// overflow, the same in every build, and the engine runs the next script.
TEST_P(DeepNesting, EndsWithStackOverflow) {
    on_thread(rhai::script_thread_stack_size(), [] {
        rhai::Engine engine;
        engine.set_limits(plugin_nesting());
        rhai_test::expect_case(engine, {GetParam().name, GetParam().script.c_str(), "!StackOverflow:Stack overflow"});
        EXPECT_EQ(engine.eval("fn f(n) { if n > 0 { f(n - 1) + 1 } else { 0 } } f(60)")->to_debug(), "60");
    });
}

// On a thread with far less stack than that, the native stack check stops it.
TEST_P(DeepNesting, EndsWithStackOverflowOnASmallStack) {
    on_thread(512 * 1024, [] {
        rhai::Engine engine;
        engine.set_limits(plugin_nesting());
        rhai_test::expect_case(engine, {GetParam().name, GetParam().script.c_str(), "!StackOverflow:Stack overflow"});
    });
}

INSTANTIATE_TEST_SUITE_P(Engine, DeepNesting, testing::ValuesIn(k_deep_cases),
                         [](const testing::TestParamInfo<DeepCase>& p) { return std::string(p.param.name); });

// What the limits allow still runs in full on a script thread: 64 call levels
// of functions whose bodies nest, one group inside the next, as deep as a
// function's may.
TEST(DeepNesting, TheDeepestScriptTheLimitsAllowRuns) {
    on_thread(rhai::script_thread_stack_size(), [] {
        rhai::Engine engine;
        engine.set_limits(plugin_nesting());
        std::string body = "f(n - 1)";
        for (int i = 0; i < 12; ++i) {
            body = "(0 + " + body + ")";
        }
        const auto r = engine.eval("fn f(n) { if n > 0 { " + body + " } else { 7 } } f(63)");
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(r->to_debug(), "7");
    });
}

// Texts parsed and run by eval deep in a small stack: the evaluator or the
// parser, whichever meets the end first, stops with a stack overflow.
TEST(DeepNesting, EvalTextsOnASmallStack) {
    on_thread(512 * 1024, [] {
        rhai::Engine engine;
        engine.set_limits(plugin_nesting());
        const std::string text = "let s = \"" + groups_of_chains(20, 20, ".abs()", "eval(s)") + "\"; eval(s)";
        const auto r = engine.eval(text);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, rhai::ErrorKind::StackOverflow) << r.error().to_string();
    });
}

}  // namespace
