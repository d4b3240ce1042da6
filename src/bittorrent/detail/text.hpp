// Small text helpers of the torrent service: lossy UTF-8 and its checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "swarmkeep/base/utf8.hpp"
#include "swarmkeep/bencode/bytes.hpp"

namespace bittorrent::detail {

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by one
// U+FFFD (the WHATWG UTF-8 decoder).
using swarmkeep::base::utf8_lossy;

using swarmkeep::base::is_valid_utf8;

// Appends the code point as UTF-8 (surrogates and values past U+10FFFF as U+FFFD).
using swarmkeep::base::append_utf8;

}  // namespace bittorrent::detail
