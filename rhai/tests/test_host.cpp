// The host interface: native functions matched by name, count and kinds (no
// conversion), shadowed by script functions; the persistent scope; and call_fn,
// which runs the top level again, rewinds it, and calls a function that sees the
// scope.
#include <string>
#include <vector>

#include "script_case.hpp"

namespace {

using rhai::Kind;
using rhai::Value;
using rhai_test::ScriptCase;

// Gives a native that ignores its arguments and returns fixed text, so the result of a call tells
// which overload was picked. The lambda keeps its own copy of the text because the registered
// function outlives this call.
rhai::NativeFunction constant(std::string text) {
    return [text](std::span<const Value>) -> rhai::NativeResult { return Value(text); };
}

// An engine with a few natives of fixed kinds, as a host registers them.
void install(rhai::Engine& e) {
    // The body reads a[0] as a string without a check: the kinds list lets through only calls with
    // exactly one string argument.
    e.register_fn("greet", {Kind::String}, [](std::span<const Value> a) -> rhai::NativeResult {
        return Value("hi " + std::string(a[0].as_string()));
    });
    // Three overloads with the same name and count, told apart by kind alone. pick(1) gives "int"
    // and pick(1.0) gives "float", while pick(true) matches none of them.
    e.register_fn("pick", {Kind::Int}, constant("int"));
    e.register_fn("pick", {Kind::Float}, constant("float"));
    e.register_fn("pick", {Kind::String}, constant("string"));
    // Any accepts every kind, unit included, so pick((), 1) lands here. The count must still be
    // two, which is why this entry does not rescue pick(true).
    e.register_fn("pick", {Kind::Any, Kind::Any}, constant("two"));
    e.register_fn("remove", {Kind::String}, constant("one"));
    e.register_fn("remove", {Kind::String, Kind::Bool}, constant("two"));
    e.register_fn("stream_url", {Kind::String, Kind::Int}, constant("url"));
    // Reports the type names of the two Any arguments as the native receives them. For kinds("h",
    // (), 2.5) that is "(),f64", which shows that neither value was converted on the way in.
    e.register_fn("kinds", {Kind::String, Kind::Any, Kind::Any}, [](std::span<const Value> a) -> rhai::NativeResult {
        return Value(std::string(a[1].type_name()) + "," + std::string(a[2].type_name()));
    });
    // An unexpected string becomes a Runtime error with that text as its message, and a script can
    // catch it and read it as e.message.
    e.register_fn("fails", {}, [](std::span<const Value>) -> rhai::NativeResult { return std::unexpected("boom"); });
    e.register_fn("big", {},
                  [](std::span<const Value>) -> rhai::NativeResult { return Value(rhai::Array(100, Value(1))); });
    e.register_fn("sum", {Kind::Array}, [](std::span<const Value> a) -> rhai::NativeResult {
        std::int64_t total = 0;
        // The kind check covers the array but not its elements, so each one is tested before
        // as_int. Elements that are not integers add zero.
        for (const Value& v : a[0].as_array()) {
            total += v.is_int() ? v.as_int() : 0;
        }
        return Value(total);
    });
}

// The instantiation prefix makes these cases run as Host/Natives, apart from the plain
// TEST(Natives, ...) tests, which do not use this fixture.
class Natives : public testing::TestWithParam<ScriptCase> {};

TEST_P(Natives, MatchByNameCountAndKinds) {
    // Each case gets a new engine, so a script function that shadows greet in one case cannot
    // affect the next.
    rhai::Engine engine;
    install(engine);
    rhai_test::expect_case(engine, GetParam());
}

// Each case is a test name, a script and the expected outcome. A string result is written with its
// quotes. A leading "!" expects an error of the named kind, and the text after the colon is either
// the whole message or just a part of it, such as "pick (bool)". The two shadowing cases differ
// only in parameter count: a script greet(s) hides the native, while greet(a, b) leaves greet("x")
// to it.
INSTANTIATE_TEST_SUITE_P(
    Host, Natives,
    testing::Values(
        ScriptCase{"string_parameter", R"(greet("x"))", R"("hi x")"},
        ScriptCase{"no_conversion_to_string", "greet(1)", "!FunctionNotFound:Function not found: greet (i64)"},
        ScriptCase{"overload_int", "pick(1)", R"("int")"}, ScriptCase{"overload_float", "pick(1.0)", R"("float")"},
        ScriptCase{"overload_string", R"(pick("a"))", R"("string")"},
        ScriptCase{"no_overload_for_bool", "pick(true)", "!FunctionNotFound:pick (bool)"},
        ScriptCase{"any_takes_unit", "pick((), 1)", R"("two")"},
        ScriptCase{"one_argument_form", R"(remove("h"))", R"("one")"},
        ScriptCase{"two_argument_form", R"(remove("h", true))", R"("two")"},
        ScriptCase{"int_is_not_a_bool", R"(remove("h", 1))", "!FunctionNotFound:remove (string, i64)"},
        ScriptCase{"float_is_not_an_int", R"(stream_url("h", 1.0))", "!FunctionNotFound:stream_url (string, f64)"},
        ScriptCase{"any_kinds_pass_unconverted", R"(kinds("h", (), 2.5))", R"("(),f64")"},
        ScriptCase{"captured_variable_reads_through", R"(let x = "a"; let f = || x; greet(x))", R"("hi a")"},
        ScriptCase{"method_style", R"("x".greet())", R"("hi x")"}, ScriptCase{"array_parameter", "sum([1, 2, 3])", "6"},
        ScriptCase{"script_function_shadows_native", R"(fn greet(s) { "script " + s } greet("x"))", R"("script x")"},
        ScriptCase{"other_arity_does_not_shadow", R"(fn greet(a, b) { "script" } greet("x"))", R"("hi x")"},
        ScriptCase{"unknown_function", "nothing_here(1, \"a\")", "!FunctionNotFound:nothing_here (i64, string)"},
        ScriptCase{"native_error", "fails()", "!Runtime:boom"},
        ScriptCase{"native_error_is_catchable", "try { fails() } catch (e) { e.message }", R"("boom")"},
        ScriptCase{"pointer_to_native", R"(Fn("greet").call("p"))", R"("hi p")"}),
    rhai_test::case_name);

TEST(Natives, ResultsAreCheckedAgainstTheLimits) {
    rhai::Engine engine;
    install(engine);
    rhai::Limits limits;
    // big() returns 100 elements, twice this limit, and checks nothing itself, so the refusal has
    // to come from the engine when it takes the result.
    limits.max_array_size = 50;
    engine.set_limits(limits);
    const auto r = engine.eval("big()");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, rhai::ErrorKind::DataTooLarge);
}

// A host's native counts its work and refuses a result too large before it
// builds one, with the limit's errors, which the script cannot catch.
TEST(Natives, CountTheirWorkAndRefuseResultsBeforeBuildingThem) {
    rhai::Engine engine;
    rhai::Limits limits;
    limits.max_operations = 1000;
    limits.max_string_size = 100;
    engine.set_limits(limits);
    engine.register_fn("work", {rhai::Kind::Int}, [](std::span<const Value> a) -> rhai::NativeResult {
        // Work is counted against max_operations at less than one operation per unit: 6400 units
        // fit under the limit of 1000, and 64000 do not.
        rhai::native::charge_work(static_cast<std::size_t>(a[0].as_int()));
        return Value();
    });
    engine.register_fn("text", {rhai::Kind::Int}, [](std::span<const Value> a) -> rhai::NativeResult {
        rhai::native::reserve_string(static_cast<std::size_t>(a[0].as_int()));
        return Value(std::string(static_cast<std::size_t>(a[0].as_int()), 'x'));
    });
    // The string limit is inclusive: 100 passes and 101 fails. In the two failing cases the catch
    // block would yield 0 if the error could be caught, so expecting the error itself shows that
    // it passes straight through.
    for (const auto& c : {rhai_test::ScriptCase{"work_within", "work(6400); 1", "1"},
                          rhai_test::ScriptCase{"work_past", "try { work(64000) } catch { 0 }", "!TooManyOperations"},
                          rhai_test::ScriptCase{"text_within", "text(100).len()", "100"},
                          rhai_test::ScriptCase{"text_past", "try { text(101) } catch { 0 }",
                                                "!DataTooLarge:Length of string too large"}}) {
        rhai_test::expect_case(engine, c);
    }
    // Outside a run they count nothing.
    rhai::native::charge_work(std::size_t{1} << 40);
    // Both amounts are far above the limits set on the engine, which still exists here but is not
    // running a script.
    rhai::native::reserve_string(std::size_t{1} << 40);
}

TEST(Natives, KeepCapturedState) {
    rhai::Engine engine;
    // The counter is shared between the test and the stored function, so both see the same number.
    // The lambda's captured pointer is const, but the int it points to may still change.
    auto calls = std::make_shared<int>(0);
    engine.register_fn("tick", {}, [calls](std::span<const Value>) -> rhai::NativeResult { return Value(++*calls); });
    const auto r = engine.eval("tick(); tick(); tick()");
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->as_int(), 3);
    EXPECT_EQ(*calls, 3);
}

// --- scope --------------------------------------------------------------------------

TEST(Scope, HostVariablesAreVisibleToTheTopLevel) {
    rhai::Engine engine;
    rhai::Scope scope;
    scope.push("name", Value("plug"));
    // compile is given no scope, so a name the script does not declare passes here and is looked
    // up when the script runs.
    const auto script = engine.compile(R"(name + "!")");
    ASSERT_TRUE(script.has_value());
    const auto r = engine.run(*script, scope);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->as_string(), "plug!");
}

TEST(Scope, RunKeepsTheOutermostDeclarations) {
    rhai::Engine engine;
    rhai::Scope scope;
    // Four variables are declared, but inner and c end with their blocks, which leaves a and B for
    // the scope.
    const auto script = engine.compile("let a = 1; const B = 2; { let inner = 3; } if true { let c = 4; }");
    ASSERT_TRUE(script.has_value());
    ASSERT_TRUE(engine.run(*script, scope).has_value());
    EXPECT_EQ(scope.size(), 2u);
    EXPECT_EQ(scope.get("a"), Value(1));
    EXPECT_EQ(scope.get("B"), Value(2));
    EXPECT_TRUE(scope.find("B")->constant);
    EXPECT_FALSE(scope.contains("inner"));
    // Constness travels into the scope with the variable, so the host's own set is refused too, by
    // its return value.
    EXPECT_FALSE(scope.set("B", Value(3)));
}

TEST(Scope, DeclarationsAfterAnEarlyReturnAreNotKept) {
    rhai::Engine engine;
    rhai::Scope scope;
    // An early return is a successful run, so a is kept. The declaration of b was never reached.
    const auto script = engine.compile("let a = 1; return a; let b = 2;");
    ASSERT_TRUE(script.has_value());
    ASSERT_TRUE(engine.run(*script, scope).has_value());
    EXPECT_TRUE(scope.contains("a"));
    EXPECT_FALSE(scope.contains("b"));
}

TEST(Scope, HostConstantsCannotBeChanged) {
    rhai::Engine engine;
    rhai::Scope scope;
    scope.push_constant("LIMIT", Value(10));
    // This compiles because the compiler cannot know that LIMIT is a constant: that fact is only
    // in the scope. The assignment fails during the run.
    const auto script = engine.compile("LIMIT = 11;");
    ASSERT_TRUE(script.has_value());
    const auto r = engine.run(*script, scope);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, rhai::ErrorKind::Assignment);
    EXPECT_EQ(scope.get("LIMIT"), Value(10));
}

TEST(Scope, FailedRunAddsNothing) {
    rhai::Engine engine;
    rhai::Scope scope;
    // a is already declared when the throw happens, yet it does not reach the scope, because new
    // variables are handed over only when the run succeeds.
    const auto script = engine.compile("let a = 1; throw 2;");
    ASSERT_TRUE(script.has_value());
    ASSERT_FALSE(engine.run(*script, scope).has_value());
    EXPECT_EQ(scope.size(), 0u);
}

TEST(Scope, CapturedVariablesReadAsTheirValue) {
    rhai::Engine engine;
    rhai::Scope scope;
    // Capturing makes list shared between the closure and the top level, so the push through add
    // changes the variable the scope keeps. The host still gets a plain array from get, not a
    // wrapper.
    const auto script = engine.compile("let list = [1]; let add = |v| list.push(v); add.call(2);");
    ASSERT_TRUE(script.has_value());
    ASSERT_TRUE(engine.run(*script, scope).has_value());
    const auto list = scope.get("list");
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->to_debug(), "[1, 2]");
}

// --- call_fn ---------------------------------------------------------------------------

// A plugin-like script with a top-level counter and a logging native.
class CallFn : public testing::Test {
protected:
    // The native captures this, which is fine because the engine is a member of the same fixture.
    // gtest builds a new fixture for each test, so logged starts empty.
    void SetUp() override {
        engine.register_fn("log", {Kind::String}, [this](std::span<const Value> a) -> rhai::NativeResult {
            logged.emplace_back(a[0].as_string());
            return Value();
        });
    }
    // For scripts that are expected to compile. ASSERT_TRUE is not usable here because it needs a
    // function that returns void.
    rhai::Script compile(const char* text) {
        auto s = engine.compile(text);
        EXPECT_TRUE(s.has_value()) << s.error().to_string();
        return std::move(*s);
    }

    rhai::Engine engine;
    std::vector<std::string> logged;
};

TEST_F(CallFn, RerunsTheTopLevelAndKeepsChangedVariables) {
    const auto script = compile(R"(let counter = 0;
log("top");
fn on_event() { counter += 1; let scratch = counter * 2; counter })");
    rhai::Scope scope;
    ASSERT_TRUE(engine.run(script, scope).has_value());
    EXPECT_EQ(logged.size(), 1u);
    // Each call runs "let counter = 0" again, but that new variable is dropped before on_event
    // starts. The function therefore increments the scope's own counter, from 0 to 1, then 2, then
    // 3.
    for (int expected = 1; expected <= 3; ++expected) {
        const auto r = engine.call_fn(script, scope, "on_event", {});
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(r->as_int(), expected);
    }
    // The top level ran again before every call; what it declared again and what
    // the function declared are gone.
    EXPECT_EQ(logged.size(), 4u);
    // One log entry from run and one from each of the three calls make four. The single variable
    // left is the original counter; scratch went with the function.
    EXPECT_EQ(scope.size(), 1u);
    EXPECT_EQ(scope.get("counter"), Value(3));
    // A reload starts from nothing.
    rhai::Scope fresh;
    // The count lives in the scope, not in the script or the engine, so a new scope begins at 0
    // again.
    ASSERT_TRUE(engine.run(script, fresh).has_value());
    EXPECT_EQ(fresh.get("counter"), Value(0));
}

TEST_F(CallFn, PassesArguments) {
    const auto script = compile(R"(fn on_torrent_added(hash, name) { `${name} (${hash})` })");
    rhai::Scope scope;
    // No run is needed first: call_fn works with an empty scope. Arguments bind by position, so
    // "ab12" becomes hash and "Debian" becomes name.
    const auto r = engine.call_fn(script, scope, "on_torrent_added", {Value("ab12"), Value("Debian")});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->as_string(), "Debian (ab12)");
}

TEST_F(CallFn, WrongArityIsFunctionNotFound) {
    const auto script = compile("fn on_torrent_added(hash) { 1 }");
    rhai::Scope scope;
    // The parameter count is part of the lookup. The message lists the kinds of the arguments
    // passed, not the parameters the script declares.
    const auto r = engine.call_fn(script, scope, "on_torrent_added", {Value("a"), Value("b")});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, rhai::ErrorKind::FunctionNotFound);
    EXPECT_EQ(r.error().message, "Function not found: on_torrent_added (string, string)");
}

TEST_F(CallFn, PrivateAndMissingFunctionsAreNotFound) {
    const auto script = compile("private fn hidden() { 1 }");
    rhai::Scope scope;
    // A private function gives the host the same error kind as one that does not exist.
    EXPECT_EQ(engine.call_fn(script, scope, "hidden", {}).error().kind, rhai::ErrorKind::FunctionNotFound);
    EXPECT_EQ(engine.call_fn(script, scope, "absent", {}).error().kind, rhai::ErrorKind::FunctionNotFound);
}

TEST_F(CallFn, OnlyTheEntryFunctionSeesTheScope) {
    const auto script = compile(R"(let feeds = [1, 2];
const MAX = 5;
fn helper() { feeds.len() }
fn helper_with_global() { global::MAX }
fn on_count() { feeds.len() }
fn on_helper() { helper() }
fn on_global() { helper_with_global() })");
    rhai::Scope scope;
    ASSERT_TRUE(engine.run(script, scope).has_value());
    // on_count and helper hold the same expression, but it works only in the function the host
    // calls. Reached through on_helper, feeds is unknown. global::MAX still works one level down,
    // because it names the top-level constant instead of a scope variable.
    EXPECT_EQ(engine.call_fn(script, scope, "on_count", {})->as_int(), 2);
    EXPECT_EQ(engine.call_fn(script, scope, "on_helper", {}).error().kind, rhai::ErrorKind::VariableNotFound);
    EXPECT_EQ(engine.call_fn(script, scope, "on_global", {})->as_int(), 5);
}

TEST_F(CallFn, ClosuresInAHandlerCaptureScopeVariables) {
    const auto script = compile(R"(let items = [];
fn on_add(v) { let add = |x| items.push(x); add.call(v); items.len() })");
    rhai::Scope scope;
    ASSERT_TRUE(engine.run(script, scope).has_value());
    // The lengths 1 and then 2 show that the closure pushes into the scope's own array, not into a
    // copy, and that running "let items = []" again does not empty it.
    EXPECT_EQ(engine.call_fn(script, scope, "on_add", {Value(7)})->as_int(), 1);
    EXPECT_EQ(engine.call_fn(script, scope, "on_add", {Value(8)})->as_int(), 2);
    EXPECT_EQ(scope.get("items")->to_debug(), "[7, 8]");
}

TEST_F(CallFn, FailedCallKeepsWhatItChangedAndTheNextCallRuns) {
    rhai::Limits limits;
    // Enough for the top level and for on_read, while the endless loop in on_spin is sure to use
    // it up.
    limits.max_operations = 500;
    engine.set_limits(limits);
    const auto script = compile(R"(let n = 0;
fn on_spin() { n += 1; loop {} }
fn on_read() { n })");
    rhai::Scope scope;
    ASSERT_TRUE(engine.run(script, scope).has_value());
    const auto r = engine.call_fn(script, scope, "on_spin", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, rhai::ErrorKind::TooManyOperations);
    // Reads 1 because the increment made before the loop is not rolled back. That this call
    // succeeds also shows that operations are counted afresh for each call.
    EXPECT_EQ(engine.call_fn(script, scope, "on_read", {})->as_int(), 1);
}

// The smallest operation limit under which `function` of `text` can be called.
std::uint64_t smallest_budget(const char* text, const char* function) {
    // Binary search that keeps the answer between low and high. It relies on a larger limit never
    // turning success into failure, and on one million being enough. The first mid is 500000:
    // success makes it the new high, since it may itself be the answer, and failure moves low to
    // 500001.
    std::uint64_t low = 1;
    std::uint64_t high = 1'000'000;
    while (low < high) {
        const std::uint64_t mid = (low + high) / 2;
        // Every try uses a new engine and a new scope, so nothing left from an earlier try changes
        // the cost.
        rhai::Engine engine;
        rhai::Limits limits;
        limits.max_operations = mid;
        engine.set_limits(limits);
        auto script = engine.compile(text);
        rhai::Scope scope;
        if (engine.call_fn(*script, scope, function, {}).has_value()) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    return low;
}

TEST(CallFnBudget, OneOperationLimitCoversTopLevelAndCall) {
    // Both scripts have the same on_work; heavy adds a loop of the same size at the top level. The
    // budget that is just enough for light therefore covers either loop of heavy alone, but not
    // both.
    const char* light = "fn on_work() { let t = 0; for i in 0..300 { t += i } t }";
    const char* heavy =
        "let s = 0; for i in 0..300 { s += i } fn on_work() { let t = 0; for i in 0..300 { t += i } t }";
    const std::uint64_t budget = smallest_budget(light, "on_work");
    rhai::Engine engine;
    rhai::Limits limits;
    limits.max_operations = budget;
    engine.set_limits(limits);
    auto script = engine.compile(heavy);
    ASSERT_TRUE(script.has_value());
    rhai::Scope scope;
    // The top level alone fits; with the call after it, it does not.
    ASSERT_TRUE(engine.run(*script, scope).has_value());
    // call_fn runs the top level again first, and its loop draws on the same limit as the
    // function, so the call runs out.
    const auto r = engine.call_fn(*script, scope, "on_work", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, rhai::ErrorKind::TooManyOperations);
}

// A closure kept in the variable it captures is a reference cycle; the run frees
// it when nothing else holds it (the leak checker of the sanitized build would
// report it otherwise), and keeps it while the scope does.
TEST(Cycles, UnreachableClosureCyclesAreFreed) {
    rhai::Engine engine;
    // Each round makes two cycles: x holds a closure that captures x, and l holds a closure that
    // captures l.
    const auto r = engine.eval("for i in 0..100 { let x = 1; x = |y| x; let l = [1]; let g = || l; l.push(g); } 1");
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
}

TEST(Cycles, CyclesHeldByTheScopeStay) {
    rhai::Engine engine;
    // f is declared before the closure is assigned so that there is a variable to capture, and
    // through it the closure can call itself. f.call(3) goes down through 2 and 1 to 0, which
    // yields 42.
    auto script =
        engine.compile("let f = 0; f = |n| if n == 0 { 42 } else { f.call(n - 1) }; fn on_call() { f.call(3) }");
    ASSERT_TRUE(script.has_value()) << script.error().to_string();
    rhai::Scope scope;
    ASSERT_TRUE(engine.run(*script, scope).has_value());
    // Called twice because each call runs the top level again and builds another such cycle.
    // Dropping that one must leave the closure held by the scope working.
    for (int i = 0; i < 2; ++i) {
        const auto r = engine.call_fn(*script, scope, "on_call", {});
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(r->as_int(), 42);
    }
}

TEST(Sinks, PrintAndDebugGoToTheHost) {
    rhai_test::CapturingEngine e;
    // print writes a string bare, while debug adds quotes, single ones for a character. Strings
    // inside an array are quoted even by print, and each call ends its output with a newline.
    ASSERT_TRUE(e.engine.eval(R"(print("hello"); debug("world!"); print([1, "a"]); debug('c');)").has_value());
    EXPECT_EQ(e.out, "hello\n\"world!\"\n[1, \"a\"]\n'c'\n");
}

}  // namespace
