// Object maps: literals, property and index access (a missing property is ()),
// keys in byte order, the map functions and maps used as objects with methods.
#include "script_case.hpp"

namespace {

using rhai_test::ScriptCase;

// The fixture adds no state of its own. The suites Book, Functions, Properties and Sizes all
// instantiate it and share one test body, so a new case needs only a new ScriptCase. The prefix
// keeps the suites apart in test names, which means a case name has to be unique only within its
// own suite.
class Maps : public testing::TestWithParam<ScriptCase> {};

// An expected text without a leading `!` is the debug form of the script's last value, so a string
// result carries its quotes: `type_of(#{})` expects `"map"` with them. A leading `!` expects the
// run to fail with that error kind, and text after a colon tells more about the message, as in
// `!FunctionNotFound:push ((), i64)`.
TEST_P(Maps, GiveTheBooksResult) {
    // Each case builds its own engine, so nothing one script defines can reach another. No limits
    // are set here: the case that adds 1000 keys in a loop relies on the defaults leaving map size
    // and operation count open.
    rhai::Engine engine;
    rhai_test::expect_case(engine, GetParam());
}

// Five entries whose keys cover the ways to write a name: bare identifiers, quoted strings (one
// that is no identifier, one empty) and a backtick string without interpolation. Tests below
// depend on the count of five, on `a` being 1 and on the empty key not being written first. The
// raw string ends in a newline, so whatever is appended starts on a line of its own.
constexpr const char* k_y = R"(let y = #{ a: 1, bar: "hello", "baz!$@": 123.456, "": false, `hello`: 999 };
)";

// Puts the declaration of `y` in front of the statements in `rest`, whose last expression becomes
// the script's result. Every script built this way declares its own `y`, so one that removes or
// clears entries leaves the others alone.
std::string with_y(const char* rest) { return std::string(k_y) + rest; }

// The scripts are objects at namespace scope because the cases below take `c_str()` pointers into
// them; a temporary string would be gone before the tests run. `k_y` is a constant expression and
// therefore ready before these dynamic initializers call `with_y`. This one overwrites an existing
// entry, 1 becoming 42, and reads it back.
const std::string k_dot = with_y("y.a = 42; y.a");
// The key `baz!$@` is no identifier, so index notation is the way to reach it; a quoted name after
// a dot is a syntax error, as `string_after_dot` checks. The write replaces 123.456 with 42, and
// `in` then tests keys, not values: true for the key just written, false for `z`.
const std::string k_index = with_y("y[\"baz!$@\"] = 42; [y[\"baz!$@\"], \"baz!$@\" in y, \"z\" in y]");
// On a map, `y.len` without parentheses looks up a property of that name and gives () like any
// other missing key, while `y.len()` calls the function and gives 5. Since a missing key reads as
// (), `contains` is what tells an absent entry from one that holds ().
const std::string k_missing = with_y("[y.xyz, y[\"xyz\"], y.len, y.len(), y.contains(\"a\"), y.contains(\"xyz\")]");
// The order inside the array literal matters: `remove` runs first and gives the removed value 1,
// so the length after it is 4 and `contains` is false. `r` holds these results, not the map, so
// clearing `y` leaves them as they are and only the pushed length is 0.
const std::string k_remove =
    with_y("let r = [y.remove(\"a\"), y.len(), y.contains(\"a\")]; y.clear(); r.push(y.len()); r");
// The literal writes the empty key fourth, yet it comes out first, so the result shows sorting and
// not insertion order. `bar` precedes `baz!$@` because they first differ at the third byte, where
// `r` is less than `z`.
const std::string k_keys = with_y("y.keys()");

// In the two `object_method` cases `this` is the map itself, whether the closure is called as a
// method or through `obj.call`, so 40 + 2 is stored and read back as 42.
// `plain_pointer_gets_a_copy` also expects 42 but for the opposite reason: `obj` is passed as an
// ordinary argument, the function raises its copy to 44 and the original keeps its 42. The
// duplicate and interpolated names fail as syntax errors, before any statement runs.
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

// Several cases here work as pairs. `mixin` overwrites `b` with 3, whereas `fill_with` keeps the
// existing `a`. Indexing a map literal with a number is a syntax error, but the same index on a
// variable fails only at run time, with a type mismatch. `drain` removes what the predicate
// accepts and `retain` what it rejects, and both return the removed entries. In the failing cases
// the predicate has already chosen `a` for removal when it throws on `b`; the map must still hold
// both, so nothing may be removed until every call has succeeded.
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
        // A curried pointer keeps its arguments: its name and them, as an array.
        ScriptCase{"to_json_of_a_curried_pointer",
                   R"(fn add(a, b, c) { a + b + c } #{p: Fn("add").curry(1).curry("x", #{k: ()})}.to_json())",
                   R"("{\"p\":[\"add\",1,\"x\",{\"k\":null}]}")"},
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
                   "!FunctionNotFound:push (i64, i64)"},
        // A map of a few entries moves them as it grows, and past a few it hashes
        // them; one that loses an entry moves another into its place.
        ScriptCase{
            "map_growing_past_a_few_entries",
            "let m = #{a: []}; for i in 0..20 { m.a.push(i); m[`k${i}`] = i; } m.a.push(20); [m.a.len(), m.len()]",
            "[21, 21]"},
        ScriptCase{"entry_moved_into_a_removed_place",
                   R"(let m = #{a: [], b: 1, z: []}; for i in 0..2 { m.z.push(i); m.remove("a"); } m.b = 3; m)",
                   R"(#{"b": 3, "z": [0, 1]})"}),
    rhai_test::case_name);

// Maps of a few entries and maps of many behave alike: keys walk in byte order
// however they were added, and a map that grew compares, mixes and prints as
// one written at once.
INSTANTIATE_TEST_SUITE_P(
    Sizes, Maps,
    testing::Values(
        ScriptCase{"literal_keys_in_byte_order", R"(#{ "\u00e9": 1, b: 2, B: 3, "": 4, ab: 5, a: 6 }.keys())",
                   R"(["", "B", "a", "ab", "b", "é"])"},
        ScriptCase{
            "added_keys_in_byte_order",
            R"(let m = #{}; for k in ["\u00e9", "b", "B", "", "ab", "a"] { m[k] = k.len(); } [m.keys(), m.values()])",
            R"([["", "B", "a", "ab", "b", "é"], [0, 1, 1, 2, 1, 1]])"},
        ScriptCase{"keys_in_byte_order_past_a_few", "let m = #{}; for i in 0..12 { m[`k${11 - i}`] = i; } m.keys()",
                   R"(["k0", "k1", "k10", "k11", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9"])"},
        ScriptCase{"removing_keeps_the_order",
                   R"(let m = #{d: 4, b: 2, a: 1, c: 3}; m.remove("a"); m.e = 5; m.remove("c"); [m, m.remove("x")])",
                   R"([#{"b": 2, "d": 4, "e": 5}, ()])"},
        ScriptCase{"grown_equals_written",
                   "let m = #{}; for i in 0..9 { m[`k${i}`] = i; } m.remove(\"k8\"); "
                   "let n = #{k7: 7, k6: 6, k5: 5, k4: 4, k3: 3, k2: 2, k1: 1, k0: 0}; [m == n, n == m, m != n]",
                   "[true, true, false]"},
        ScriptCase{"different_values_differ", "#{a: 1, b: 2} == #{b: 2, a: 3}", "false"},
        ScriptCase{"mixin_past_a_few",
                   "let m = #{a: 1, b: 2, c: 3, d: 4, e: 5}; m.mixin(#{e: 50, f: 6, g: 7, h: 8, i: 9}); m",
                   R"(#{"a": 1, "b": 2, "c": 3, "d": 4, "e": 50, "f": 6, "g": 7, "h": 8, "i": 9})"},
        ScriptCase{"add_assign_past_a_few",
                   "let m = #{i: 9, h: 8, g: 7, f: 6, e: 5}; m += #{d: 4, c: 3, b: 2, a: 1}; m.to_json()",
                   R"("{\"a\":1,\"b\":2,\"c\":3,\"d\":4,\"e\":5,\"f\":6,\"g\":7,\"h\":8,\"i\":9}")"},
        ScriptCase{"plus_leaves_both", "let a = #{x: 1, y: 2}; let b = #{y: 3, z: 4}; let c = a + b; [a, b, c]",
                   R"([#{"x": 1, "y": 2}, #{"y": 3, "z": 4}, #{"x": 1, "y": 3, "z": 4}])"},
        ScriptCase{"copy_of_a_literal_is_its_own",
                   "fn make(n) { #{n: n, s: `${n}`} } let a = make(1); let b = a; b.t = 2; b.n = 5; [a, b, make(2)]",
                   R"([#{"n": 1, "s": "1"}, #{"n": 5, "s": "1", "t": 2}, #{"n": 2, "s": "2"}])"},
        ScriptCase{"in_and_contains", R"(let m = #{one: 1, two: 2}; ["one" in m, "three" in m, m.contains("two")])",
                   "[true, false, true]"},
        ScriptCase{"debug_and_string_forms", R"(let m = #{z: 'c', "a b": "q", n: ()}; [m.to_string(), m.to_debug()])",
                   R"(["#{\"a b\": \"q\", \"n\": (), \"z\": 'c'}", "#{\"a b\": \"q\", \"n\": (), \"z\": 'c'}"])"},
        ScriptCase{"literal_values_run_in_written_order",
                   "let log = []; let m = #{b: log.push(1), a: log.push(2), c: log.push(3)}; log", "[1, 2, 3]"},
        ScriptCase{"failing_literal_value", "let m = #{a: 1, b: 1 / 0, c: 3}; m", "!Arithmetic"},
        // One property read of maps whose keys lie in different places.
        ScriptCase{"property_read_of_maps_of_other_shapes",
                   "fn f(m) { m.xb } [f(#{xb: 1, y: 2}), f(#{xa: 0, xb: 3}), f(#{xa: 5}), f(#{xb: 4}), f(#{}), "
                   "f(#{a: 1, b: 2, c: 3, d: 4, e: 5, f: 6, g: 7, h: 8, xb: 9}), f(#{y: 1, xb: 6})]",
                   "[1, 3, (), 4, (), 9, 6]"},
        ScriptCase{"nine_entry_literal", "#{i: 9, h: 8, g: 7, f: 6, e: 5, d: 4, c: 3, b: 2, a: 1}.values()",
                   "[1, 2, 3, 4, 5, 6, 7, 8, 9]"},
        // Many keys added and every third removed again: each of the rest is still
        // found under its own key, and none of the removed.
        ScriptCase{"many_keys_added_and_removed",
                   "let m = #{}; for i in 0..1000 { m[`k${i}`] = i; } for i in 0..1000 { if i % 3 == 0 { "
                   "m.remove(`k${i}`); } } let found = 0; for i in 0..1000 { let v = m[`k${i}`]; if v == i { found "
                   "+= 1; } else if v != () { found -= 1000; } } m.k3000 = 1; m.remove(\"k3000\"); "
                   "[found, m.len(), m.keys()[0], m.keys()[665], m.absent]",
                   R"([666, 666, "k1", "k998", ()])"}),
    rhai_test::case_name);

}  // namespace
