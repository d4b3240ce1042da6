// BLOBs and integers as bit-fields, from the book's chapters on BLOBs and on
// integers as bit-fields.
#include "script_case.hpp"

namespace {

using rhai_test::ScriptCase;

class Blobs : public testing::TestWithParam<ScriptCase> {};

TEST_P(Blobs, GiveTheBooksResult) {
    rhai::Engine engine;
    rhai_test::expect_case(engine, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Book, Blobs,
    testing::Values(
        ScriptCase{"create", "[blob(), blob(3), blob(2, 42), type_of(blob())]", R"([[], [000000], [2a2a], "blob"])"},
        ScriptCase{"write_be_and_print", R"(let buf = blob(12, 0);
buf.write_be(0, 8, 0xab_cd_ef_12_34_56_78_90);
buf.write_be(8, 8, 0x0a_0b_0c_0d_00_00_00_00);
[buf.to_string(), buf[3] == 0x12, buf[10] == 0x0c])",
                   R"(["[abcdef1234567890 0a0b0c0d]", true, true])"},
        ScriptCase{"command_buffer", R"(let buf = blob(16, 0);
let text = "foo & bar";
buf[0] = 0x42;
buf[1] = text.len();
buf.write(2..14, text);
buf.write_le(14, 2, 0xabcd);
buf)",
                   "[4209666f6f202620 626172000000cdab]"},
        ScriptCase{"write_utf8_and_write_ascii", R"(let a = blob(6, 0); a.write_utf8(1..=5, "héllo");
let b = blob(6, 0); b.write_ascii(1, 4, "héllo");
let c = blob(3, 0); c.write_ascii(0..9, "ab"); c.write_utf8(2, 5, "xyz");
[a, b, c])",
                   "[[0068c3a96c6c], [00686c6c6f00], [616278]]"},
        ScriptCase{"bytes_keep_the_lowest_eight_bits",
                   "let b = blob(1); b[0] = 0x1ff; b.push(-1); [b[0], b[-1], b.len()]", "[255, 255, 2]"},
        ScriptCase{"index_out_of_bounds", "let b = blob(2); b[2]", "!IndexOutOfBounds"},
        ScriptCase{"push_append_plus", R"(let b = blob(); b.push(1); b += 2; b += blob(2, 3); b.append(blob(1, 4));
[b, b + blob(1, 9), b.len])",
                   "[[0102030304], [010203030409], 5]"},
        ScriptCase{"equality", "[blob(2, 1) == blob(2, 1), blob(2, 1) != blob(1, 1)]", "[true, true]"},
        ScriptCase{"insert_pop_shift_remove", R"(let b = blob(3, 7); b.insert(0, 1); b.insert(99, 9);
let r = [b.pop(), b.shift(), b.remove(1), b, blob().pop()];
r)",
                   "[9, 1, 7, [0707], 0]"},
        ScriptCase{"extract_drain_retain_splice", R"(let b = blob(); for i in 0..6 { b.push(i); }
let r = [b.extract(1..3), b.extract(4), b.extract(1, 2)];
let c = b; r.push(c.drain(1, 2)); r.push(c);
let d = b; r.push(d.retain(1..=2)); r.push(d);
let e = b; e.splice(0..2, blob(1, 9)); r.push(e);
r)",
                   "[[0102], [0405], [0102], [0102], [00030405], [00030405], [0102], [0902030405]]"},
        ScriptCase{"parse_numbers", R"(let b = blob(16); b.write_le(0, 8, 258); b.write_be(8, 8, 1.5);
[b.parse_le_int(0, 2), b.parse_le_int(0..8), b.parse_be_int(0, 1), b.parse_be_float(8, 8), b.parse_le_int(0, 0)])",
                   "[258, 258, 144115188075855872, 1.5, 0]"},
        ScriptCase{"contains_and_in", "let b = blob(2, 5); [b.contains(5), 5 in b, 6 in b, 300 in b]",
                   "[true, true, false, false]"},
        ScriptCase{"for_over_bytes", "let s = 0; for x in blob(3, 2) { s += x; } s", "6"},
        ScriptCase{"strings_and_blobs", R"(let b = "héllo".to_blob(); [b.len(), b.as_string(), "x" + b, b + "!"])",
                   R"([6, "héllo", "xhéllo", "héllo!"])"},
        ScriptCase{"truncate_chop_pad_reverse_clear", R"(let b = blob(); for i in 0..5 { b.push(i); }
b.truncate(4); let r = [b]; b.chop(3); r.push(b); b.pad(5, 9); r.push(b); b.reverse(); r.push(b); b.clear(); r.push(b);
r)",
                   "[[00010203], [010203], [0102030909], [0909030201], []]"},
        ScriptCase{"split", "let b = blob(4, 1); let c = b.split(1); [b, c]", "[[01], [010101]]"},
        ScriptCase{"to_json", "#{b: blob(2, 7)}.to_json()", R"("{\"b\":[7,7]}")"},
        ScriptCase{"copies_are_independent", "let a = blob(1); let b = a; b[0] = 5; [a, b]", "[[00], [05]]"}),
    rhai_test::case_name);

INSTANTIATE_TEST_SUITE_P(
    BitFields, Blobs,
    testing::Values(
        ScriptCase{"index_bits", "let x = 0b1010; [x[0], x[1], x[3], x[-1], (-1)[-64]]",
                   "[false, true, true, false, true]"},
        ScriptCase{"range_of_bits",
                   "let value = 0xabc; [value[4..=11], value[0..4], value.get_bits(4..=11), value[60..]]",
                   "[171, 12, 171, 0]"},
        ScriptCase{"book_example", R"(let value = 0b1010_1010_1011;
let command = value.get_bits(0, 3);
let flag = value[3];
let data = value[4..=11];
let reserved = value.get_bits(-4);
value[4..=11] = data / 2;
value[3] = !flag;
[command, flag, data, reserved, value])",
                   "[3, true, 170, 0, 1363]"},
        ScriptCase{"set_bit_and_bits",
                   R"(let x = 0; x.set_bit(3, true); x.set_bit(-1, true); let y = 0; y.set_bits(4, 4, 0xff);
let z = 0xff; z.set_bits(0..4, 0); [x, y, z, x.get_bit(3), x.get_bit(2)])",
                   "[-9223372036854775800, 240, 240, true, false]"},
        ScriptCase{"bit_out_of_bounds", "let x = 1; x[64]", "!IndexOutOfBounds"},
        ScriptCase{"negative_bit_out_of_bounds", "let x = 1; x.get_bit(-65)", "!IndexOutOfBounds"},
        // A range must lie within the 64 bits, as in Rhai: neither end is clamped.
        ScriptCase{"range_past_the_bits", "let x = 1; x[70..80]", "!IndexOutOfBounds:Bit-field index 70 out of bounds"},
        ScriptCase{"open_range_past_the_bits", "let x = 1; x[64..]", "!IndexOutOfBounds"},
        ScriptCase{"get_bits_of_a_range_past_the_bits", "let x = 1; x.get_bits(64..=70)", "!IndexOutOfBounds"},
        ScriptCase{"set_a_range_past_the_bits", "let x = 1; x[70..80] = 1;", "!IndexOutOfBounds"},
        ScriptCase{"set_bits_of_a_range_past_the_bits", "let x = 1; x.set_bits(64..66, 1);", "!IndexOutOfBounds"},
        ScriptCase{"iterate_a_range_past_the_bits", "for b in 1.bits(65..66) {}", "!IndexOutOfBounds"},
        ScriptCase{"range_ending_past_the_bits", "let x = 10; x[1..99]",
                   "!IndexOutOfBounds:Bit-field index 99 out of bounds"},
        ScriptCase{"inclusive_range_ending_past_the_bits", "let x = 10; x[0..=64]", "!IndexOutOfBounds"},
        ScriptCase{"range_starting_below_zero", "let x = 10; x[-1..3]",
                   "!IndexOutOfBounds:Bit-field index -1 out of bounds"},
        ScriptCase{"get_bits_of_a_range_ending_past_the_bits", "let x = 10; x.get_bits(1..99)", "!IndexOutOfBounds"},
        ScriptCase{"set_a_range_ending_past_the_bits", "let x = 10; x[1..65] = 1;", "!IndexOutOfBounds"},
        ScriptCase{"ranges_up_to_the_last_bit", "let x = -1; [x[60..64], x[60..=63], x[..3], x[62..], 10[1..=3]]",
                   "[15, 15, 7, 3, 5]"},
        ScriptCase{"bit_needs_a_bool", "let x = 1; x[0] = 1;", "!TypeMismatch"},
        ScriptCase{"iterate_bits", R"(let out = []; for b in 0b1101.bits(0, 4) { out.push(b); }
let n = 0; for b in 5.bits { if b { n += 1; } }
let m = []; for b in 6.bits(1..=2) { m.push(b); }
[out, n, m])",
                   "[[true, false, true, true], 2, [true, true]]"},
        ScriptCase{"compound_bit_assignment", "let x = 0b0110; x[1..3] += 1; let y = 0b0010; y[1..3] += 1; [x, y]",
                   "[0, 4]"},
        ScriptCase{"bits_in_a_map", "let m = #{flags: 0}; m.flags[2] = true; m.flags", "4"}),
    rhai_test::case_name);

}  // namespace
