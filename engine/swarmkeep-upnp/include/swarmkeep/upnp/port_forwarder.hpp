// Asks the router (a UPnP Internet Gateway Device) to forward the session's listen
// port, TCP and UDP, to this host: finds the gateway by SSDP, adds both mappings,
// renews them before their lease runs out, and deletes them when stopped. Failures
// are logged and retried; they never reach the session.
//
// The UPnP calls block (discovery waits for answers, the control requests are
// HTTP), so they run on the blocking pool handed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/runtime/cancellation.hpp"

namespace swarmkeep::upnp {

struct PortForwarderOptions {
    std::vector<std::uint16_t> ports;
    // The bind device: discovery goes out of this interface only, and the mappings
    // point at this address (else the one the gateway was reached from).
    std::optional<std::string> interface_name;
    std::optional<std::string> interface_addr;
    // Asked for each mapping; renewed at half of it. A gateway that takes only
    // permanent mappings gets one, renewed at the same pace.
    std::chrono::seconds lease{3600};
    std::string description = "swarmkeep";
    // How long discovery waits for gateways to answer.
    std::chrono::milliseconds discover_wait{2000};
    // Pause after a failed discovery or a refused mapping.
    std::chrono::seconds retry_interval{60};
};

class PortForwarder {
public:
    PortForwarder(PortForwarderOptions options, boost::asio::thread_pool& blocking)
        : m_options(std::move(options)), m_blocking(blocking) {}

    // Runs until the token is cancelled, then deletes the mappings it added and
    // returns. Never fails.
    boost::asio::awaitable<void> run_forever(runtime::CancellationToken token) const;

private:
    boost::asio::awaitable<void> run_on_strand(runtime::CancellationToken token) const;

    PortForwarderOptions m_options;
    boost::asio::thread_pool& m_blocking;
};

}  // namespace swarmkeep::upnp
