// Text helpers of the tracker client's messages.
#pragma once

#include <string>
#include <string_view>

#include "swarmkeep/bencode/bytes.hpp"

namespace swarmkeep_tracker_comms::detail {

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool is_utf8(swarmkeep_bencode::ByteView bytes) noexcept;

// The text double-quoted, with \" \\ \n \r \t \0 and \u{..} for other control
// characters, as debug forms of records show strings. Input must be UTF-8.
[[nodiscard]] std::string quoted(std::string_view text);

}  // namespace swarmkeep_tracker_comms::detail
