// Standard library: BLOBs (byte arrays) and integers used as bit-fields. Bytes
// are integers of which only the lowest 8 bits count; positions follow the
// array rules (from the end when negative).
#include <algorithm>
#include <bit>
#include <cstring>

#include "stdlib.hpp"
#include "utf8.hpp"

namespace rhai::detail {

using namespace lib;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Makes the function available under its name and under the get$ form of it. params is copied for
// the first entry and moved into the second, so the two calls cannot trade places as written.
void def_prop(NativeTable& t, const std::string& name, std::vector<ParamKind> params, BuiltinFn fn) {
    def(t, name, params, fn);
    def(t, "get$" + name, std::move(params), fn);
}

constexpr ParamKind BLB = kind_of(Type::Blob);

// Takes the argument's index because append and splice read a second blob. The reference points
// into the blob's own storage, so it should not be used after that blob has been changed.
const Bytes& bytes_of(Value** a, int i) { return blob_obj(*a[i])->bytes; }
std::int64_t size_of(Value** a) { return static_cast<std::int64_t>(bytes_of(a, 0).size()); }
// Keeps the lowest 8 bits, so no integer is refused: 300 becomes 44, 256 becomes 0 and -1 becomes
// 255.
std::uint8_t byte_of(std::int64_t v) { return static_cast<std::uint8_t>(v & 0xFF); }

// Blobs are held to the same limit as arrays, one byte counting as one item. The writers call it
// with the final size before they touch the blob.
void check_size(Interp& in, std::size_t n) {
    if (in.checks_data()) {
        in.check_array_size(n);
    }
}

Value blob_new(Interp&, Value**) { return make_blob({}); }
Value blob_sized(Interp& in, Value** a) {
    // A negative size gives an empty blob. The clamp must come before the cast to size_t, where -1
    // would become an enormous size.
    const std::int64_t n = std::max<std::int64_t>(int_arg(a, 0), 0);
    check_size(in, static_cast<std::size_t>(n));
    return make_blob(Bytes(static_cast<std::size_t>(n), 0));
}
Value blob_filled(Interp& in, Value** a) {
    const std::int64_t n = std::max<std::int64_t>(int_arg(a, 0), 0);
    check_size(in, static_cast<std::size_t>(n));
    // The fill value is reduced like any other byte: a size of 4 with the value 258 gives four
    // bytes of 2.
    return make_blob(Bytes(static_cast<std::size_t>(n), byte_of(int_arg(a, 1))));
}

Value blob_len(Interp&, Value** a) { return Value(size_of(a)); }
Value blob_is_empty(Interp&, Value** a) { return Value(bytes_of(a, 0).empty()); }

Value blob_push(Interp& in, Value** a) {
    // The size after the push is worked out once, so that the limit check and blob_grow agree on
    // it. Also registered as append for a single integer.
    const std::size_t size = bytes_of(a, 0).size() + 1;
    check_size(in, size);
    blob_grow(*a[0], size).push_back(byte_of(int_arg(a, 1)));
    return {};
}

Value blob_append(Interp& in, Value** a) {
    // A copy, since a blob can be appended to itself: the insert below would then read from the
    // vector it is enlarging, which is not allowed for a vector's own range.
    const Bytes more = bytes_of(a, 1);
    check_size(in, bytes_of(a, 0).size() + more.size());
    Bytes& b = blob_grow(*a[0], bytes_of(a, 0).size() + more.size());
    b.insert(b.end(), more.begin(), more.end());
    return {};
}

Value blob_append_string(Interp& in, Value** a) {
    // A view is enough here, as the text belongs to a string and not to the blob that grows. Its
    // bytes are added as they are, so a character outside ASCII adds more than one.
    const std::string_view s = str_arg(a, 1);
    check_size(in, bytes_of(a, 0).size() + s.size());
    Bytes& b = blob_grow(*a[0], bytes_of(a, 0).size() + s.size());
    b.insert(b.end(), s.begin(), s.end());
    return {};
}

Value blob_insert(Interp& in, Value** a) {
    check_size(in, bytes_of(a, 0).size() + 1);
    // The position is fixed against the size before growth. It may equal that size, in which case
    // the byte goes to the end.
    const std::int64_t pos = start_of(int_arg(a, 1), size_of(a));
    Bytes& b = blob_grow(*a[0], bytes_of(a, 0).size() + 1);
    b.insert(b.begin() + pos, byte_of(int_arg(a, 2)));
    return {};
}

Value blob_pop(Interp&, Value** a) {
    // An empty blob gives 0, not a unit value as with arrays, so the result cannot be told from a
    // stored zero byte. blob_shift, blob_remove and blob_get answer in the same way.
    if (bytes_of(a, 0).empty()) {
        return Value(0);
    }
    Bytes& b = blob_mut(*a[0]);
    const std::uint8_t v = b.back();
    b.pop_back();
    return Value(static_cast<std::int64_t>(v));
}

Value blob_shift(Interp&, Value** a) {
    if (bytes_of(a, 0).empty()) {
        return Value(0);
    }
    Bytes& b = blob_mut(*a[0]);
    const std::uint8_t v = b.front();
    b.erase(b.begin());
    return Value(static_cast<std::int64_t>(v));
}

Value blob_remove(Interp&, Value** a) {
    const std::int64_t n = size_of(a);
    std::int64_t pos = int_arg(a, 1);
    if (pos < 0) {
        pos += n;
    }
    if (pos < 0 || pos >= n) {
        return Value(0);
    }
    Bytes& b = blob_mut(*a[0]);
    // Read before the erase, after which this index belongs to the following byte.
    const std::uint8_t v = b[static_cast<std::size_t>(pos)];
    b.erase(b.begin() + pos);
    return Value(static_cast<std::int64_t>(v));
}

Value blob_get(Interp&, Value** a) {
    const std::int64_t n = size_of(a);
    std::int64_t pos = int_arg(a, 1);
    if (pos < 0) {
        pos += n;
    }
    return pos < 0 || pos >= n ? Value(0) : Value(static_cast<std::int64_t>(bytes_of(a, 0)[pos]));
}

Value blob_set(Interp&, Value** a) {
    const std::int64_t n = size_of(a);
    std::int64_t pos = int_arg(a, 1);
    if (pos < 0) {
        pos += n;
    }
    // Positions outside the blob are ignored without an error. After the adjustment above, -1 on 4
    // bytes is 3, while -5 is -1 and changes nothing.
    if (pos >= 0 && pos < n) {
        blob_mut(*a[0])[static_cast<std::size_t>(pos)] = byte_of(int_arg(a, 2));
    }
    return {};
}

Value blob_reverse(Interp&, Value** a) {
    Bytes& b = blob_mut(*a[0]);
    std::reverse(b.begin(), b.end());
    return {};
}

Value blob_pad(Interp& in, Value** a) {
    const std::int64_t target = int_arg(a, 1);
    // Returns before any cast, so a negative target cannot wrap around; beyond this point target
    // is greater than the current size.
    if (target <= size_of(a)) {
        return {};
    }
    check_size(in, static_cast<std::size_t>(target));
    blob_grow(*a[0], static_cast<std::size_t>(target)).resize(static_cast<std::size_t>(target), byte_of(int_arg(a, 2)));
    return {};
}

Value blob_clear(Interp&, Value** a) {
    *a[0] = make_blob({});
    return {};
}

Value blob_truncate(Interp&, Value** a) {
    const std::int64_t keep = std::max<std::int64_t>(int_arg(a, 1), 0);
    if (keep < size_of(a)) {
        blob_mut(*a[0]).resize(static_cast<std::size_t>(keep));
    }
    return {};
}

Value blob_chop(Interp&, Value** a) {
    const std::int64_t keep = std::max<std::int64_t>(int_arg(a, 1), 0);
    const std::int64_t n = size_of(a);
    if (keep < n) {
        Bytes& b = blob_mut(*a[0]);
        // Keeps the end of the blob: with 6 bytes and keep = 4, the first 2 go. A negative keep
        // was raised to 0 above and removes them all.
        b.erase(b.begin(), b.begin() + (n - keep));
    }
    return {};
}

Value blob_contains(Interp&, Value** a) {
    const Bytes& b = bytes_of(a, 0);
    const std::int64_t v = int_arg(a, 1);
    // The value is compared as a whole number here, not cut to 8 bits. Looking for 256 gives false
    // even where a 0 is stored, although pushing 256 stores 0. Without the range test the cast
    // would make the two match.
    return Value(v >= 0 && v <= 255 && std::find(b.begin(), b.end(), static_cast<std::uint8_t>(v)) != b.end());
}

Value blob_split(Interp&, Value** a) {
    const std::int64_t pos = start_of(int_arg(a, 1), size_of(a));
    Bytes& b = blob_mut(*a[0]);
    // The tail has to be copied out before the resize discards it. At pos = 0 the whole content is
    // returned and the blob is left empty.
    Bytes tail(b.begin() + pos, b.end());
    b.resize(static_cast<std::size_t>(pos));
    return make_blob(std::move(tail));
}

// The span must lie inside the blob with begin not after end, as the iterators are formed without
// another check. An empty span gives an empty blob.
Value extract_span(Value** a, Span sp) {
    const Bytes& b = bytes_of(a, 0);
    return make_blob(Bytes(b.begin() + sp.begin, b.begin() + sp.end));
}
Value blob_extract(Interp&, Value** a) {
    const std::int64_t n = size_of(a);
    return extract_span(a, span_of(int_arg(a, 1), n, n));
}
Value blob_extract_len(Interp&, Value** a) {
    return extract_span(a, span_of(int_arg(a, 1), int_arg(a, 2), size_of(a)));
}
Value blob_extract_range(Interp&, Value** a) { return extract_span(a, span_of_range(*range_obj(*a[1]), size_of(a))); }

Value drain_span(Value** a, Span sp) {
    Bytes& b = blob_mut(*a[0]);
    Bytes removed(b.begin() + sp.begin, b.begin() + sp.end);
    b.erase(b.begin() + sp.begin, b.begin() + sp.end);
    return make_blob(std::move(removed));
}
Value blob_drain_len(Interp&, Value** a) { return drain_span(a, span_of(int_arg(a, 1), int_arg(a, 2), size_of(a))); }
Value blob_drain_range(Interp&, Value** a) { return drain_span(a, span_of_range(*range_obj(*a[1]), size_of(a))); }

Value retain_span(Value** a, Span sp) {
    Bytes& b = blob_mut(*a[0]);
    // Joins the parts before and after the span: from [1, 2, 3, 4, 5] and the span 1 to 3, removed
    // gets [1] and then [4, 5], while kept gets [2, 3]. Both are copied out before b is
    // overwritten.
    Bytes removed(b.begin(), b.begin() + sp.begin);
    removed.insert(removed.end(), b.begin() + sp.end, b.end());
    Bytes kept(b.begin() + sp.begin, b.begin() + sp.end);
    b = std::move(kept);
    return make_blob(std::move(removed));
}
Value blob_retain_len(Interp&, Value** a) { return retain_span(a, span_of(int_arg(a, 1), int_arg(a, 2), size_of(a))); }
Value blob_retain_range(Interp&, Value** a) { return retain_span(a, span_of_range(*range_obj(*a[1]), size_of(a))); }

Value splice_span(Interp& in, Value** a, Span sp, const Bytes& with) {
    // This is the size once the span has been replaced: 8 bytes, 3 of them replaced by 1, give 6.
    // The same number serves the limit check and blob_grow.
    const std::size_t size = bytes_of(a, 0).size() - static_cast<std::size_t>(sp.end - sp.begin) + with.size();
    check_size(in, size);
    // Copied because the replacement may be the blob being edited, whose bytes the erase below
    // shifts.
    const Bytes insert = with;
    Bytes& b = blob_grow(*a[0], size);
    b.erase(b.begin() + sp.begin, b.begin() + sp.end);
    b.insert(b.begin() + sp.begin, insert.begin(), insert.end());
    return {};
}
Value blob_splice(Interp& in, Value** a) {
    return splice_span(in, a, span_of(int_arg(a, 1), int_arg(a, 2), size_of(a)), bytes_of(a, 3));
}
Value blob_splice_range(Interp& in, Value** a) {
    return splice_span(in, a, span_of_range(*range_obj(*a[1]), size_of(a)), bytes_of(a, 2));
}

// Up to eight bytes of the span as an unsigned number, missing bytes as zeros.
std::uint64_t read_bytes(const Bytes& b, Span sp, bool little) {
    // Bytes of the span beyond the eighth are ignored, as more would not fit into 64 bits.
    const std::int64_t n = std::min<std::int64_t>(sp.end - sp.begin, 8);
    std::uint8_t buf[8] = {};
    for (std::int64_t k = 0; k < n; ++k) {
        buf[k] = b[static_cast<std::size_t>(sp.begin + k)];
    }
    std::uint64_t v = 0;
    for (int k = 0; k < 8; ++k) {
        // A short span fills buf from the front, so its meaning depends on the byte order. The
        // bytes 1, 2 read as little-endian give 0x0201 = 513; as big-endian they are the two
        // highest bytes, giving 0x0102000000000000.
        v |= static_cast<std::uint64_t>(little ? buf[k] : buf[7 - k]) << (8 * k);
    }
    return v;
}

// Writes the eight bytes of v in the byte order asked for into the span, as many
// as fit.
void write_bytes(Bytes& b, Span sp, std::uint64_t v, bool little) {
    const std::int64_t n = std::min<std::int64_t>(sp.end - sp.begin, 8);
    for (std::int64_t k = 0; k < n; ++k) {
        // Big-endian starts with the highest byte, so a short span receives the top of the number:
        // 1 written into two bytes gives 0, 0, but 1, 0 in little-endian. This mirrors read_bytes,
        // so a value written to a full eight-byte span reads back unchanged.
        const int shift = little ? static_cast<int>(8 * k) : static_cast<int>(8 * (7 - k));
        b[static_cast<std::size_t>(sp.begin + k)] = static_cast<std::uint8_t>(v >> shift);
    }
}

// Here and in range_span the span comes from the arguments after the blob, either two integers or
// one range. The templates below choose between them with Ranged, which must match the parameter
// kinds in register_blobs.
Span len_span(Value** a) { return span_of(int_arg(a, 1), int_arg(a, 2), size_of(a)); }
Span range_span(Value** a) { return span_of_range(*range_obj(*a[1]), size_of(a)); }

// The 64 bits are taken over as a signed number. Eight bytes of 255 give -1, but a single 255
// gives 255 in little-endian and a negative number in big-endian, where it lands in the top byte.
template <bool Little, bool Ranged>
Value parse_int(Interp&, Value** a) {
    return Value(static_cast<std::int64_t>(read_bytes(bytes_of(a, 0), Ranged ? range_span(a) : len_span(a), Little)));
}

// Reinterprets the bits as a double and converts nothing, so the bytes have to hold a number in
// the double format. A span shorter than eight bytes is filled up with zero bits first.
template <bool Little, bool Ranged>
Value parse_float(Interp&, Value** a) {
    return Value(std::bit_cast<double>(read_bytes(bytes_of(a, 0), Ranged ? range_span(a) : len_span(a), Little)));
}

template <bool Little, bool Ranged>
Value write_number(Interp&, Value** a) {
    // The number follows the span, which takes one argument as a range and two as start and
    // length; hence index 2 or 3.
    const Value& v = *a[Ranged ? 2 : 3];
    // Anything but a float is read as an integer, which holds because the table registers these
    // functions for INT and FLT alone.
    const std::uint64_t bits = v.raw_type() == Type::Float ? std::bit_cast<std::uint64_t>(v.raw_float())
                                                           : static_cast<std::uint64_t>(v.raw_int());
    const Span sp = Ranged ? range_span(a) : len_span(a);
    write_bytes(blob_mut(*a[0]), sp, bits, Little);
    return {};
}

// A string's UTF-8 bytes into the span, as many as fit.
template <bool Ranged>
Value write_string(Interp&, Value** a) {
    const std::string_view s = str_arg(a, Ranged ? 2 : 3);
    const Span sp = Ranged ? range_span(a) : len_span(a);
    Bytes& b = blob_mut(*a[0]);
    // Counts bytes, not characters, so a span that is too short can end in the middle of a
    // multi-byte character. If the string is shorter, the rest of the span keeps its old bytes.
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(sp.end - sp.begin), s.size());
    std::memcpy(b.data() + sp.begin, s.data(), n);
    return {};
}

// Only the string's ASCII characters (the others are skipped), as many as fit.
template <bool Ranged>
Value write_ascii(Interp&, Value** a) {
    const std::string_view s = str_arg(a, Ranged ? 2 : 3);
    const Span sp = Ranged ? range_span(a) : len_span(a);
    Bytes& b = blob_mut(*a[0]);
    auto at = static_cast<std::size_t>(sp.begin);
    for (const char c : s) {
        if (at == static_cast<std::size_t>(sp.end)) {
            break;
        }
        // In UTF-8 all bytes of a character outside ASCII are 0x80 or higher, so testing byte by
        // byte drops it whole. It uses up no room either: "aéb" written into two bytes gives a and
        // b.
        if (static_cast<unsigned char>(c) < 0x80) {
            b[at++] = static_cast<std::uint8_t>(c);
        }
    }
    return {};
}

Value blob_as_string(Interp&, Value** a) {
    const Bytes& b = bytes_of(a, 0);
    // Invalid UTF-8 becomes U+FFFD, as Rust's lossy conversion does.
    const std::string_view raw(reinterpret_cast<const char*>(b.data()), b.size());
    std::string out;
    std::size_t i = 0;
    // The loop relies on decode_utf8 to move i forward with each call. The text can grow, since a
    // single invalid byte turns into the three bytes of U+FFFD.
    while (i < raw.size()) {
        append_utf8(out, decode_utf8(raw, i));
    }
    return make_string(std::move(out));
}

Value blob_to_array(Interp&, Value** a) {
    Array out;
    for (const std::uint8_t v : bytes_of(a, 0)) {
        out.emplace_back(static_cast<std::int64_t>(v));
    }
    return make_array(std::move(out));
}

Value string_to_blob(Interp&, Value** a) {
    const std::string_view s = str_arg(a, 0);
    return make_blob(Bytes(s.begin(), s.end()));
}

// --- bit-fields -----------------------------------------------------------------------

[[noreturn]] void bits_failed(Interp& in, std::int64_t pos) {
    // Does not return, so callers can go on after it as if the position were valid. The message
    // shows the position as the script gave it, including a negative one.
    in.raise(ErrorKind::IndexOutOfBounds,
             "Bit-field index " + std::to_string(pos) + " out of bounds: only 64 bits in the bit-field");
}

Value int_get_bit(Interp& in, Value** a) {
    std::int64_t bit = 0;
    // bit_number checks the position and stores the bit to use in bit, so the shift below works
    // with that and not with the raw argument.
    if (!bit_number(int_arg(a, 1), bit)) {
        bits_failed(in, int_arg(a, 1));
    }
    return Value(((static_cast<std::uint64_t>(int_arg(a, 0)) >> bit) & 1U) != 0);
}

Value int_set_bit(Interp& in, Value** a) {
    std::int64_t bit = 0;
    if (!bit_number(int_arg(a, 1), bit)) {
        bits_failed(in, int_arg(a, 1));
    }
    // The 1 must be 64 bits wide, as shifting a plain int would fail for the upper half of the
    // field.
    const std::uint64_t mask = std::uint64_t{1} << bit;
    const auto x = static_cast<std::uint64_t>(int_arg(a, 0));
    // The integer is changed in its own argument slot and nothing is returned. Starting from 5,
    // setting bit 1 gives 7 and clearing bit 0 gives 4.
    a[0]->set_int(static_cast<std::int64_t>(bool_arg(a, 2) ? x | mask : x & ~mask));
    return {};
}

// Turns a start and a count into a span or raises, so callers may use the result unchecked. The
// error names the start, not the count.
Span bits_of(Interp& in, std::int64_t start, std::int64_t count) {
    Span sp;
    if (!bit_span(start, count, sp)) {
        bits_failed(in, start);
    }
    return sp;
}

Value int_get_bits_to_end(Interp& in, Value** a) {
    // Asks for k_bits bits from the start on, which stands for "up to the end"; bit_span has to
    // cut the count there.
    return Value(get_bit_span(int_arg(a, 0), bits_of(in, int_arg(a, 1), k_bits)));
}
Value int_get_bits(Interp& in, Value** a) {
    return Value(get_bit_span(int_arg(a, 0), bits_of(in, int_arg(a, 1), int_arg(a, 2))));
}
Span range_bits(Interp& in, const Value& range) {
    Span sp;
    // A range has two ends, so bit_span reports through bad which position to name in the error.
    std::int64_t bad = 0;
    if (!bit_span(*range_obj(range), sp, bad)) {
        bits_failed(in, bad);
    }
    return sp;
}

Value int_get_bits_range(Interp& in, Value** a) { return Value(get_bit_span(int_arg(a, 0), range_bits(in, *a[1]))); }
Value int_set_bits(Interp& in, Value** a) {
    // The new integer is worked out in full before set_int stores it, so a span that raises leaves
    // the old value in place.
    a[0]->set_int(set_bit_span(int_arg(a, 0), bits_of(in, int_arg(a, 1), int_arg(a, 2)), int_arg(a, 3)));
    return {};
}
Value int_set_bits_range(Interp& in, Value** a) {
    a[0]->set_int(set_bit_span(int_arg(a, 0), range_bits(in, *a[1]), int_arg(a, 2)));
    return {};
}

// The iterator gets its own copy of the bits, so later changes to the integer do not show up in a
// running loop. It is created with a plain new and handed to Value::adopt, which takes over
// ownership; it must not be deleted here.
Value bits_iter(std::int64_t x, Span sp) {
    auto* it = new IterObj;
    it->kind = IterObj::Kind::Bits;
    it->bits = static_cast<std::uint64_t>(x);
    it->from = sp.begin;
    it->count = sp.end - sp.begin;
    return Value::adopt(Type::Iterator, it);
}
// The whole field needs no range check, so this form cannot raise, unlike the others that go
// through bits_of or range_bits.
Value int_bits(Interp&, Value** a) { return bits_iter(int_arg(a, 0), {0, k_bits}); }
Value int_bits_from(Interp& in, Value** a) { return bits_iter(int_arg(a, 0), bits_of(in, int_arg(a, 1), k_bits)); }
Value int_bits_len(Interp& in, Value** a) {
    return bits_iter(int_arg(a, 0), bits_of(in, int_arg(a, 1), int_arg(a, 2)));
}
Value int_bits_range(Interp& in, Value** a) { return bits_iter(int_arg(a, 0), range_bits(in, *a[1])); }

}  // namespace

// Many names are shared with the arrays and are told apart by the BLB kind of the first parameter.
// The template flags are Little first and Ranged second; Ranged has to be true exactly where RNG
// stands in the list, or the arguments would be read from the wrong slots.
void register_blobs(NativeTable& t) {
    def(t, "blob", {}, blob_new);
    def(t, "blob", {INT}, blob_sized);
    def(t, "blob", {INT, INT}, blob_filled);
    def_prop(t, "len", {BLB}, blob_len);
    def_prop(t, "is_empty", {BLB}, blob_is_empty);
    def(t, "push", {BLB, INT}, blob_push);
    def(t, "append", {BLB, BLB}, blob_append);
    def(t, "append", {BLB, INT}, blob_push);
    def(t, "append", {BLB, STR}, blob_append_string);
    def(t, "insert", {BLB, INT, INT}, blob_insert);
    def(t, "pop", {BLB}, blob_pop);
    def(t, "shift", {BLB}, blob_shift);
    def(t, "remove", {BLB, INT}, blob_remove);
    def(t, "get", {BLB, INT}, blob_get);
    def(t, "set", {BLB, INT, INT}, blob_set);
    def(t, "reverse", {BLB}, blob_reverse);
    def(t, "pad", {BLB, INT, INT}, blob_pad);
    def(t, "clear", {BLB}, blob_clear);
    def(t, "truncate", {BLB, INT}, blob_truncate);
    def(t, "chop", {BLB, INT}, blob_chop);
    def(t, "contains", {BLB, INT}, blob_contains);
    def(t, "split", {BLB, INT}, blob_split);
    def(t, "extract", {BLB, INT}, blob_extract);
    def(t, "extract", {BLB, INT, INT}, blob_extract_len);
    def(t, "extract", {BLB, RNG}, blob_extract_range);
    def(t, "drain", {BLB, INT, INT}, blob_drain_len);
    def(t, "drain", {BLB, RNG}, blob_drain_range);
    def(t, "retain", {BLB, INT, INT}, blob_retain_len);
    def(t, "retain", {BLB, RNG}, blob_retain_range);
    def(t, "splice", {BLB, INT, INT, BLB}, blob_splice);
    def(t, "splice", {BLB, RNG, BLB}, blob_splice_range);
    def(t, "parse_le_int", {BLB, INT, INT}, parse_int<true, false>);
    def(t, "parse_le_int", {BLB, RNG}, parse_int<true, true>);
    def(t, "parse_be_int", {BLB, INT, INT}, parse_int<false, false>);
    def(t, "parse_be_int", {BLB, RNG}, parse_int<false, true>);
    def(t, "parse_le_float", {BLB, INT, INT}, parse_float<true, false>);
    def(t, "parse_le_float", {BLB, RNG}, parse_float<true, true>);
    def(t, "parse_be_float", {BLB, INT, INT}, parse_float<false, false>);
    def(t, "parse_be_float", {BLB, RNG}, parse_float<false, true>);
    // Both number kinds share one implementation, which looks at the value's type at run time.
    for (const ParamKind n : {INT, FLT}) {
        def(t, "write_le", {BLB, INT, INT, n}, write_number<true, false>);
        def(t, "write_le", {BLB, RNG, n}, write_number<true, true>);
        def(t, "write_be", {BLB, INT, INT, n}, write_number<false, false>);
        def(t, "write_be", {BLB, RNG, n}, write_number<false, true>);
    }
    // write and write_utf8 are two names for the same functions; write_ascii differs by leaving
    // out characters.
    def(t, "write", {BLB, INT, INT, STR}, write_string<false>);
    def(t, "write", {BLB, RNG, STR}, write_string<true>);
    def(t, "write_utf8", {BLB, INT, INT, STR}, write_string<false>);
    def(t, "write_utf8", {BLB, RNG, STR}, write_string<true>);
    def(t, "write_ascii", {BLB, INT, INT, STR}, write_ascii<false>);
    def(t, "write_ascii", {BLB, RNG, STR}, write_ascii<true>);
    def(t, "as_string", {BLB}, blob_as_string);
    def(t, "to_array", {BLB}, blob_to_array);
    def(t, "to_blob", {STR}, string_to_blob);

    // The bit functions take an integer as their first parameter. The setters write back to that
    // argument, the getters return a value, and bits is also entered in its get$ form for the
    // whole field.
    def(t, "get_bit", {INT, INT}, int_get_bit);
    def(t, "set_bit", {INT, INT, BOOL}, int_set_bit);
    def(t, "get_bits", {INT, INT}, int_get_bits_to_end);
    def(t, "get_bits", {INT, INT, INT}, int_get_bits);
    def(t, "get_bits", {INT, RNG}, int_get_bits_range);
    def(t, "set_bits", {INT, INT, INT, INT}, int_set_bits);
    def(t, "set_bits", {INT, RNG, INT}, int_set_bits_range);
    def_prop(t, "bits", {INT}, int_bits);
    def(t, "bits", {INT, INT}, int_bits_from);
    def(t, "bits", {INT, INT, INT}, int_bits_len);
    def(t, "bits", {INT, RNG}, int_bits_range);
}

}  // namespace rhai::detail
