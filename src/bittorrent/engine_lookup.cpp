// Torrent lookup by identifier text.
#include "bittorrent/engine_lookup.hpp"

#include <algorithm>

#include "bittorrent/session.hpp"
#include "swarmkeep/bencode/id.hpp"
#include "swarmkeep/session/session.hpp"

namespace bittorrent::session {

bool is_torrent_id_text(std::string_view text) noexcept {
    return text.size() == 40 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

swarmkeep::TorrentHandle find_in_engine(const swarmkeep::session::Session& engine, std::string_view info_hash) {
    // Either case, as the service's own lookup reads it: a route that found the
    // torrent under an upper-case hash must reach the same torrent here.
    if (!is_info_hash_text(info_hash)) {
        return {};
    }
    auto id = swarmkeep_bencode::Id20::from_hex(info_hash);
    if (!id) {
        return {};
    }
    return engine.get(*id);
}

}  // namespace bittorrent::session
