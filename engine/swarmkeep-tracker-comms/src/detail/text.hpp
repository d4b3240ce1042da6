// UTF-8 checks of the texts in tracker replies.
#pragma once

#include "swarmkeep/base/utf8.hpp"
#include "swarmkeep/bencode/bytes.hpp"

namespace swarmkeep_tracker_comms::detail {

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
[[nodiscard]] inline bool is_utf8(swarmkeep_bencode::ByteView bytes) noexcept {
    return swarmkeep::base::is_valid_utf8(bytes);
}

}  // namespace swarmkeep_tracker_comms::detail
