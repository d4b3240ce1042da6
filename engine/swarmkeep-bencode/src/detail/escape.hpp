// Rendering of outside bytes (dictionary keys, strings) inside error and log texts.
#pragma once

#include <string>

#include "swarmkeep/base/quote.hpp"
#include "swarmkeep/base/utf8.hpp"
#include "swarmkeep/bencode/bytes.hpp"

namespace swarmkeep_bencode::detail {

// Outside bytes in their escaped form, cut after 64 so that a long key cannot
// flood a message.
inline std::string escape_bytes(ByteView bytes) { return swarmkeep::base::escaped_bytes(bytes, 64); }

}  // namespace swarmkeep_bencode::detail

namespace swarmkeep_bencode::detail {

using swarmkeep::base::is_valid_utf8;

}  // namespace swarmkeep_bencode::detail
