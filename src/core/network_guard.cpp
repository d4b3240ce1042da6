// Strict network mode decisions.
#include "core/network_guard.hpp"

#include "swarmkeep/base/log.hpp"

namespace core::netguard {

namespace {

constexpr std::string_view log_target = "ferrowisp_gui::core::netguard";

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

bool usable_ipv4(const std::array<std::uint8_t, 4>& a) { return a[0] != 127 && !(a[0] == 169 && a[1] == 254); }

bool usable_ipv6(const std::array<std::uint8_t, 16>& a) {
    bool loopback = a[15] == 1;
    for (std::size_t i = 0; i < 15 && loopback; ++i) {
        loopback = a[i] == 0;
    }
    const bool link_local = a[0] == 0xFE && (a[1] & 0xC0) == 0x80;
    return !loopback && !link_local;
}

}  // namespace

std::uint32_t InterfaceFacts::packed() const noexcept {
    return static_cast<std::uint32_t>(found) | static_cast<std::uint32_t>(has_ipv4) << 8 |
           static_cast<std::uint32_t>(has_ipv6) << 16;
}

InterfaceFacts InterfaceFacts::unpack(std::uint32_t packed) noexcept {
    return {(packed & 0xFF) != 0, (packed >> 8 & 0xFF) != 0, (packed >> 16 & 0xFF) != 0};
}

InterfaceFacts find_interface(std::string_view name) { return find_interface(platform::list_adapters(), name); }

InterfaceFacts find_interface(const swarmkeep::base::Result<std::vector<platform::Adapter>>& adapters,
                              std::string_view name) {
    InterfaceFacts facts;
    if (!adapters) {
        swarmkeep::log::warn(log_target, "cannot enumerate network interfaces: {}", adapters.error().chain());
        return facts;
    }
    for (const auto& adapter : *adapters) {
        if (!ascii_iequal(adapter.name, name)) {
            continue;
        }
        facts.found = true;
        for (const auto& a : adapter.ipv4) {
            facts.has_ipv4 = facts.has_ipv4 || usable_ipv4(a);
        }
        for (const auto& a : adapter.ipv6) {
            facts.has_ipv6 = facts.has_ipv6 || usable_ipv6(a);
        }
    }
    return facts;
}

StrictDecision strict_plan(const StrictInputs& inputs, const InterfaceFacts& facts) {
    if (!inputs.strict) {
        return std::nullopt;
    }
    if (inputs.interface_name) {
        const std::string& name = *inputs.interface_name;
        if (!facts.found) {
            return std::unexpected("strict mode is on and the network interface \"" + name + "\" is not present");
        }
        if (!facts.has_ipv4) {
            return std::unexpected("the network interface \"" + name + "\" has no usable IPv4 address to bind to");
        }
        // Bound to the interface's IPv4 address: multicast discovery, router port
        // mappings and IPv6 could take another way out.
        return StrictPlan{false, false, true, true, true};
    }
    if (inputs.proxy_configured) {
        return StrictPlan{true, true, true, true, true};
    }
    return std::unexpected(std::string("strict mode is on but no proxy and no network interface are configured"));
}

}  // namespace core::netguard
