// UTF-8 checks of the texts in tracker replies.
#pragma once

#include "swarmkeep/bencode/bytes.hpp"

namespace swarmkeep_tracker_comms::detail {

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool is_utf8(swarmkeep_bencode::ByteView bytes) noexcept;

}  // namespace swarmkeep_tracker_comms::detail
