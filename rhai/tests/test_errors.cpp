// Exceptions (throw, try/catch, re-throw) and syntax errors with their line and
// position; constructs the engine refuses.
#include "script_case.hpp"

namespace {

using rhai_test::ScriptCase;

class Errors : public testing::TestWithParam<ScriptCase> {};

TEST_P(Errors, GiveTheBooksResult) {
    rhai::Engine engine;
    rhai_test::expect_case(engine, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    TryCatch, Errors,
    testing::Values(
        ScriptCase{"catch_the_thrown_value", "try { throw 42; } catch (err) { err }", "42"},
        ScriptCase{"catch_from_a_function",
                   "fn code_that_throws() { throw 42; } try { code_that_throws(); } catch (err) { err }", "42"},
        ScriptCase{"any_value_can_be_thrown", R"(try { throw #{code: 7}; } catch (e) { e.code })", "7"},
        ScriptCase{"throw_without_value_is_unit", "try { throw; } catch (e) { e }", "()"},
        ScriptCase{"catch_without_variable", R"(let r = ""; try { 42 / 0; } catch { r = "Ouch!"; } r)", R"("Ouch!")"},
        ScriptCase{"system_error_is_a_map", "try { 42 / 0 } catch (e) { [e.message, e.line, e.position] }",
                   R"(["Division by zero: 42 / 0", 1, 10])"},
        ScriptCase{"function_not_found_is_catchable", "try { nope(1) } catch (e) { e.message }",
                   R"~("Function not found: nope (i64)")~"},
        ScriptCase{"index_error_is_catchable", "try { [1][5] } catch (e) { type_of(e) }", R"("map")"},
        ScriptCase{"throw_in_catch_throws_anew", R"(try { 42 / 0; } catch { throw "die"; })",
                   "!Thrown:Runtime error: die"},
        ScriptCase{"rethrow_keeps_the_original", R"(try { 42 / 0; } catch { let x = 1; throw; })",
                   "!Arithmetic:Division by zero"},
        ScriptCase{"rethrow_of_thrown_value", R"(try { try { throw "inner"; } catch { throw; } } catch (e) { e })",
                   R"("inner")"},
        ScriptCase{"try_value", "let x = try { 1 } catch { 2 }; x", "!Syntax"},
        ScriptCase{"nested_try", R"(let log = [];
try { try { throw 1; } catch (a) { log.push(a); throw 2; } } catch (b) { log.push(b); }
log)",
                   "[1, 2]"},
        ScriptCase{"variables_survive_catch", "let n = 0; try { n = 5; throw 1; } catch {} n", "5"},
        ScriptCase{"uncaught_throw", "let x = 42; if x > 0 { throw x; }",
                   "!Thrown:Runtime error: 42 (line 1, position 24)"},
        ScriptCase{"uncaught_string_throw", R"(throw "bad feed";)", "!Thrown:Runtime error: bad feed"},
        ScriptCase{"break_passes_through_try", "let n = 0; loop { try { n += 1; if n == 3 { break; } } catch {} } n",
                   "3"},
        ScriptCase{"return_passes_through_try", "fn f() { try { return 1; } catch {} 2 } f()", "1"}),
    rhai_test::case_name);

// The error the host sees for an uncaught throw carries the thrown value.
TEST(ErrorValues, ThrownValueReachesTheHost) {
    rhai::Engine engine;
    const auto r = engine.eval(R"(throw #{reason: "x"};)");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, rhai::ErrorKind::Thrown);
    ASSERT_TRUE(r.error().thrown.is_map());
    EXPECT_EQ(r.error().thrown.as_map().at("reason").as_string(), "x");
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, Errors,
    testing::Values(
        ScriptCase{"position_of_unexpected_token", "let x = ;", "!Syntax:Unexpected ';' (line 1, position 9)"},
        ScriptCase{"position_on_a_later_line", "let a = 1;\nlet b = a +;", "!Syntax:(line 2, position 12)"},
        ScriptCase{"position_counts_characters", "let s = \"é\"; let t = ;", "!Syntax:(line 1, position 22)"},
        ScriptCase{"unexpected_end", "let a = (1 + 2", "!Syntax:Expecting ')'"},
        ScriptCase{"unclosed_block", "if true { 1", "!Syntax:Expecting '}'"},
        ScriptCase{"reserved_symbol", "let a = 1; a++;", "!Syntax:reserved symbol"},
        ScriptCase{"functions_only_at_top_level", "fn do_addition(x) { fn add_y(n) { n } add_y(x) }",
                   "!Syntax:top level"},
        ScriptCase{"function_in_block", "{ fn f() {} }", "!Syntax"},
        ScriptCase{"duplicated_function", "fn f(x) { 1 } fn f(y) { 2 }", "!Syntax:defined more than once"},
        ScriptCase{"same_name_other_arity_is_fine", "fn f(x) { 1 } fn f(x, y) { 2 } f(0) + f(0, 0)", "3"},
        ScriptCase{"duplicated_parameter", "fn f(x, x) { x }", "!Syntax"},
        ScriptCase{"keyword_as_function_name", "fn print(x) { x }", "!Syntax"},

        ScriptCase{"export_in_a_block", "{ let inner = 0; export inner; }", "!Syntax:exported"},
        ScriptCase{"module_call_cannot_take_a_bang", "m::f!()", "!Syntax"},
        ScriptCase{"not_utf8", "let s = \"\xff\";", "!Syntax"}),
    rhai_test::case_name);

TEST(ScriptFunctions, DefinesFunctionWithAnyArity) {
    rhai::Engine engine;
    const auto script = engine.compile("fn on_tick() {} private fn helper(a, b) {} fn on_row(id) {} let x = 1;");
    ASSERT_TRUE(script.has_value()) << script.error().to_string();
    EXPECT_TRUE(script->defines_function("on_tick"));
    EXPECT_TRUE(script->defines_function("on_row"));
    EXPECT_TRUE(script->defines_function("helper"));
    EXPECT_FALSE(script->defines_function("x"));
    EXPECT_FALSE(script->defines_function("on_tock"));
}

}  // namespace
