// Object maps: literals, property and index access (a missing property is ()),
// keys in byte order, the map functions and maps used as objects with methods.
#include "script_case.hpp"

namespace {

using rhai_test::ScriptCase;

class Maps : public testing::TestWithParam<ScriptCase> {};

TEST_P(Maps, GiveTheBooksResult) {
    rhai::Engine engine;
    rhai_test::expect_case(engine, GetParam());
}

constexpr const char* k_y = R"(let y = #{ a: 1, bar: "hello", "baz!$@": 123.456, "": false, `hello`: 999 };
)";

std::string with_y(const char* rest) { return std::string(k_y) + rest; }

const std::string k_dot = with_y("y.a = 42; y.a");
const std::string k_index = with_y("y[\"baz!$@\"] = 42; [y[\"baz!$@\"], \"baz!$@\" in y, \"z\" in y]");
const std::string k_missing = with_y("[y.xyz, y[\"xyz\"], y.len, y.len(), y.contains(\"a\"), y.contains(\"xyz\")]");
const std::string k_remove =
    with_y("let r = [y.remove(\"a\"), y.len(), y.contains(\"a\")]; y.clear(); r.push(y.len()); r");
const std::string k_keys = with_y("y.keys()");

INSTANTIATE_TEST_SUITE_P(
    Book, Maps,
    testing::Values(ScriptCase{"dot_notation", k_dot.c_str(), "42"},
                    ScriptCase{"index_notation", k_index.c_str(), "[42, true, false]"},
                    ScriptCase{"missing_properties_are_unit", k_missing.c_str(), "[(), (), (), 5, true, false]"},
                    ScriptCase{"remove_and_clear", k_remove.c_str(), "[1, 4, false, 0]"},
                    ScriptCase{"keys_in_byte_order", k_keys.c_str(), R"(["", "a", "bar", "baz!$@", "hello"])"},
                    ScriptCase{"literal_index", "#{ a:1, b:2, c:3 }[\"a\"]", "1"},
                    ScriptCase{"literal_property", "#{ a:1, b:2, c:3 }.a", "1"},
                    ScriptCase{"trailing_comma", "#{ a:1, }", R"(#{"a": 1})"},
                    ScriptCase{"function_result_property", "fn abc() { #{ a:1, b:2, c:3 } } abc().b", "2"},
                    ScriptCase{"duplicate_property", "#{ a: 1, a: 42 }", "!Syntax"},
                    ScriptCase{"interpolated_property_name", "#{ `a${2}`: 42 }", "!Syntax"},
                    ScriptCase{"string_after_dot", "let y = #{}; y.\"baz\" = 42;", "!Syntax"},
                    ScriptCase{"values", "#{b: 2, a: 1}.values()", "[1, 2]"},
                    ScriptCase{"object_method", R"(let obj = #{ data: 40, action: |x| this.data += x };
obj.action(2);
obj.data)",
                               "42"},
                    ScriptCase{"object_method_through_call", R"(let obj = #{ data: 40, action: |x| this.data += x };
obj.call(obj.action, 2);
obj.data)",
                               "42"},
                    ScriptCase{"plain_pointer_gets_a_copy", R"(fn do_action(map, x) { map.data += x; }
let obj = #{ data: 42 };
obj.action = Fn("do_action");
obj.action.call(obj, 2);
obj.data)",
                               "42"}),
    rhai_test::case_name);

INSTANTIATE_TEST_SUITE_P(
    Functions, Maps,
    testing::Values(
        ScriptCase{"type_of", "type_of(#{})", R"("map")"},
        ScriptCase{"get_and_set", R"(let m = #{}; m.set("k", 1); [m.get("k"), m.get("x")])", "[1, ()]"},
        ScriptCase{"len_and_is_empty", "let m = #{a: 1}; [m.len(), m.is_empty(), #{}.is_empty()]", "[1, false, true]"},
        ScriptCase{"mixin", "let m = #{a: 1, b: 2}; m.mixin(#{b: 3, c: 4}); m", R"(#{"a": 1, "b": 3, "c": 4})"},
        ScriptCase{"fill_with_keeps_existing", "let m = #{a: 1}; m.fill_with(#{a: 9, b: 2}); m",
                   R"(#{"a": 1, "b": 2})"},
        ScriptCase{"remove_missing", "#{}.remove(\"x\")", "()"},
        ScriptCase{"to_json", R"(#{a: [1, 2.5, "x\"y"], b: (), c: true, d: #{}}.to_json())",
                   R"("{\"a\":[1,2.5,\"x\\\"y\"],\"b\":null,\"c\":true,\"d\":{}}")"},
        ScriptCase{"literal_index_must_be_a_string", "#{a: 1}[0]", "!Syntax"},
        ScriptCase{"to_json_of_function_pointers", R"(fn foo() {} #{f: Fn("foo"), g: [foo]}.to_json())",
                   R"("{\"f\":\"foo\",\"g\":[\"foo\"]}")"},
        ScriptCase{"index_must_be_a_string", "let m = #{a: 1}; m[0]", "!TypeMismatch"},
        ScriptCase{"nested_write", "let m = #{inner: #{}}; m.inner.x = 1; m.inner[\"y\"] = 2; m",
                   R"(#{"inner": #{"x": 1, "y": 2}})"},
        ScriptCase{"write_through_missing_property", "let m = #{}; m.a.b = 1;", "!TypeMismatch"},
        ScriptCase{"property_of_a_number", "let x = 5; x.foo", "!FunctionNotFound:Property not found: foo"},
        ScriptCase{"for_over_keys", R"(let m = #{b: 3, a: 1}; let s = ""; for k in m.keys() { s += k } s)", R"("ab")"},
        ScriptCase{"map_is_not_iterable", "for x in #{a: 1} {}", "!TypeMismatch"},
        // filter, drain and retain call the predicate with the property's name,
        // and its value when it takes two parameters; `this` is the value.
        ScriptCase{"filter_by_this", "let x = #{a: 1, b: 2, c: 3, d: 4, e: 5}; [x.filter(|k| this >= 3), x.len()]",
                   R"([#{"c": 3, "d": 4, "e": 5}, 5])"},
        ScriptCase{"filter_by_key_and_value", R"(#{a: 1, b: 2, c: 3, d: 4, e: 5}.filter(|k, v| k != "d" && v < 5))",
                   R"(#{"a": 1, "b": 2, "c": 3})"},
        ScriptCase{"drain_gives_what_it_removed",
                   "let x = #{a: 1, b: 2, c: 3, d: 4, e: 5}; let y = x.drain(|k| this < 3); [x, y]",
                   R"([#{"c": 3, "d": 4, "e": 5}, #{"a": 1, "b": 2}])"},
        ScriptCase{"retain_gives_what_it_removed",
                   R"(let x = #{a: 1, b: 2, c: 3}; let y = x.retain(|k, v| k == "a" || v == 3); [x, y])",
                   R"([#{"a": 1, "c": 3}, #{"b": 2}])"},
        ScriptCase{"drain_with_a_named_function",
                   R"(fn small(k, v) { v < 2 } let x = #{a: 1, b: 2}; [x.drain(Fn("small")), x])",
                   R"([#{"a": 1}, #{"b": 2}])"},
        ScriptCase{"failed_drain_leaves_the_map",
                   R"(let x = #{a: 1, b: 2}; try { x.drain(|k| if k == "b" { throw 1 } else { true }); } catch {} x)",
                   R"(#{"a": 1, "b": 2})"},
        ScriptCase{"failed_retain_leaves_the_map",
                   R"(let x = #{a: 1, b: 2}; try { x.retain(|k| if k == "b" { throw 1 } else { false }); } catch {} x)",
                   R"(#{"a": 1, "b": 2})"},
        // A method's arguments run once, whatever its receiver.
        ScriptCase{"method_arguments_run_once",
                   R"(let n = 0; let count = || { n += 1; "a" }; let m = #{}; m.contains(count.call()); n)", "1"}),
    rhai_test::case_name);

// Methods called on a property (`m.items.push(x)`) change the value the map holds
// now, however the map changed since the call last ran.
INSTANTIATE_TEST_SUITE_P(
    Properties, Maps,
    testing::Values(
        ScriptCase{"push_through_two_properties", "let m = #{s: #{items: []}}; for i in 0..3 { m.s.items.push(i); } m",
                   R"(#{"s": #{"items": [0, 1, 2]}})"},
        ScriptCase{"property_removed_and_added_again",
                   "let m = #{a: [1]}; for i in 0..2 { m.a.push(i); m.remove(\"a\"); m.a = [5]; } m.a.push(2); m",
                   R"(#{"a": [5, 2]})"},
        ScriptCase{"other_keys_added",
                   "let m = #{a: [1]}; for i in 0..2 { m.a.push(i); m.b = 2; m.c = 3; } m.a.push(2); m.a",
                   "[1, 0, 1, 2]"},
        ScriptCase{"map_replaced", "let m = #{a: [1]}; for i in 0..3 { m.a.push(i); m = #{a: [9]}; } m",
                   R"(#{"a": [9]})"},
        ScriptCase{"map_cleared",
                   "let m = #{a: [1]}; for i in 0..2 { m.a.push(i); m.clear(); m.a = []; } m.a.push(2); m",
                   R"(#{"a": [2]})"},
        ScriptCase{"copy_keeps_its_elements", "let m = #{a: [1]}; let n = m; m.a.push(2); n.a.push(3); [m, n]",
                   R"([#{"a": [1, 2]}, #{"a": [1, 3]}])"},
        ScriptCase{"missing_property", "let m = #{a: [1]}; for i in 0..2 { m.a.push(i); } m.remove(\"a\"); m.a.push(2)",
                   "!FunctionNotFound:push ((), i64)"},
        ScriptCase{"property_of_another_kind", "let m = #{a: [1]}; for i in 0..2 { m.a.push(i); } m.a = 5; m.a.push(2)",
                   "!FunctionNotFound:push (i64, i64)"}),
    rhai_test::case_name);

}  // namespace
