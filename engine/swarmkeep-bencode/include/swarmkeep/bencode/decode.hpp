// The strict bencode reader (BEP 3). It copies nothing: every value refers into
// the input, and keeps the raw bytes it was read from.
//
// Refused: integers with a leading zero, "-0", a "+" sign or outside the signed
// 64-bit range; string lengths with a sign or a leading zero, or running past the
// end of the input (checked before anything is kept); dictionary keys that are
// not byte strings or are given twice; lists and dictionaries nested deeper than
// max_depth. Keys need not be sorted on input. Errors are swarmkeep::base::Error
// of kind protocol with an Errc code and the byte offset in the text
// ("integer with a leading zero at byte 3").
#pragma once

#include <cstddef>
#include <string_view>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/bencode/bytes.hpp"
#include "swarmkeep/bencode/value.hpp"

namespace swarmkeep_bencode {

// Deepest nesting of lists and dictionaries accepted (the outermost counts as 1).
inline constexpr std::size_t max_depth = 128;

struct Prefix {
    Value value;
    std::size_t consumed = 0;  // bytes of input the value took
};

// Reads one value from the front of the input and says how many bytes it took;
// what follows is left alone. An input that ends inside the value fails with
// Errc::truncated (is_truncated()), so a streaming caller can read more and retry.
[[nodiscard]] Result<Prefix> decode_prefix(ByteView input);
[[nodiscard]] Result<Prefix> decode_prefix(std::string_view input);

// The whole input must be exactly one value; trailing bytes are Errc::trailing_bytes.
[[nodiscard]] Result<Value> decode(ByteView input);
[[nodiscard]] Result<Value> decode(std::string_view input);

}  // namespace swarmkeep_bencode
