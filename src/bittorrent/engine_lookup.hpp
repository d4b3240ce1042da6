// Finding a torrent of the engine by its identifier text: exactly 40
// hexadecimal digits in either case, so a decimal engine id selects nothing.
#pragma once

#include <memory>
#include <string_view>

namespace swarmkeep {
class TorrentHandle;
}  // namespace swarmkeep
namespace swarmkeep::session {
class Session;
}  // namespace swarmkeep::session

namespace bittorrent::session {

// Exactly 40 lower-case hexadecimal digits: the form the service stores.
[[nodiscard]] bool is_torrent_id_text(std::string_view text) noexcept;
// Empty when the text is no identifier or the engine does not hold the torrent.
[[nodiscard]] swarmkeep::TorrentHandle find_in_engine(const swarmkeep::session::Session& engine,
                                                      std::string_view info_hash);

}  // namespace bittorrent::session
