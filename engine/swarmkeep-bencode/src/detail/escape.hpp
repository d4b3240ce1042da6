// Rendering of outside bytes (dictionary keys, strings) inside error and log texts.
#pragma once

#include <cstddef>
#include <string>

#include "swarmkeep/bencode/bytes.hpp"

namespace swarmkeep_bencode::detail {

// Printable ASCII as is, '"' and '\' escaped, anything else as \xNN; longer
// input is cut after max_bytes and marked with "...".
std::string escape_bytes(ByteView bytes, std::size_t max_bytes = 64);

}  // namespace swarmkeep_bencode::detail

namespace swarmkeep_bencode::detail {

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(ByteView bytes) noexcept;

}  // namespace swarmkeep_bencode::detail
