// Arrays: literals, indexing from either end, value semantics and the standard
// array functions, including the book's worked examples.
#include "script_case.hpp"

namespace {

using rhai_test::ScriptCase;

class Arrays : public testing::TestWithParam<ScriptCase> {};

TEST_P(Arrays, GiveTheBooksResult) {
    rhai::Engine engine;
    rhai_test::expect_case(engine, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Book, Arrays,
    testing::Values(
        ScriptCase{"trailing_comma", "let y = [2, 3,]; y", "[2, 3]"},
        ScriptCase{"insert_front_and_past_end", R"(let y = [2, 3,]; y.insert(0, 1); y.insert(999, 4); y)",
                   "[1, 2, 3, 4]"},
        ScriptCase{"len_property", R"(let y = [1, 2, 3, 4]; y.len)", "4"},
        ScriptCase{"in_uses_equality", R"(let y = [1, 2, 3, 4]; [1 in y, 42 in y, y.contains(1)])",
                   "[true, false, true]"},
        ScriptCase{"index_assignment", R"(let y = [1, 2, 3, 4]; y[1] = 42; [y, 42 in y])", "[[1, 42, 3, 4], true]"},
        ScriptCase{"remove_shifts", R"(let y = [1, 42, 3, 4]; let r = y.remove(2); [r, y, y.len, y[2]])",
                   "[3, [1, 42, 4], 3, 4]"},
        ScriptCase{"literal_index", "[[1, 2, 3][0], [1, 2, 3][-1]]", "[1, 3]"},
        ScriptCase{"function_result_index", "fn abc() { [42, 43, 44] } abc()[0]", "42"},
        ScriptCase{"push_plus_shift_chop_pop", R"(let y = [1, 42, 4];
y.push(4); y += 5;
let r = [y.len, y.shift()];
y.chop(3); r.push(y.len); r.push(y.pop()); r.push(y);
r)",
                   "[5, 1, 3, 5, [4, 4]]"},
        ScriptCase{"pad_truncate_clear", R"(let y = [4, 4];
y.pad(6, "hello"); let r = [y.len, y];
y.truncate(4); r.push(y);
y.clear(); r.push(y.len);
r)",
                   R"([6, [4, 4, "hello", "hello", "hello", "hello"], [4, 4, "hello", "hello"], 0])"},
        ScriptCase{"map", "let a = [42, 123, 99]; a.map(|v| v + 1)", "[43, 124, 100]"},
        ScriptCase{"map_with_index", "let a = [42, 123, 99]; a.map(|v, i| v + i)", "[42, 124, 101]"},
        ScriptCase{"filter", "let a = [42, 123, 99]; a.filter(|v| v > 50)", "[123, 99]"},
        ScriptCase{"filter_with_index", "let a = [42, 123, 99]; a.filter(|v, i| i == 1)", "[123]"},
        ScriptCase{"filter_by_name", R"(let a = [42, 123, 99]; a.filter("is_odd"))", "[123, 99]"},
        ScriptCase{"filter_by_pointer", R"(let a = [42, 123, 99]; a.filter(Fn("is_odd")))", "[123, 99]"},
        ScriptCase{"filter_calling_a_function", "let a = [42, 123, 99]; a.filter(|v| is_odd(v))", "[123, 99]"},
        ScriptCase{"some_all_none", R"(let a = [42, 123, 99];
[a.some(|v| v > 50), a.some(|v, i| v < i), a.none(|v| v != 0), a.none(|v, i| v == i), a.all(|v| v > 50), a.all(|v, i| v > i)])",
                   "[true, false, false, true, false, true]"},
        ScriptCase{"reduce_with_initial", "let a = [42, 123, 99]; a.reduce(|sum, v| sum + v, 0)", "264"},
        ScriptCase{"reduce_from_unit",
                   R"~(let a = [42, 123, 99]; a.reduce(|sum, v| if sum.type_of() == "()" { v } else { sum + v }))~",
                   "264"},
        ScriptCase{"reduce_with_index", "let a = [42, 123, 99]; a.reduce(|sum, v, i| if i == 0 { v } else { sum + v })",
                   "264"},
        ScriptCase{"reduce_rev", "let a = [42, 123, 99]; a.reduce_rev(|sum, v| sum + v, 0)", "264"},
        ScriptCase{"reduce_rev_with_index",
                   "let a = [42, 123, 99]; a.reduce_rev(|sum, v, i| if i == 2 { v } else { sum + v })", "264"},
        ScriptCase{"reduce_rev_order", R"(["a", "b", "c"].reduce_rev(|s, v| s + v, ""))", R"("cba")"},
        ScriptCase{"in_place_sequence", R"(let a = [42, 123, 99];
a.splice(1..=1, [1, 3, 2]); let r = [a];
r.push(a.extract(1..=3));
a.sort(|x, y| y - x); r.push(a);
a.sort(); r.push(a);
a.drain(|v| v <= 1); r.push(a);
a.drain(|v, i| i >= 3); r.push(a);
a.retain(|v| v > 10); r.push(a);
a.retain(|v, i| i > 0); r.push(a);
r)",
                   "[[42, 1, 3, 2, 99], [1, 3, 2], [99, 42, 3, 2, 1], [1, 2, 3, 42, 99], [2, 3, 42, 99], [2, 3, 42], "
                   "[42], []]"},
        ScriptCase{"extract_forms", "let x = [1, 2, 3, 4, 5]; [x.extract(0..3), x.extract(2), x.extract(0, 2)]",
                   "[[1, 2, 3], [3, 4, 5], [1, 2]]"},
        // Callbacks without a parameter for the element have it as `this`.
        ScriptCase{"for_each_binds_this",
                   "let a = [42, 123, 99]; a.for_each(|| this *= 2); let b = a; a.for_each(|i| this /= 2); [b, a]",
                   "[[84, 246, 198], [42, 123, 99]]"},
        ScriptCase{"for_each_with_index", "let a = [10, 20]; a.for_each(|i| this += i); a", "[10, 21]"},
        ScriptCase{"map_with_this", "let a = [42, 123, 99]; [a.map(|| this + 1), a.filter(|| this > 50)]",
                   "[[43, 124, 100], [123, 99]]"},
        ScriptCase{"some_all_with_this", "let a = [42, 123, 99]; [a.some(|| this > 50), a.all(|| this > 50)]",
                   "[true, false]"},
        ScriptCase{"reduce_with_this",
                   "let a = [42, 123, 99]; [a.reduce(|sum| sum + this, 0), a.reduce_rev(|sum| sum + this, 0)]",
                   "[264, 264]"},
        ScriptCase{"curried_pointer_with_this", "fn add(n) { this + n } let a = [1, 2]; a.map(Fn(\"add\").curry(10))",
                   "[11, 12]"},
        ScriptCase{"function_name_with_this", "fn twice() { this * 2 } [1, 2].map(\"twice\")", "[2, 4]"},
        ScriptCase{"drain_retain_with_this",
                   "let a = [1, 5, 10, 20]; let b = a.drain(|| this > 8); a.retain(|| this > 1); [a, b]",
                   "[[5], [10, 20]]"}),
    rhai_test::case_name);

INSTANTIATE_TEST_SUITE_P(
    Functions, Arrays,
    testing::Values(
        ScriptCase{"type_of", "type_of([])", R"("array")"},
        ScriptCase{"out_of_bounds", "let a = [1, 2, 3]; a[3]",
                   "!IndexOutOfBounds:Array index 3 out of bounds: only 3 elements"},
        ScriptCase{"negative_out_of_bounds", "let a = [1, 2, 3]; a[-4]", "!IndexOutOfBounds"},
        ScriptCase{"empty_out_of_bounds", "[][0]", "!IndexOutOfBounds:array is empty"},
        ScriptCase{"write_out_of_bounds", "let a = [1]; a[1] = 2;", "!IndexOutOfBounds"},
        ScriptCase{"write_from_the_end", "let a = [1, 2]; a[-1] = 9; a", "[1, 9]"},
        ScriptCase{"literal_index_must_be_an_integer", "[1][\"0\"]", "!Syntax"},
        ScriptCase{"float_literal_index", "[1][0.0]", "!Syntax"},
        ScriptCase{"index_must_be_an_integer", "let a = [1]; a[\"0\"]", "!TypeMismatch"},
        ScriptCase{"nested_index", "let a = [[1, 2], [3, 4]]; a[1][0]", "3"},
        ScriptCase{"get_set", "let a = [1, 2]; a.set(-1, 5); a.set(9, 0); [a, a.get(0), a.get(7)]", "[[1, 5], 1, ()]"},
        ScriptCase{"append_and_plus", "let a = [1]; a.append([2, 3]); a + [4]", "[1, 2, 3, 4]"},
        ScriptCase{"shift_and_pop_of_empty", "let a = []; [a.shift(), a.pop()]", "[(), ()]"},
        ScriptCase{"reverse", "let a = [1, 2, 3]; a.reverse(); a", "[3, 2, 1]"},
        ScriptCase{"split", "let a = [1, 2, 3, 4]; let b = a.split(1); [a, b]", "[[1], [2, 3, 4]]"},
        ScriptCase{"drain_span", "let a = [1, 2, 3, 4]; let b = a.drain(1, 2); [a, b]", "[[1, 4], [2, 3]]"},
        ScriptCase{"retain_span", "let a = [1, 2, 3, 4]; let b = a.retain(1, 2); [a, b]", "[[2, 3], [1, 4]]"},
        ScriptCase{"splice_span", "let a = [1, 2, 3, 4]; a.splice(1, 2, [9]); a", "[1, 9, 4]"},
        ScriptCase{"index_of", R"(let a = ['a', 'b', 'a']; [a.index_of('a'), a.index_of('a', 1), a.index_of('z')])",
                   "[0, 2, -1]"},
        ScriptCase{"index_of_predicate", "[1, 5, 10].index_of(|v| v > 4)", "1"},
        ScriptCase{"index_of_predicate_from", "[1, 5, 10].index_of(|v| v > 4, 2)", "2"},
        ScriptCase{"index_of_function_pointer",
                   R"(fn big(x) { x > 4 } [[1, 5, 10].index_of(Fn("big")), [1, 5].index_of(Fn("is_even"))])",
                   "[1, -1]"},
        // A string names the predicate when a script function has that name;
        // otherwise it is a value searched for.
        ScriptCase{"index_of_a_string_naming_a_script_function",
                   R"(fn big(x) { x > 4 } [[1, 5, 10].index_of("big"), [1, 5, 10, 2, 7].index_of("big", 3),
                      ["a", "big"].index_of("big")])",
                   "[1, 4, -1]"},
        ScriptCase{"index_of_a_string_naming_a_function_of_item_and_position",
                   R"(fn third(x, i) { i == 2 } [7, 8, 9].index_of("third"))", "2"},
        ScriptCase{"index_of_a_string_is_searched_for",
                   R"(fn big(x, y, z) { true } [["a", "b"].index_of("b"), ["a", "big"].index_of("big"),
                      [1].index_of("small"), ["a", "b", "b"].index_of("b", 2)])",
                   "[1, 1, -1, 2]"},
        ScriptCase{"sort_desc", "let a = [3, 1, 2]; a.sort_desc(); let b = ['b', 'c', 'a']; b.sort_desc(); [a, b]",
                   "[[3, 2, 1], ['c', 'b', 'a']]"},
        ScriptCase{"sort_desc_puts_nan_first", "let a = [1.0, 0.0 / 0.0, 3.0]; a.sort_desc(); a", "[NaN, 3.0, 1.0]"},
        ScriptCase{"sort_desc_of_a_constant", "const A = [1, 2]; A.sort_desc();", "!Assignment"},
        ScriptCase{"find", "let a = [1, 5, 10, 20]; [a.find(|v| v > 4), a.find(|v| v > 4, 2), a.find(|| this > 99)]",
                   "[5, 10, ()]"},
        ScriptCase{
            "find_map",
            R"(let a = [#{x: 1}, #{y: 2}, #{y: 3}]; [a.find_map(|v| v.y), a.find_map(|v| v.y, 2), a.find_map(|v| v.z)])",
            "[2, 3, ()]"},
        ScriptCase{"find_by_name", R"(fn big(x) { x > 4 } [1, 5, 10].find("big"))", "5"},
        ScriptCase{"zip", "let a = [1, 2, 3]; let b = [10, 20]; [a.zip(b, |x, y| x + y), a.zip(b, |x, y, i| i)]",
                   "[[11, 22], [0, 1]]"},
        ScriptCase{"dedup", "let a = [1, 1, 2, 1, 1]; a.dedup(); a", "[1, 2, 1]"},
        ScriptCase{"dedup_with_predicate", "let a = [1, 2, 10, 11]; a.dedup(|x, y| y - x < 5); a", "[1, 10]"},
        ScriptCase{"sort_strings", R"(let a = ["b", "C", "a"]; a.sort(); a)", R"(["C", "a", "b"])"},
        ScriptCase{"sort_mixed_is_an_error", R"(let a = [1, "a"]; a.sort();)", "!TypeMismatch"},
        ScriptCase{"comparison_must_be_an_integer", "let a = [2, 1]; a.sort(|x, y| true);", "!TypeMismatch"},
        ScriptCase{"failed_sort_leaves_the_array", "let a = [3, 1, 2]; try { a.sort(|x, y| throw \"no\"); } catch {} a",
                   "[3, 1, 2]"},
        ScriptCase{"inconsistent_comparison_is_safe",
                   "let n = 0; let a = []; for i in 0..100 { a.push(i) } a.sort(|x, y| { n += 1; if n % 3 == 0 { 1 } "
                   "else { -1 } }); a.len",
                   "100"},
        ScriptCase{"predicate_must_return_bool", "[1].filter(|v| v)", "!TypeMismatch"},
        ScriptCase{"for_iterates_copies", "let a = [1, 2, 3]; for x in a { a.push(x) } a", "[1, 2, 3, 1, 2, 3]"},
        ScriptCase{"for_with_counter",
                   R"(let out = []; for (item, count) in ["a", "b"] { out.push(`${count}:${item}`) } out)",
                   R"(["0:a", "1:b"])"},
        ScriptCase{"method_through_element", "let a = [[1]]; a[0].push(2); a", "[[1, 2]]"},
        ScriptCase{"function_style_call_changes_variable", "let a = [1]; push(a, 2); a", "[1, 2]"},
        ScriptCase{"is_empty", "[[].is_empty, [1].is_empty()]", "[true, false]"}),
    rhai_test::case_name);

// The storage of large arrays is kept when they go and handed to the next array
// of that size: arrays built again and again, several alive at once, some too
// large to be kept and more than are kept at a time, hold exactly what was put in.
TEST(ArrayStorage, BlocksGivenBackServeTheNextArraysIntact) {
    const std::size_t sizes[] = {5000, 9000, 20000, 70000, 600000};
    for (int round = 0; round < 3; ++round) {
        std::vector<rhai::Array> arrays;
        for (const std::size_t n : sizes) {
            rhai::Array a;
            for (std::size_t i = 0; i < n; ++i) {
                a.push_back(rhai::Value(static_cast<std::int64_t>(i * 3 + n)));
            }
            arrays.push_back(std::move(a));
        }
        for (const rhai::Array& a : arrays) {
            const std::size_t n = a.size();
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_EQ(a[i].as_int(), static_cast<std::int64_t>(i * 3 + n)) << n << " " << i;
            }
        }
    }
}

// Scripts see the same: a large array built in each run.
TEST(ArrayStorage, ScriptsBuildLargeArraysRunAfterRun) {
    rhai::Engine engine;
    for (int run = 0; run < 3; ++run) {
        const auto r = engine.eval("let a = []; for i in 0..100000 { a.push(i); } let s = 0; for x in a { s += x; } s");
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(r->as_int(), 4999950000);
    }
}

}  // namespace
