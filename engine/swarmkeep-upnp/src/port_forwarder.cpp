// Discovery, mapping, renewal and removal through miniupnpc.
#include "swarmkeep/upnp/port_forwarder.hpp"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace swarmkeep::upnp {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
using base::Error;
using base::Result;

namespace {

constexpr std::string_view k_target = "swarmkeep::upnp";
// UPnP's error code for a gateway that only takes leases of 0 (permanent).
constexpr int k_only_permanent_leases = 725;

const char* const k_protocols[] = {"TCP", "UDP"};

// A gateway found by discovery; its URLs are freed with it.
struct Gateway {
    UPNPUrls urls{};
    IGDdatas data{};
    std::string lan_addr;
    ~Gateway() { FreeUPNPUrls(&urls); }
    Gateway() = default;
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;
};

Result<std::shared_ptr<Gateway>> discover(const PortForwarderOptions& options) {
    int error = 0;
    const char* interface = options.interface_name ? options.interface_name->c_str() : nullptr;
    UPNPDev* devices = upnpDiscover(static_cast<int>(options.discover_wait.count()), interface, nullptr,
                                    UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    if (devices == nullptr) {
        return std::unexpected(Error(fmt::format("no UPnP device answered (error {})", error)));
    }
    auto gateway = std::make_shared<Gateway>();
    char lan_addr[64] = {};
    const int found = UPNP_GetValidIGD(devices, &gateway->urls, &gateway->data, lan_addr, sizeof lan_addr);
    freeUPNPDevlist(devices);
    if (found == 0) {
        return std::unexpected(Error("no UPnP internet gateway device found"));
    }
    if (found == 3) {
        return std::unexpected(Error("the UPnP device found is no internet gateway"));
    }
    if (found == 2) {
        log::debug(k_target, "the UPnP gateway {} reports it is not connected", gateway->urls.controlURL);
    }
    gateway->lan_addr = options.interface_addr.value_or(lan_addr);
    return gateway;
}

std::string upnp_error(int code) {
    const char* text = strupnperror(code);
    return text != nullptr ? fmt::format("{} ({})", text, code) : fmt::format("UPnP error {}", code);
}

// Adds (or renews) one mapping; the lease actually granted, in seconds.
Result<std::uint32_t> add_mapping(const Gateway& gateway, const PortForwarderOptions& options, std::uint16_t port,
                                  const char* protocol) {
    const std::string port_text = std::to_string(port);
    std::uint32_t lease = static_cast<std::uint32_t>(options.lease.count());
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::string lease_text = std::to_string(lease);
        const int rc = UPNP_AddPortMapping(gateway.urls.controlURL, gateway.data.first.servicetype, port_text.c_str(),
                                           port_text.c_str(), gateway.lan_addr.c_str(), options.description.c_str(),
                                           protocol, nullptr, lease_text.c_str());
        if (rc == UPNPCOMMAND_SUCCESS) {
            return lease;
        }
        if (rc != k_only_permanent_leases || lease == 0) {
            return std::unexpected(Error(upnp_error(rc)));
        }
        lease = 0;
    }
    return std::unexpected(Error(upnp_error(k_only_permanent_leases)));
}

void delete_mapping(const Gateway& gateway, std::uint16_t port, const char* protocol) {
    const std::string port_text = std::to_string(port);
    const int rc = UPNP_DeletePortMapping(gateway.urls.controlURL, gateway.data.first.servicetype, port_text.c_str(),
                                          protocol, nullptr);
    if (rc == UPNPCOMMAND_SUCCESS) {
        log::info(k_target, "removed UPnP mapping of {} port {}", protocol, port);
    } else {
        log::debug(k_target, "error removing UPnP mapping of {} port {}: {}", protocol, port, upnp_error(rc));
    }
}

// Adds every mapping; the shortest lease granted, or none when no mapping was added.
std::optional<std::uint32_t> add_all(const Gateway& gateway, const PortForwarderOptions& options) {
    std::optional<std::uint32_t> shortest;
    for (std::uint16_t port : options.ports) {
        for (const char* protocol : k_protocols) {
            auto lease = add_mapping(gateway, options, port, protocol);
            if (!lease) {
                log::warn(k_target, "error forwarding {} port {} through UPnP gateway {}: {}", protocol, port,
                          gateway.urls.controlURL, lease.error().chain());
                continue;
            }
            log::debug(k_target, "forwarded {} port {} to {} through UPnP gateway {}", protocol, port, gateway.lan_addr,
                       gateway.urls.controlURL);
            shortest = shortest ? std::min(*shortest, *lease) : *lease;
        }
    }
    return shortest;
}

// Waits for the duration or the token, whichever comes first; false once cancelled.
asio::awaitable<bool> pause(std::chrono::seconds duration, const runtime::CancellationToken& token) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || token.cancelled());
    co_return !token.is_cancelled();
}

}  // namespace

asio::awaitable<void> PortForwarder::run_forever(runtime::CancellationToken token) const {
    // The waits below race the token with `||`, which needs a strand.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_await asio::co_spawn(strand, run_on_strand(std::move(token)), asio::use_awaitable);
}

asio::awaitable<void> PortForwarder::run_on_strand(runtime::CancellationToken token) const {
    const PortForwarderOptions options = m_options;
    if (options.ports.empty()) {
        co_return;
    }
    std::shared_ptr<Gateway> mapped_on;
    while (!token.is_cancelled()) {
        // Named: g++ 12 destroys a lambda temporary inside a co_await expression twice.
        auto discover_job = [options] { return discover(options); };
        auto found = co_await (runtime::spawn_blocking(m_blocking, std::move(discover_job)) || token.cancelled());
        if (found.index() == 1) {
            break;
        }
        auto& gateway = std::get<0>(found);
        if (!gateway) {
            log::debug(k_target, "UPnP discovery: {}", gateway.error().chain());
            if (!co_await pause(options.retry_interval, token))
                break;
            continue;
        }
        // Renew on this gateway until it refuses every mapping.
        for (;;) {
            std::shared_ptr<Gateway> g = *gateway;
            // Not raced with the token: a mapping added after we stopped waiting
            // would never be deleted.
            auto add_job = [g, options] { return add_all(*g, options); };
            const auto lease = co_await runtime::spawn_blocking(m_blocking, std::move(add_job));
            if (!lease) {
                break;
            }
            mapped_on = g;
            // Half the lease, so that a late renewal still lands in time; permanent
            // mappings are re-checked as often as the configured lease would be.
            const auto renew_in = std::chrono::seconds(std::max<std::int64_t>(
                1, (*lease == 0 ? options.lease.count() : static_cast<std::int64_t>(*lease)) / 2));
            if (!co_await pause(renew_in, token))
                break;
        }
        if (token.is_cancelled() || !co_await pause(options.retry_interval, token))
            break;
    }
    if (mapped_on) {
        auto delete_job = [mapped_on, options] {
            for (std::uint16_t port : options.ports) {
                for (const char* protocol : k_protocols) {
                    delete_mapping(*mapped_on, port, protocol);
                }
            }
        };
        co_await runtime::spawn_blocking(m_blocking, std::move(delete_job));
    }
}

}  // namespace swarmkeep::upnp
