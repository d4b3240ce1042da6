// Which transport a peer stream runs over; it travels with the stream into the
// live peer's state and the session's statistics.
#pragma once

#include <cstdint>
#include <string_view>

namespace swarmkeep {

enum class ConnectionKind : std::uint8_t {
    Tcp = 0,
    Utp = 1,
    Socks = 2,
};

// The form written in logs: "tcp", "uTP", "socks".
[[nodiscard]] std::string_view to_string(ConnectionKind kind) noexcept;

}  // namespace swarmkeep
