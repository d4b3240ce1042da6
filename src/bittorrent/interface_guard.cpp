// Watching strict network mode's bound interface.
#include "bittorrent/interface_guard.hpp"

#include "bittorrent/engine_options.hpp"
#include "core/network_guard.hpp"
#include "swarmkeep/base/log.hpp"

namespace bittorrent::session {

bool InterfaceGuard::check(const core::Configuration& config, const Lookup& lookup, const OnLost& on_lost) {
    const auto name = bind_interface(config);
    if (!name || !core::settings::network::strict.get(config)) {
        m_lost.store(false);
        return true;
    }
    const bool found = lookup(*name);
    const bool was_lost = m_lost.exchange(!found);
    if (found) {
        return true;
    }
    if (was_lost) {
        return false;
    }
    swarmkeep::log::error(log_target, "network interface \"{}\" is gone - pausing everything", *name);
    on_lost(*name);
    return false;
}

bool InterfaceGuard::check(const core::Configuration& config, const OnLost& on_lost) {
    return check(
        config, [](std::string_view name) { return core::netguard::find_interface(name).found; }, on_lost);
}

}  // namespace bittorrent::session
