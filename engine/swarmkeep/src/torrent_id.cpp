// Torrent references given as text.
#include "swarmkeep/torrent_id.hpp"

#include <limits>

namespace swarmkeep {

base::Result<TorrentIdOrHash> TorrentIdOrHash::parse(std::string_view text) {
    if (text.size() == 2 * swarmkeep_bencode::Id20::size) {
        auto hash = swarmkeep_bencode::Id20::from_hex(text);
        if (!hash) {
            return std::unexpected(std::move(hash.error()));
        }
        return TorrentIdOrHash(*hash);
    }
    if (text.empty()) {
        return base::fail("cannot parse integer from empty string");
    }
    std::string_view digits = text;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
    }
    // A lone sign has no digits.
    if (digits.empty()) {
        return base::fail("invalid digit found in string");
    }
    constexpr TorrentId max = std::numeric_limits<TorrentId>::max();
    TorrentId value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return base::fail("invalid digit found in string");
        }
        const auto digit = static_cast<TorrentId>(c - '0');
        if (value > (max - digit) / 10) {
            return base::fail("number too large to fit in target type");
        }
        value = value * 10 + digit;
    }
    return TorrentIdOrHash(value);
}

}  // namespace swarmkeep
