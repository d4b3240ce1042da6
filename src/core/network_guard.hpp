// Strict network mode's guard ("stop rather than leak"): whether the configured
// interface is there with usable addresses, and which engine features must be
// switched off (or why the engine must not start) so that traffic only leaves
// through that interface or the proxy.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/adapters.hpp"

namespace core::netguard {

struct InterfaceFacts {
    bool found = false;
    bool has_ipv4 = false;  // a usable (not loopback, not link-local) IPv4 address
    bool has_ipv6 = false;  // a usable (not loopback, not link-local) IPv6 address

    // Three bytes for the caller: found lowest, then IPv4, then IPv6.
    [[nodiscard]] std::uint32_t packed() const noexcept;
    [[nodiscard]] static InterfaceFacts unpack(std::uint32_t packed) noexcept;

    friend bool operator==(const InterfaceFacts&, const InterfaceFacts&) = default;
};

struct StrictInputs {
    std::optional<std::string> interface_name;  // network.bind_interface
    bool strict = false;                        // network.strict
    bool proxy_configured = false;
};

// Each true member is a feature to switch off.
struct StrictPlan {
    bool dht = false;
    bool utp = false;
    bool local_peer_discovery = false;
    bool upnp = false;
    bool ipv6 = false;

    friend bool operator==(const StrictPlan&, const StrictPlan&) = default;
};

// No plan (strict mode off), the plan, or the error text that stops the engine.
using StrictDecision = std::expected<std::optional<StrictPlan>, std::string>;

// Looks the name up among the machine's adapters, ASCII letters compared without
// regard to case; every matching adapter counts. An enumeration failure is
// logged (warn) and answers not found, so the guard fails closed.
[[nodiscard]] InterfaceFacts find_interface(std::string_view name);
// The same over a given adapter list (or its enumeration error).
[[nodiscard]] InterfaceFacts find_interface(const swarmkeep::base::Result<std::vector<platform::Adapter>>& adapters,
                                            std::string_view name);

// The decision of strict mode; `facts` is only examined when a name is given.
[[nodiscard]] StrictDecision strict_plan(const StrictInputs& inputs, const InterfaceFacts& facts);

}  // namespace core::netguard
