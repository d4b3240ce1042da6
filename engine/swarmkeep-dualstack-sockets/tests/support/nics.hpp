// Interface lists written by hand for the decision tests.
#pragma once

#include <initializer_list>
#include <string>

#include "swarmkeep/dualstack_sockets/nic.hpp"

namespace test_nics {

// "192.168.1.10/24", "fe80::1/64" or a bare address (no netmask).
swarmkeep_dualstack_sockets::NicAddr addr(const std::string& text);

swarmkeep_dualstack_sockets::Nic nic(const std::string& name, std::uint32_t index,
                                     std::initializer_list<const char*> addrs);

}  // namespace test_nics
