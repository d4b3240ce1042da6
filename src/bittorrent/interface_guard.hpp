// The watchdog of strict network mode's bound interface: when the configured
// interface disappears while the program runs, every transfer is paused once
// and the loss reported; nothing is resumed when it comes back.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "core/configuration.hpp"

namespace bittorrent::session {

// The translation key of the report, with the interface name as its argument.
inline constexpr std::string_view interface_gone_key = "error_interface_gone";

class InterfaceGuard {
public:
    // Whether an interface of that name is present (ASCII case-insensitive).
    using Lookup = std::function<bool(std::string_view name)>;
    // Reports the loss (interface_gone_key, the name) and pauses every torrent,
    // returning once they are paused.
    using OnLost = std::function<void(const std::string& name)>;

    // True when all is well: no interface configured, strict mode off, or the
    // interface present. False while the configured interface is missing; the
    // first check of a loss logs it and calls on_lost, later ones do nothing
    // until the interface has been seen again. Safe to call from any thread;
    // exactly one caller handles each loss.
    bool check(const core::Configuration& config, const Lookup& lookup, const OnLost& on_lost);
    // The same, looking the name up among the machine's adapters (an adapter
    // list that cannot be read counts as a loss).
    bool check(const core::Configuration& config, const OnLost& on_lost);

    [[nodiscard]] bool interface_lost() const noexcept { return m_lost.load(); }

private:
    std::atomic<bool> m_lost{false};
};

}  // namespace bittorrent::session
