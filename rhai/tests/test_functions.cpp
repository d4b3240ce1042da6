// Functions, `this`, function pointers, currying, anonymous functions and
// closures with their shared captures, as the Rhai book describes them.
#include "script_case.hpp"

namespace {

using rhai_test::ScriptCase;

class Functions : public testing::TestWithParam<ScriptCase> {};

TEST_P(Functions, GiveTheBooksResult) {
    rhai::Engine engine;
    rhai_test::expect_case(engine, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Book, Functions,
    testing::Values(
        ScriptCase{"definition_and_call", "fn add(x, y) { x + y } add(2, 3)", "5"},
        ScriptCase{"trailing_commas", "fn sub(x, y,) { x - y } sub(2, 3,)", "-1"},
        ScriptCase{"is_def_fn", R"(fn foo(x) { x + 1 }
[is_def_fn("foo", 1), is_def_fn("foo", 0), is_def_fn("foo", 2), is_def_fn("bar", 1)])",
                   "[true, false, false, false]"},
        ScriptCase{"is_def_fn_of_a_type", R"(fn "point".len() { 2 } fn string.twice() { this + this }
[is_def_fn("point", "len", 0), is_def_fn("string", "twice", 0), is_def_fn("point", "len", 1),
 is_def_fn("len", 0), is_def_fn("other", "len", 0)])",
                   "[true, true, false, false, false]"},
        ScriptCase{"implicit_return_ignores_semicolon", "fn add(x, y) { x + y; } add(2, 3)", "5"},
        ScriptCase{"explicit_return", "fn add2(x) { return x + 2; } add2(42)", "44"},
        ScriptCase{"return_without_value", "fn f() { return; } f()", "()"},
        ScriptCase{"no_access_to_outer_variables", "let x = 42; fn foo() { x } foo()", "!VariableNotFound:x"},
        ScriptCase{"functions_call_each_other", "fn foo(x) { x + 1 } fn bar(x) { foo(x) } bar(1)", "2"},
        ScriptCase{"use_before_definition", "let x = foo(41); fn foo(x) { x + 1 } x", "42"},
        ScriptCase{"arguments_by_value", "fn change(s) { s = 42; } let x = 500; change(x); x", "500"},
        ScriptCase{"array_arguments_by_value", "fn change(a) { a.push(1); a } let x = []; [change(x), x]", "[[1], []]"},
        ScriptCase{"global_constant", "const CONSTANT = 42; fn foo(x) { x * global::CONSTANT } foo(2)", "84"},
        ScriptCase{"global_has_no_variables", "let hello = 1; fn foo(x) { x * global::hello } foo(1)",
                   "!VariableNotFound:global::hello"},
        ScriptCase{"global_has_no_inner_constants", "{ const INNER = 0; } fn foo(x) { x * global::INNER } foo(1)",
                   "!VariableNotFound"},
        // A constant that eval declares at the outermost block is a global too.
        ScriptCase{"global_constant_from_eval", R"(const X = 1; fn foo() { global::X } eval("const X = 42;"); foo())",
                   "42"},
        ScriptCase{"global_constant_only_from_an_outermost_eval",
                   R"(const X = 1; fn foo() { global::X } { eval("const X = 42;"); } [foo(), X])", "[1, 1]"},
        ScriptCase{"global_has_no_variables_from_eval", R"(fn foo() { global::Y } eval("let Y = 42;"); foo())",
                   "!VariableNotFound:global::Y"},
        ScriptCase{"overloading_by_arity", R"(fn foo(x, y, z) { `Three!!! ${x}, ${y}, ${z}` }
fn foo(x) { `One! ${x}` }
fn foo(x, y) { `Two! ${x}, ${y}` }
fn foo() { "None." }
[foo(1, 2, 3), foo(42), foo(1, 2), foo()])",
                   R"(["Three!!! 1, 2, 3", "One! 42", "Two! 1, 2", "None."])"},
        ScriptCase{"recursion", "fn fact(n) { if n <= 1 { 1 } else { n * fact(n - 1) } } fact(20)",
                   "2432902008176640000"},
        ScriptCase{"mutual_recursion",
                   "fn even(n) { if n == 0 { true } else { odd(n - 1) } } fn odd(n) { if n == 0 { false } else { "
                   "even(n - 1) } } [even(10), odd(7)]",
                   "[true, true]"},
        ScriptCase{"private_functions_are_callable_in_script", "private fn hidden() { 7 } hidden()", "7"},
        ScriptCase{"wrong_argument_count", "fn f(x) { x } f(1, 2)", "!FunctionNotFound:f (i64, i64)"},
        ScriptCase{"this_changes_the_receiver", "fn change() { this = 42; } let x = 500; x.change(); x", "42"},
        ScriptCase{"this_unbound_in_plain_call", "fn change() { this = 42; } change()", "!UnboundThis"},
        ScriptCase{"this_with_arguments", "fn add(n) { this += n; } let x = 40; x.add(2); x", "42"},
        ScriptCase{"this_in_array_element", "fn bump() { this += 1; } let a = [1, 2]; a[1].bump(); a", "[1, 3]"},
        ScriptCase{"this_in_map_property", "fn bump() { this.n += 1; } let m = #{n: 1}; m.bump(); m.n", "2"},
        ScriptCase{"constant_receiver_is_not_changed", "fn change() { this = 42; } const X = 1; X.change(); X", "1"},
        // Methods declared on a type are only for a `this` of that type.
        ScriptCase{"method_on_a_type", R"(fn string.calc(n) { this.len() * n } "abc".calc(2))", "6"},
        ScriptCase{"method_on_int_and_float",
                   "fn int.twice() { this * 2 } fn float.twice() { this * 3.0 } [4.twice(), 1.5.twice()]", "[8, 4.5]"},
        ScriptCase{"method_on_another_type_is_not_found", R"(fn string.calc(n) { n } 42.calc(2))",
                   "!FunctionNotFound:calc (i64, i64)"},
        ScriptCase{"typed_method_is_no_plain_function", R"(fn string.calc(n) { n } calc("x", 2))", "!FunctionNotFound"},
        ScriptCase{"typed_and_plain_side_by_side", R"(fn int.f() { "int" } fn f() { "any" } [1.f(), "x".f()])",
                   R"(["int", "any"])"},
        ScriptCase{"typed_method_changes_this", "fn array.add_one() { this.push(1); } let a = []; a.add_one(); a",
                   "[1]"},
        ScriptCase{"duplicated_typed_method", "fn int.f() { 1 } fn int.f() { 2 }", "!Syntax:more than once"},
        ScriptCase{"same_method_on_two_types", R"(fn int.f() { 1 } fn string.f() { 2 } [1.f(), "".f()])", "[1, 2]"}),
    rhai_test::case_name);

INSTANTIATE_TEST_SUITE_P(
    Pointers, Functions,
    testing::Values(
        ScriptCase{"call_method", R"(fn foo(x) { 41 + x } let func = Fn("foo"); func.call(1))", "42"},
        ScriptCase{"pointer_text_and_type",
                   R"(fn foo(x) { 41 + x } let func = Fn("foo"); [func.to_string(), func.type_of(), func.name])",
                   R"~(["Fn(foo)", "Fn", "foo"])~"},
        ScriptCase{"call_function_style", R"(fn foo(x) { 41 + x } let func = Fn("foo"); call(func, 1))", "42"},
        ScriptCase{"pointer_to_native", R"(let len = Fn("len"); len.call("hello"))", "5"},
        ScriptCase{"missing_target", R"(let fn_name = "hello"; let hello = Fn(fn_name + "_world"); hello.call(0))",
                   "!FunctionNotFound:hello_world (i64)"},
        ScriptCase{"module_path_is_invalid", R"(Fn("f::do_work"))", "!Runtime"},
        ScriptCase{"dynamic_dispatch", R"(fn method1(x) { x + 1 } fn method2(x) { x + 2 } fn method3(x) { x + 3 }
let map = [ Fn("method1"), Fn("method2"), Fn("method3") ];
let func = sign(0) + 1;
map[func].call(42))",
                   "44"},
        ScriptCase{"bind_this", R"(fn add(x) { this += x; } let func = Fn("add"); let x = 41; x.call(func, 1); x)",
                   "42"},
        ScriptCase{"unbound_this_through_pointer", R"(fn add(x) { this += x; } let func = Fn("add"); func.call(1))",
                   "!UnboundThis"},
        ScriptCase{"receiver_is_not_an_argument",
                   R"(fn add(x) { this += x; } let func = Fn("add"); let x = 41; func.call(x, 1))",
                   "!FunctionNotFound:add (i64, i64)"},
        ScriptCase{"call_cannot_bind_this",
                   R"(fn add(x) { this += x; } let func = Fn("add"); let x = 41; call(func, x, 1))",
                   "!FunctionNotFound:add (i64, i64)"},
        ScriptCase{"curry", R"(fn mul(x, y) { x * y }
let func = Fn("mul");
let curried = func.curry(21);
[func.call(21, 2), curried.call(2), curry(func, 21).call(2)])",
                   "[42, 42, 42]"},
        ScriptCase{"curry_leaves_original",
                   R"(fn mul(x, y) { x * y } let f = Fn("mul"); let g = f.curry(2); f.call(3, 4))", "12"},
        ScriptCase{"is_anonymous", R"(fn foo() {} [(|x| x).is_anonymous, Fn("foo").is_anonymous])", "[true, false]"},
        ScriptCase{"anonymous_map", "let x = [1, 2, 3, 4, 5]; let y = x.map(|x| 2 * x); y.map(|x| x * x)",
                   "[4, 16, 36, 64, 100]"},
        ScriptCase{"anonymous_without_parameters", "let f = || 42; f.call()", "42"},
        ScriptCase{"anonymous_block_body", "let f = |x| { let y = x * 2; y + 1 }; f.call(20)", "41"},
        ScriptCase{"type_of_closure", "type_of(|| 1)", R"("Fn")"},
        // A script function's name where no variable has it is a pointer to it.
        ScriptCase{"bare_name_is_a_pointer", "fn dbl(x) { 2 * x } let f = dbl; [f.call(21), f.name, type_of(f)]",
                   R"([42, "dbl", "Fn"])"},
        ScriptCase{"bare_names_in_map", R"(fn double(x) { 2 * x } fn square(x) { x * x }
let x = [1, 2, 3, 4, 5];
let y = x.map(double);
y.map(Fn("square")))",
                   "[4, 16, 36, 64, 100]"},
        ScriptCase{"bare_name_as_method_receiver", "fn dbl(x) { 2 * x } dbl.call(4)", "8"},
        ScriptCase{"variable_wins_over_a_function_name", "fn dbl(x) { 2 * x } let dbl = 5; dbl", "5"},
        ScriptCase{"bare_name_in_a_function", "fn dbl(x) { 2 * x } fn get() { dbl } get().call(1)", "2"},
        ScriptCase{"native_names_are_not_pointers", "let f = len;", "!VariableNotFound"},
        ScriptCase{"object_with_bare_pointers", R"(fn obj_inc(x, y) { this.data += x * y; }
fn obj_dec(x) { this.data -= x; }
let obj = #{ data: 42, increment: obj_inc, decrement: obj_dec };
obj.increment(2, 3);
obj.decrement(8);
obj.data)",
                   "40"}),
    rhai_test::case_name);

// eval runs a text as if written where it is called (the book's eval chapter).
INSTANTIATE_TEST_SUITE_P(
    Eval, Functions,
    testing::Values(
        ScriptCase{"book_example", R"(let x = 10;
fn foo(x) { x += 12; x }
let script = "let y = x;";
script += "y += foo(y);";
script += "x + y";
let result = eval(script);
[result, x, y])",
                   "[42, 10, 32]"},
        ScriptCase{"block_keeps_variables_local", R"(let y = 1; eval("{ let z = y }"); z)", "!VariableNotFound:z"},
        ScriptCase{"changes_visible_variables", R"(let script = "x += 32"; let x = 10; eval(script); x)", "42"},
        ScriptCase{"method_style_does_not_work", R"~("print(42)".eval())~", "!FunctionNotFound"},
        ScriptCase{"cannot_define_functions", R"(eval("fn f() { 1 }"))", "!Syntax"},
        ScriptCase{"syntax_errors_cannot_be_caught", R"(try { eval("let = ;") } catch { 0 })", "!Syntax"},
        ScriptCase{"runtime_errors_can_be_caught", R"(try { eval("1 / 0") } catch (e) { "caught" })", R"("caught")"},
        // An error of the text comes wrapped in the eval call, as Rhai's
        // ErrorInFunctionCall: where in the text, then the call it came through.
        ScriptCase{"error_is_wrapped_in_the_call", "let x = 1;\nlet y = eval(\"x +\\n nothing\");",
                   "!VariableNotFound:Variable not found: nothing (line 2, position 2)\nin call to function 'eval'"},
        ScriptCase{
            "caught_error_tells_the_chain",
            R"~(try { eval("let a = 1;\nundefined_fn(a)") } catch (e) { [e.message, e.line, e.position] })~",
            R"(["Function not found: undefined_fn (i64) (line 2, position 1)\nin call to function 'eval'", 1, 7])"},
        ScriptCase{
            "eval_in_eval_wraps_twice", R"~(eval("eval(`1 / 0`)"))~",
            "!Arithmetic:(line 1, position 3)\nin call to function 'eval' (line 1, position 1)\nin call to function "
            "'eval'"},
        ScriptCase{"thrown_value_stays_the_value", R"(try { eval("throw 42") } catch (e) { e })", "42"},
        ScriptCase{"syntax_error_is_wrapped", R"(eval("let = 1"))", "!Syntax:\nin call to function 'eval'"},
        ScriptCase{"inside_a_function", R"(fn f(n) { eval("let m = n * 2;"); m + 1 } f(20))", "41"},
        ScriptCase{"new_variable_hides_the_old", R"(let x = 1; eval("let x = 2;"); x)", "2"},
        ScriptCase{"eval_in_eval", R"~(eval("eval(`let deep = 7;`); deep + 1"))~", "8"},
        // The new variable shadows the caller's, which comes back when the block of
        // the eval ends; it shadows a constant too.
        ScriptCase{"shadowing_ends_with_the_block", R"(let foo = 42; { eval("let foo = 123"); } foo)", "42"},
        ScriptCase{"shadow_seen_inside_the_block", R"(let foo = 42; let r = []; { eval("let foo = 123"); r.push(foo); }
r.push(foo); r)",
                   "[123, 42]"},
        ScriptCase{"shadow_of_a_one_statement_block", R"(let foo = 42; if true { eval("let foo = 123") } foo)", "42"},
        ScriptCase{"shadow_is_what_assignments_change",
                   R"(let x = 1; let r = []; { eval("let x = 5"); x += 1; r.push(x); } r.push(x); r)", "[6, 1]"},
        ScriptCase{"shadows_a_constant", R"(const foo = 1; eval("let foo = 2"); foo)", "2"},
        ScriptCase{"declared_in_a_block_ends_with_it", R"({ eval("let w = 1"); } w)", "!VariableNotFound:w"},
        ScriptCase{"shadow_in_each_iteration", R"(let s = 0; for i in 0..3 { eval("let s = 10"); s += i; } s)", "0"},
        ScriptCase{"endless_eval_overflows", R"~(let s = "eval(s)"; eval(s))~", "!StackOverflow"},
        ScriptCase{"return_value", R"(eval("return 5; 6"))", "5"},
        ScriptCase{"needs_a_string", "eval(42)", "!FunctionNotFound:eval (i64)"},
        ScriptCase{"closures_from_eval", R"(let f = eval("let k = 3; |x| x * k"); f.call(5))", "15"}),
    rhai_test::case_name);

// Functions called with `!` run in the caller's scope (the book's chapter on
// calling a function within the caller's scope).
INSTANTIATE_TEST_SUITE_P(
    CallerScope, Functions,
    testing::Values(ScriptCase{"pure_call_cannot_see_the_caller", "fn foo(y) { x += y; x } let x = 1; foo(41)",
                               "!VariableNotFound:x"},
                    ScriptCase{"bang_call_changes_the_caller",
                               "fn foo(y) { x += y; let z = 0; x } let x = 1; [foo!(41), x]", "[42, 42]"},
                    ScriptCase{"new_variables_are_not_kept",
                               "fn foo(y) { x += y; let z = 0; x } let x = 1; foo!(41); z", "!VariableNotFound:z"},
                    ScriptCase{"call_bang_with_a_pointer", R"(fn foo(y) { x += y; x }
let x = 1;
foo!(41);
let f = Fn("foo");
[call!(f, 42), x])",
                               "[84, 84]"},
                    ScriptCase{"method_style_is_a_syntax_error", "fn foo() { 1 } let x = 1; x.method!();", "!Syntax"},
                    ScriptCase{"call_method_style_is_a_syntax_error",
                               "fn foo() { 1 } let f = Fn(\"foo\"); f.call!(41);", "!Syntax"},
                    ScriptCase{"inside_a_function_and_block", R"(fn add(n) { total += n; }
fn run() { let total = 10; { let k = 5; add!(k); } total }
run())",
                               "15"},
                    ScriptCase{"nested_bang_calls", R"(fn inner() { v *= 2; }
fn outer() { v += 1; inner!(); }
let v = 3;
outer!();
v)",
                               "8"},
                    ScriptCase{"constants_stay_constant", "fn foo() { X = 2; } const X = 1; foo!();", "!Assignment"},
                    ScriptCase{"bang_on_a_native_is_a_normal_call", "let s = \"abc\"; len!(s)", "3"},
                    ScriptCase{"keywords_cannot_take_a_bang", "type_of!(1)", "!Syntax"}),
    rhai_test::case_name);

INSTANTIATE_TEST_SUITE_P(
    Closures, Functions,
    testing::Values(
        ScriptCase{"capture_is_shared", R"(let x = 1;
let before = x.is_shared();
let f = |y| x + y;
let r = [before, x.is_shared(), f.call(2)];
x = 40;
r.push(f.call(2));
r)",
                   "[false, true, 3, 42]"},
        ScriptCase{"loop_variable_is_one_variable", R"(let list = [];
for i in 0..10 { list.push(|| i); }
let out = [];
for f in list { out.push(f.call()); }
out)",
                   "[9, 9, 9, 9, 9, 9, 9, 9, 9, 9]"},
        ScriptCase{"fresh_let_in_each_iteration", R"(let list = [];
for i in 0..3 { let j = i; list.push(|| j); }
list.map(|f| f.call()))",
                   "[0, 1, 2]"},
        ScriptCase{"closure_changes_captured", "let x = 1; let f = || x += 1; f.call(); f.call(); x", "3"},
        ScriptCase{"capture_outlives_its_scope", R"(fn make() { let n = 0; || { n += 1; n } }
let c = make();
c.call();
c.call())",
                   "2"},
        ScriptCase{"two_closures_share_one_variable", R"(let n = 0;
let inc = || n += 1;
let get = || n;
inc.call(); inc.call();
get.call())",
                   "2"},
        ScriptCase{"nested_closures",
                   "let a = 10; let outer = |x| { let inner = |y| a + x + y; inner.call(1) }; outer.call(5)", "16"},
        ScriptCase{"parameter_shadows_outer", "let x = 1; let f = |x| x * 2; [f.call(21), x.is_shared()]",
                   "[42, false]"},
        ScriptCase{"captured_value_is_copied_on_read", "let a = [1]; let f = || a; let b = f.call(); b.push(2); a",
                   "[1]"},
        ScriptCase{"method_on_captured_array", "let a = []; let add = |v| a.push(v); add.call(1); add.call(2); a",
                   "[1, 2]"},
        ScriptCase{"closure_in_function_uses_its_locals", "fn f() { let k = 3; [1, 2].map(|v| v * k) } f()", "[3, 6]"},
        // An ended loop's variable is gone: a later loop has a variable of its own,
        // and each run of a loop has a new one (scoping and closures chapters).
        ScriptCase{"later_loop_has_its_own_variable",
                   R"(let f = 0; for x in [7] { f = || x; } for q in ["zzz"] {} f.call())", "7"},
        ScriptCase{"later_loop_over_a_range", "let f = 0; for x in [7] { f = || x; } for q in 0..3 {} f.call()", "7"},
        ScriptCase{"each_run_of_a_loop_has_a_new_variable", R"(let fs = [];
for j in 0..2 { for i in [j * 10, j * 10 + 1] { fs.push(|| i); } }
fs.map(|f| f.call()))",
                   "[1, 1, 11, 11]"},
        ScriptCase{"loop_left_by_an_exception", R"(let fs = [];
for k in 0..2 { try { for i in [k] { fs.push(|| i); throw 1; } } catch {} }
fs.map(|f| f.call()))",
                   "[0, 1]"},
        ScriptCase{"loop_left_by_break", R"(let fs = [];
for k in 0..2 { for i in [k, 9] { fs.push(|| i); break; } }
fs.map(|f| f.call()))",
                   "[0, 1]"},
        ScriptCase{"loop_counter_is_one_variable_too", R"(let f = 0; let g = 0;
for (x, i) in ["a", "b"] { f = || i; }
for (y, j) in ["c"] { g = || j; }
[f.call(), g.call()])",
                   "[1, 0]"},
        ScriptCase{"catch_variable_then_a_loop",
                   "let f = 0; try { throw 5; } catch (e) { f = || e; } for q in [1] {} f.call()", "5"},
        ScriptCase{"block_variable_then_a_loop", "let f = 0; { let b = 8; f = || b; } for q in [1, 2] {} f.call()",
                   "8"},
        ScriptCase{
            "closures_in_a_function_loop",
            "fn make() { let fs = []; for i in 0..3 { let v = i * 2; fs.push(|| v); } fs } make().map(|f| f.call())",
            "[0, 2, 4]"},
        ScriptCase{"shadowed_variable_keeps_the_captured_one", "let x = 1; let f = || x; let x = 2; [f.call(), x]",
                   "[1, 2]"},
        ScriptCase{"change_after_capture_is_seen", "let x = 1; let f = |y| x + y; x = 40; f.call(2)", "42"},
        // A name that no variable had where the closure was made is no variable in
        // it, even when one of that name is declared afterwards.
        ScriptCase{"capture_of_a_later_variable", "let f = || later; let later = 5; f.call()",
                   "!VariableNotFound:later"},
        ScriptCase{"assignment_to_a_missing_capture", "let f = || { nothing = 1; }; f.call()", "!VariableNotFound"},
        ScriptCase{"missing_capture_unread_is_fine", "let f = |c| if c { missing } else { 1 }; f.call(false)", "1"},
        ScriptCase{"missing_capture_in_a_nested_closure", "let f = || || gone; f.call().call()", "!VariableNotFound"},
        ScriptCase{"data_race", "let x = 20; let f = |a| this += x + a; x.call(f, 2);",
                   "!Runtime:Data race detected on x"},
        ScriptCase{"no_race_without_sharing", "let x = 20; let y = 1; let f = |a| this += y + a; x.call(f, 2); x",
                   "23"},
        ScriptCase{"loop_variable_changed_through_a_closure",
                   "let out = []; for i in 0..3 { let bump = || i += 10; bump.call(); out.push(i); } out",
                   "[10, 11, 12]"}),
    rhai_test::case_name);

}  // namespace
