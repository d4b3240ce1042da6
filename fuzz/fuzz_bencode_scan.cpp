// The bencoded value scanner on bytes from other programs' files: never reads
// past its input, and whatever it returns is a well-formed part of the input
// (a value it finds skips to exactly its own end, a walk stays in order).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/bencode_scan.hpp"

namespace scan = core::bencode_scan;
using scan::ByteView;

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

bool inside(ByteView part, ByteView whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// A value the scanner hands out is one complete value of its own.
void check_value(ByteView value, ByteView whole) {
    check(inside(value, whole));
    check(scan::skip_value(value, 0) == value.size());
    (void)scan::read_int(value);
    (void)scan::read_text(value);
    if (const auto bytes = scan::read_bytes(value)) {
        check(inside(*bytes, value));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(reinterpret_cast<const std::byte*>(data), size);
    if (const auto end = scan::skip_value(input, 0)) {
        check(*end <= size);
    }
    if (const auto s = scan::read_string(input, 0)) {
        check(inside(s->bytes, input) && s->end <= size);
    }
    (void)scan::read_int(input);
    (void)scan::read_text(input);
    scan::DictWalker walker(input);
    const std::byte* last = input.data();
    while (const auto entry = walker.next()) {
        check(inside(entry->key, input));
        check(entry->value.data() >= last);
        last = entry->value.data() + entry->value.size();
        check_value(entry->value, input);
        // The lookup agrees with the walk on the first entry of a key.
        const auto found = scan::dict_value(input, entry->key);
        check(found && inside(*found, input) && found->data() <= entry->value.data());
        check_value(*found, input);
    }
    for (const std::string_view key : {"info", "save_path", "qBt-category", "labels", "path"}) {
        if (const auto value = scan::dict_value(input, key)) {
            check_value(*value, input);
        }
    }
    return 0;
}
