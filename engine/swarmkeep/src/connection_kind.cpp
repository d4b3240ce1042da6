// Log forms of the connection kinds.
#include "swarmkeep/connection_kind.hpp"

namespace swarmkeep {

std::string_view to_string(ConnectionKind kind) noexcept {
    switch (kind) {
    case ConnectionKind::Tcp:
        return "tcp";
    case ConnectionKind::Utp:
        return "uTP";
    case ConnectionKind::Socks:
        return "socks";
    }
    return "tcp";
}

}  // namespace swarmkeep
