// The machine's network adapters and their unicast addresses.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "swarmkeep/base/error.hpp"

namespace platform {

struct Adapter {
    std::string name;  // the interface name ("eth0", "wg0"), which is what users configure
    std::vector<std::array<std::uint8_t, 4>> ipv4;
    std::vector<std::array<std::uint8_t, 16>> ipv6;
};

// Every adapter once, in the order the system lists them, with its addresses.
// Error: the system's, when the list cannot be read.
swarmkeep::base::Result<std::vector<Adapter>> list_adapters();

}  // namespace platform
