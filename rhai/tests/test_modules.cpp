// Modules: import (scoped, dynamic paths, evaluated once), export, sub-modules,
// the function namespaces of module functions, the limits, and the standard file
// resolver, from the book's chapters on modules and module resolvers.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "script_case.hpp"

namespace {

using rhai_test::ScriptCase;

// Module texts by name, as a host's resolver would find them.
const std::map<std::string, std::string>& module_texts() {
    static const std::map<std::string, std::string> texts = {
        {"crypto", R"(fn encrypt(x) { x + 1 }
let status = "on";
export status;)"},
        {"exports", R"(let hidden = 123;
let x = 42;
export x as answer, x;
export const y = 1;
export let z = 2;)"},
        {"outer", R"(import "crypto" as inner;
{ import "crypto" as local; }
fn f() { inner::encrypt(1) })"},
        {"private", R"(private fn hidden() { 1 }
fn shown() { hidden() + 1 })"},
        {"virtual", R"(private fn default_message() { "hello! from module!" }
fn greet() { if is_def_fn("message", 0) { message() } else { default_message() } })"},
        {"my_module", R"(private fn inner_message() { "hello! from module!" }
fn greet() { inner_message() }
fn greet_main() { main_message() }
fn increment(x) { x + 1 }
export const inc = Fn("increment");)"},
        {"hello", R"(import "hello" as foo;)"},
        {"noisy", R"(print("loaded");)"},
        {"broken", "let = ;"},
        {"busy", "let n = 0; for i in 0..1000 { n += i; } export n;"},
    };
    return texts;
}

rhai::ModuleResolver map_resolver() {
    return [](std::string_view path, std::string_view) -> std::expected<rhai::ModuleSource, std::string> {
        const auto it = module_texts().find(std::string(path));
        if (it == module_texts().end()) {
            return std::unexpected("Module not found: " + std::string(path));
        }
        return rhai::ModuleSource{it->first, it->second};
    };
}

struct ModuleCase {
    const char* name;
    rhai::Limits limits;
    const char* script;
    const char* expected;
};

std::ostream& operator<<(std::ostream& os, const ModuleCase& c) { return os << c.name; }

class Modules : public testing::TestWithParam<ModuleCase> {};

TEST_P(Modules, GiveTheBooksResult) {
    rhai::Engine engine;
    engine.set_limits(GetParam().limits);
    engine.set_module_resolver(map_resolver());
    rhai_test::expect_case(engine, {GetParam().name, GetParam().script, GetParam().expected});
}

rhai::Limits with(void (*set)(rhai::Limits&)) {
    rhai::Limits l;
    set(l);
    return l;
}

INSTANTIATE_TEST_SUITE_P(
    Book, Modules,
    testing::Values(
        ModuleCase{"function_and_variable",
                   {},
                   R"(import "crypto" as lock; [lock::encrypt(1), lock::status])",
                   R"([2, "on"])"},
        ModuleCase{
            "module_variables_are_constants", {}, R"(import "crypto" as lock; lock::status = "off";)", "!Assignment"},
        ModuleCase{"dynamic_path", {}, R"(let n = "cry"; import n + "pto" as c; c::encrypt(0))", "1"},
        ModuleCase{"imports_are_scoped",
                   {},
                   R"(if true { import "crypto" as c; c::encrypt(1); } c::encrypt(1))",
                   "!ModuleNotFound:c"},
        ModuleCase{"scoped_import_works_inside", {}, R"(if true { import "crypto" as c; c::encrypt(1) })", "2"},
        ModuleCase{
            "functions_see_global_imports", {}, R"(import "crypto" as h; fn foo(x) { h::encrypt(x) } foo(5))", "6"},
        ModuleCase{"functions_do_not_see_block_imports",
                   {},
                   R"(fn foo(x) { c::encrypt(x) } if true { import "crypto" as c; foo(5) })",
                   "!ModuleNotFound"},
        ModuleCase{"exports", {}, R"(import "exports" as m; [m::answer, m::x, m::y, m::z])", "[42, 42, 1, 2]"},
        ModuleCase{"hidden_variables", {}, R"(import "exports" as m; m::hidden)", "!VariableNotFound:m::hidden"},
        ModuleCase{"sub_modules", {}, R"(import "outer" as o; [o::inner::encrypt(2), o::f()])", "[3, 2]"},
        ModuleCase{
            "block_imports_are_no_sub_modules", {}, R"(import "outer" as o; o::local::encrypt(2))", "!ModuleNotFound"},
        ModuleCase{"private_functions_are_hidden", {}, R"(import "private" as m; m::shown())", "2"},
        ModuleCase{
            "private_function_not_found", {}, R"(import "private" as m; m::hidden())", "!FunctionNotFound:m::hidden"},
        ModuleCase{"virtual_function_defined",
                   {},
                   R"(fn message() { "hi! from main!" } import "virtual" as m; m::greet())",
                   R"("hi! from main!")"},
        ModuleCase{"virtual_function_default", {}, R"(import "virtual" as m; m::greet())", R"("hello! from module!")"},
        ModuleCase{"module_functions_come_first",
                   {},
                   R"(fn inner_message() { "hi! from main!" }
fn main_message() { "main here!" }
import "my_module" as m;
[m::greet(), m::greet_main()])",
                   R"(["hello! from module!", "main here!"])"},
        ModuleCase{"exported_pointer_to_a_module_function",
                   {},
                   R"(import "my_module" as m; let r = m::increment(41); m::inc.call(41))",
                   "!FunctionNotFound"},
        ModuleCase{"recursive_import", {}, R"(import "hello" as h;)", "!StackOverflow"},
        ModuleCase{"module_not_found", {}, R"(import "nope" as n;)", "!ModuleNotFound:nope"},
        ModuleCase{
            "module_not_found_is_caught", {}, R"(try { import "nope" as n; } catch (e) { "caught" })", R"("caught")"},
        ModuleCase{"path_must_be_a_string", {}, "import 42 as n;", "!TypeMismatch"},
        ModuleCase{"syntax_error_in_a_module", {}, R"(import "broken" as b;)", "!Syntax:Error in module broken"},
        ModuleCase{"operations_count_in_the_run", with([](rhai::Limits& l) { l.max_operations = 500; }),
                   R"(import "busy" as b; b::n)", "!TooManyOperations"},
        ModuleCase{"module_within_the_operations", with([](rhai::Limits& l) { l.max_operations = 100000; }),
                   R"(import "busy" as b; b::n)", "499500"},
        ModuleCase{"too_many_modules", with([](rhai::Limits& l) { l.max_modules = 1; }),
                   R"(import "crypto" as a; import "exports" as b;)", "!TooManyModules"},
        ModuleCase{"zero_modules_allows_none", with([](rhai::Limits& l) { l.max_modules = 0; }),
                   R"(import "crypto" as a;)", "!TooManyModules"}),
    [](const testing::TestParamInfo<ModuleCase>& p) { return std::string(p.param.name); });

// A module is evaluated once per engine, however often it is imported.
TEST(ModuleCache, EvaluatesAModuleOnce) {
    rhai_test::CapturingEngine e;
    e.engine.set_module_resolver(map_resolver());
    const auto r = e.engine.eval(R"(import "noisy"; import "noisy" as a; for i in 0..3 { import "noisy" as b; })");
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    const auto again = e.engine.eval(R"(import "noisy";)");
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_EQ(e.out, "loaded\n");
}

// The standard file resolver: ".rhai" appended, relative to the base folder or
// to the folder of the importing module.
TEST(FileModuleResolver, LoadsFilesRelativeToTheBaseAndToTheImporter) {
    const auto dir = std::filesystem::temp_directory_path() / ("rhai_modules_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "lib");
    {
        std::ofstream(dir / "lib" / "outer.rhai") << R"(import "inner" as i; fn f(x) { i::g(x) * 2 })";
        std::ofstream(dir / "lib" / "inner.rhai") << "fn g(x) { x + 1 }";
    }
    rhai::Engine engine;
    engine.set_module_resolver(rhai::file_module_resolver(dir));
    // With a base folder, every relative path starts there.
    auto r = engine.eval(R"(import "lib/inner" as i; i::g(1))");
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->as_int(), 2);
    // Without one, a module's imports start from its own folder.
    rhai::Engine relative;
    relative.set_module_resolver(rhai::file_module_resolver());
    const std::string script = "import \"" + (dir / "lib" / "outer").string() + "\" as o; o::f(1)";
    r = relative.eval(script);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->as_int(), 4);
    r = engine.eval(R"(import "missing" as m;)");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, rhai::ErrorKind::ModuleNotFound);
    std::filesystem::remove_all(dir);
}

}  // namespace
