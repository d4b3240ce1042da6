// Bencode reader: never crashes, keeps raw bytes consistent, and the canonical
// re-encoding of anything it accepts reads back to the same canonical bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "swarmkeep/bencode/bencode.hpp"

using namespace swarmkeep_bencode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(reinterpret_cast<const std::byte*>(data), size);
    auto prefix = decode_prefix(input);
    auto whole = decode(input);
    if (whole.has_value() != (prefix.has_value() && prefix->consumed == size)) {
        std::abort();
    }
    if (!prefix) {
        return 0;
    }
    if (prefix->value.raw().size() != prefix->consumed || prefix->value.raw().data() != input.data()) {
        std::abort();
    }
    (void)debug_string(prefix->value);

    ByteBuffer canonical;
    Writer writer(canonical);
    writer.value(prefix->value);
    if (!writer.finish()) {
        std::abort();
    }
    auto again = decode(canonical);
    if (!again) {
        std::abort();
    }
    ByteBuffer twice;
    Writer second(twice);
    second.value(*again);
    if (!second.finish() || twice != canonical) {
        std::abort();
    }
    // The writer embeds what the reader accepted, byte for byte.
    ByteBuffer embedded;
    Writer raw(embedded);
    raw.raw(prefix->value.raw());
    if (!raw.finish() || embedded.size() != prefix->consumed) {
        std::abort();
    }
    return 0;
}
