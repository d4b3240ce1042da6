// The client a peer id names, for log lines only: the Azureus style "-TR3000-"
// and aria2's "A2-1-36-0-"; anything else is shown by its printable prefix.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace swarmkeep::detail {

[[nodiscard]] std::string decode_peer_id(const std::array<std::byte, 20>& peer_id);

}  // namespace swarmkeep::detail
