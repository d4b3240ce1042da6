// Strings and characters: literals, escapes, continuation, back-tick strings and
// interpolation, indexing by character, and the standard string functions.
#include "script_case.hpp"

namespace {

using rhai_test::ScriptCase;

class Strings : public testing::TestWithParam<ScriptCase> {};

TEST_P(Strings, GiveTheBooksResult) {
    rhai::Engine engine;
    rhai_test::expect_case(engine, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Literals, Strings,
    testing::Values(
        ScriptCase{"escapes", R"("\\ \t \r \n \" \' \x41 \u2764 \U0001F600")", R"("\\ \t \r \n \" ' A ❤ 😀")"},
        ScriptCase{"doubled_quote", R"("this is the ""last"" time")", R"("this is the \"last\" time")"},
        ScriptCase{"continuation_drops_indentation",
                   "let x = \"hello, world!\\\n         hello world again! \\\n"
                   "         this is the last time!!!\"; x",
                   R"("hello, world!hello world again! this is the last time!!!")"},
        ScriptCase{"continuation_keeps_written_newlines",
                   "let x = \"hello, world!\\n\\\n         hello world again!\"; x",
                   R"("hello, world!\nhello world again!")"},
        ScriptCase{"backtick_is_literal",
                   "`hello, world! \"\\t\\x42\"\n  hello world again! 'x'\n     this is the last time!!! `",
                   R"("hello, world! \"\\t\\x42\"\n  hello world again! 'x'\n     this is the last time!!! ")"},
        ScriptCase{"backtick_at_line_end_starts_next_line", "`\n        hello\n`", R"("        hello\n")"},
        ScriptCase{"doubled_backtick", "`I have a quote \" as well as a back-tick `` here.`",
                   R"("I have a quote \" as well as a back-tick ` here.")"},
        ScriptCase{"char_literals", R"(['a', '\n', '\u0041', '❤'])", R"(['a', '\n', 'A', '❤'])"},
        ScriptCase{"type_of_string_and_char", "[type_of(\"x\"), type_of('c')]", R"(["string", "char"])"},
        ScriptCase{"raw_string", R"~(#"a "quoted" \t\x42 ${x}"#)~", R"~("a \"quoted\" \\t\\x42 ${x}")~"},
        ScriptCase{"raw_string_with_more_hashes", R"~(##"ends with "# here"##)~", R"~("ends with \"# here")~"},
        ScriptCase{"raw_string_across_lines", "#\"one\ntwo\"#", R"("one\ntwo")"},
        ScriptCase{"raw_string_as_map_key", R"~(#{#"a b"#: 1}["a b"])~", "1"},
        ScriptCase{"unterminated_raw_string", R"~(#"never closed)~", "!Syntax"},
        ScriptCase{"bad_escape", R"("\q")", "!Syntax"}, ScriptCase{"unterminated", "\"abc", "!Syntax"},
        ScriptCase{"raw_newline_in_string", "\"a\nb\"", "!Syntax"}, ScriptCase{"empty_char", "''", "!Syntax"},
        ScriptCase{"two_chars", "'ab'", "!Syntax"}),
    rhai_test::case_name);

INSTANTIATE_TEST_SUITE_P(
    Interpolation, Strings,
    testing::Values(
        ScriptCase{"simple", "let x = 42; let y = 123; `x = ${x} and y = ${y}.`", R"("x = 42 and y = 123.")"},
        ScriptCase{
            "desugars_to_concatenation",
            "let x = 42; let y = 123; `x = ${x} and y = ${y}.` == (\"x = \" + {x} + \" and y = \" + {y} + \".\")",
            "true"},
        ScriptCase{"blocks_and_nesting", R"(let x = 42; let y = 123;
let s = `
Undeniable logic:
1) Hello, ${let w = `${x} world`; if x > 1 { w += "s" } w}!
2) If ${y} > ${x} then it is ${y > x}!
`;
s)",
                   R"("Undeniable logic:\n1) Hello, 42 worlds!\n2) If 123 > 42 then it is true!\n")"},
        ScriptCase{"names", R"(let name = "Bob"; let middle_initial = 'C'; let last = "Davis";
`${name} ${middle_initial}. ${last}`)",
                   R"("Bob C. Davis")"},
        ScriptCase{"record", R"(let full_name = "Bob C. Davis"; let age = 42; `${full_name}: age ${age}`)",
                   R"("Bob C. Davis: age 42")"},
        ScriptCase{"values_use_to_string", "`${()}|${1.0}|${[1, \"a\"]}|${'c'}`", R"("|1.0|[1, \"a\"]|c")"},
        ScriptCase{"map_literal_inside", "`${#{a: 1}.a}`", R"("1")"},
        ScriptCase{"unterminated_interpolation", "`a ${1 + 2", "!Syntax"}),
    rhai_test::case_name);

INSTANTIATE_TEST_SUITE_P(
    Indexing, Strings,
    testing::Values(
        ScriptCase{"from_the_start", R"(let record = "Bob C. Davis: age 42"; record[4])", "'C'"},
        ScriptCase{"from_the_end", R"(let record = "Bob C. Davis: age 42"; record[-4])", "'e'"},
        ScriptCase{"literal", R"("foo"[0])", "'f'"}, ScriptCase{"expression", R"(("foo" + "bar")[5])", "'r'"},
        ScriptCase{"append_escape", R"(let record = "Bob C. Davis: age 42"; record += " \u2764\n"; record)",
                   R"("Bob C. Davis: age 42 ❤\n")"},
        ScriptCase{"set_character", R"(let record = "Bob C. Davis: age 42 ❤"; record[4] = '\x58'; record)",
                   R"("Bob X. Davis: age 42 ❤")"},
        ScriptCase{"containment",
                   R"(let record = "Bob X. Davis: age 42"; ["Davis" in record, 'X' in record, 'C' in record])",
                   "[true, true, false]"},
        ScriptCase{"characters_not_bytes", R"("a❤b"[2])", "'b'"},
        ScriptCase{"out_of_bounds", R"("abc"[3])", "!IndexOutOfBounds:String index 3 out of bounds: only 3 characters"},
        ScriptCase{"negative_out_of_bounds", R"("abc"[-4])", "!IndexOutOfBounds"},
        ScriptCase{"literal_index_must_be_an_integer", R"("abc"["a"])", "!Syntax"},
        ScriptCase{"index_must_be_an_integer", R"(let s = "abc"; s["a"])", "!TypeMismatch"},
        ScriptCase{"range_of_characters", R"(let s = "héllo"; [s[1..3], s[..2], s[3..], s[1..=1], s[9..], s[..]])",
                   R"(["él", "hé", "lo", "é", "", "héllo"])"},
        ScriptCase{"assign_a_range", R"(let s = "hello"; s[1..2] = "i"; s)", R"("hillo")"},
        ScriptCase{"range_of_a_literal", R"("hello"[1..3])", R"("el")"},
        ScriptCase{"assign_a_longer_text_to_a_range", R"(let s = "héllo"; s[1..=3] = "EAVE"; s[..1] = 'J'; s)",
                   R"("JEAVEo")"},
        ScriptCase{"append_to_a_range", R"(let s = "abc"; s[..1] += "x"; s)", R"("axbc")"},
        ScriptCase{"range_needs_a_text", R"(let s = "abc"; s[0..1] = 5;)", "!TypeMismatch"},
        ScriptCase{"iterate_characters", R"(let out = []; for ch in "h❤y" { out.push(ch) } out)", "['h', '❤', 'y']"}),
    rhai_test::case_name);

INSTANTIATE_TEST_SUITE_P(
    Functions, Strings,
    testing::Values(
        ScriptCase{
            "book_example", R"(let full_name = " Bob C. Davis ";
let r = [full_name.len];
full_name.trim(); r.push(full_name.len); r.push(full_name);
full_name.pad(15, '$'); r.push(full_name.len); r.push(full_name);
let n = full_name.index_of('$'); r.push(n);
r.push(full_name.index_of("$$", n + 1));
r.push(full_name.sub_string(n, 3));
r.push(full_name.sub_string(n..n+3));
full_name.truncate(6); r.push(full_name.len); r.push(full_name);
full_name.replace("Bob", "John"); r.push(full_name.len); r.push(full_name);
r.push(full_name.contains('C')); r.push(full_name.contains("John"));
full_name.crop(5); r.push(full_name);
full_name.crop(0, 1); r.push(full_name);
full_name.clear(); r.push(full_name.len);
r)",
            R"([14, 12, "Bob C. Davis", 15, "Bob C. Davis$$$", 12, 13, "$$$", "$$$", 6, "Bob C.", 7, "John C.", true, true, "C.", "C", 0])"},
        ScriptCase{"len_counts_characters", R"(let s = "héllo"; [s.len, s.bytes, s.len()])", "[5, 6, 5]"},
        ScriptCase{"is_empty", R"(["".is_empty, "a".is_empty()])", "[true, false]"},
        ScriptCase{"case", R"(["Straße".to_upper(), "ÀB".to_lower(), 'a'.to_upper()])", R"(["STRASSE", "àb", 'A'])"},
        ScriptCase{"make_upper_changes_in_place", R"(let s = "abc"; s.make_upper(); s)", R"("ABC")"},
        ScriptCase{"starts_and_ends",
                   R"(["hello".starts_with("he"), "hello".ends_with("lo"), "hello".starts_with("lo")])",
                   "[true, true, false]"},
        ScriptCase{"index_of_missing", R"("hello".index_of('z'))", "-1"},
        ScriptCase{"index_of_in_characters", R"("❤❤x".index_of("x"))", "2"},
        ScriptCase{"index_of_from_end", R"("abcabc".index_of('a', -3))", "3"},
        ScriptCase{"sub_string_to_end", R"("hello".sub_string(2))", R"("llo")"},
        ScriptCase{"sub_string_from_end", R"("hello".sub_string(-3, 2))", R"("ll")"},
        ScriptCase{"sub_string_past_end", R"("hello".sub_string(3, 100))", R"("lo")"},
        ScriptCase{"sub_string_inclusive_range", R"("hello".sub_string(1..=3))", R"("ell")"},
        // A range takes characters "from beginning if <= 0, to end if >= length": a
        // negative end is no count from the end, so it ends at the start.
        ScriptCase{
            "sub_string_range_negative_end",
            R"(let s = "hello"; [s.sub_string(1..-1), s.sub_string(1..=-1), s.sub_string(-9..2), s.sub_string(3..99)])",
            R"(["", "", "he", "lo"])"},
        // Indexing by a range counts a negative bound from the end, as an index does.
        ScriptCase{"range_index_negative_end",
                   R"(let s = "hello"; [s[1..-1], s[-3..-1], s[1..=-1], s[-9..2], s[3..99], s[2..-9]])",
                   R"(["ell", "ll", "ello", "he", "lo", ""])"},
        ScriptCase{"literal_range_index_negative_end", R"("hello"[1..-1])", R"("ell")"},
        // Rhai's own test-suite: an inclusive end counted from the end that falls on the start gives nothing.
        ScriptCase{"inclusive_range_index_negative_end_at_the_start", R"(let y = "hello"; y[1..=-4])", R"("")"},
        ScriptCase{
            "inclusive_range_index_negative_ends",
            R"(let y = "hello"; [y[1..=-3], y[0..=-5], y[0..=-1], y[2..=-9], "a"[0..=-1], "a"[0..=-9], y[1..=1]])",
            R"(["el", "", "hello", "", "a", "a", "e"])"},
        ScriptCase{"assign_a_range_with_a_negative_end", R"(let s = "hello"; s[1..-1] = "X"; s)", R"("hXo")"},
        ScriptCase{"inclusive_range_open_at_both_ends",
                   R"(let y = "hello"; let r = [y[..=], y[1..=]]; crop(y, ..=); r.push(y); y[..=] = "x"; r.push(y); r)",
                   R"(["hello", "ello", "hello", "x"])"},
        // A string joined where it was built leaves every other holder of it alone.
        ScriptCase{
            "joins_leave_their_operands",
            R"(let a = "x"; let b = a + "y"; let c = (a + "y") + b; let d = c + c; let f = || d + "!"; [a, b, c, d, f.call(), d])",
            R"(["x", "xy", "xyxy", "xyxyxyxy", "xyxyxyxy!", "xyxyxyxy"])"},
        ScriptCase{"crop_range_negative_end", R"(let s = "hello"; s.crop(2..-2); s)", R"("")"},
        ScriptCase{"split_by_string", R"("a,b,,c".split(","))", R"(["a", "b", "", "c"])"},
        ScriptCase{"split_by_char_with_limit", R"("a,b,c".split(',', 2))", R"(["a", "b,c"])"},
        ScriptCase{"split_whitespace", "\"  one two\\tthree \".split()", R"(["one", "two", "three"])"},
        ScriptCase{"split_at_position", R"("hello".split(2))", R"(["he", "llo"])"},
        ScriptCase{"split_rev", R"("a.b.c".split_rev("."))", R"(["c", "b", "a"])"},
        ScriptCase{"split_rev_with_limit", R"("a.b.c".split_rev('.', 2))", R"(["c", "a.b"])"},
        ScriptCase{"to_chars", R"("a❤".to_chars())", "['a', '❤']"},
        ScriptCase{"get_and_set", R"(let s = "abc"; s.set(-1, 'z'); [s, s.get(0), s.get(9)])", R"(["abz", 'a', ()])"},
        ScriptCase{"pop", R"(let s = "abc❤"; let c = s.pop(); [c, s, s.pop(2), s])", R"(['❤', "abc", "bc", "a"])"},
        ScriptCase{"pop_empty", R"("".pop())", "()"},
        ScriptCase{"remove", R"(let s = "banana"; s.remove("an"); s)", R"("ba")"},
        ScriptCase{"append", R"(let s = "n="; s.append(5); s)", R"("n=5")"},
        ScriptCase{"replace_char", R"(let s = "a-b-c"; s.replace('-', "+"); s)", R"("a+b+c")"},
        ScriptCase{"pad_with_string", R"(let s = "x"; s.pad(4, "ab"); s)", R"("xabab")"},
        ScriptCase{"pad_shorter_does_nothing", R"(let s = "hello"; s.pad(3, '-'); s)", R"("hello")"},
        ScriptCase{"chars_part", R"(let out = ""; for c in "hello, world!".chars(2, 5) { out += c } out)",
                   R"("llo, ")"},
        ScriptCase{"chars_range", R"(let s = "hello"; let out = []; for c in s.chars(2..s.len) { out += c } out)",
                   "['l', 'l', 'o']"},
        ScriptCase{"trim_unicode_space", "let s = \"\\u3000 x \\u00a0\"; s.trim(); s", R"("x")"},
        ScriptCase{"methods_on_copies_leave_the_original", R"(let a = "abc"; let b = a; b.clear(); a)", R"("abc")"},
        ScriptCase{"unknown_method", R"("abc".frobnicate(1))", "!FunctionNotFound:frobnicate (string, i64)"}),
    rhai_test::case_name);

}  // namespace
