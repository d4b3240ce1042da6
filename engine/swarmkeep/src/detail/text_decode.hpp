// Strict text decoding of the names a torrent stores as bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "swarmkeep/base/utf8.hpp"
#include "swarmkeep/bencode/bytes.hpp"

namespace swarmkeep::detail {

using swarmkeep::base::is_valid_utf8;

// The text with every malformed UTF-8 sequence replaced by U+FFFD.
using swarmkeep::base::utf8_lossy;

// Decodes without replacement: a leading EF BB BF selects UTF-8, FF FE UTF-16
// little-endian and FE FF UTF-16 big-endian (the mark is dropped); other bytes use
// the declared encoding (an encoding label such as "GBK"; none, or a label this
// machine does not know, means UTF-8). None when the bytes do not decode.
[[nodiscard]] std::optional<std::string> decode_strict(swarmkeep_bencode::ByteView bytes,
                                                       std::optional<std::string_view> encoding);

}  // namespace swarmkeep::detail
