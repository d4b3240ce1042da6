// Turning the settings into the engine session's options: rate limits and the
// alternative-speed schedule, strict network mode, the SOCKS proxy, the listen
// port, the peer id, the IP filter source and the encryption policy. Nothing
// here writes a setting or touches a running engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/configuration.hpp"
#include "core/network_guard.hpp"
#include "core/torrent_records.hpp"
#include "swarmkeep/base/error.hpp"
#include "swarmkeep/byte_rates.hpp"
#include "swarmkeep/dualstack_sockets/socket_addr.hpp"
#include "swarmkeep/session/options.hpp"

namespace bittorrent::session {

inline constexpr std::string_view log_target = "ferrowisp_gui::bittorrent::session";

// Each true member is an engine feature that must stay off: dht, utp,
// local_peer_discovery, upnp, ipv6 (IPv4 only).
using NetworkRestrictions = core::netguard::StrictPlan;

// The global download and upload limits in bytes per second (0: no limit).
using RateLimits = swarmkeep::limits::ByteRates;

// The local wall-clock time of the moment (the UTC offset already applied).
[[nodiscard]] std::chrono::local_seconds local_now();

// Whether the alternative speed limits are in force at `now`: forced on by
// `speed.alt_enabled`, or inside the weekly schedule (a window that runs over
// midnight belongs to the weekday on which it began).
[[nodiscard]] bool alt_speed_active(const core::Configuration& config, std::chrono::local_seconds now);

// The global limits at `now`, from the KiB/s settings; the alternative ones while
// they are in force. Rates beyond the 32-bit range saturate at its top.
[[nodiscard]] RateLimits rate_limits(const core::Configuration& config, std::chrono::local_seconds now);

// `network.bind_interface` trimmed; none when absent or blank.
[[nodiscard]] std::optional<std::string> bind_interface(const core::Configuration& config);

// The proxy URL as the engine takes it: "socks5://" in place of "socks5h://"
// (the engine switches back for its HTTP client when host names go to the proxy).
[[nodiscard]] std::optional<std::string> engine_proxy_url(const core::Configuration& config);

// Looks an interface name up among the machine's adapters.
using InterfaceLookup = std::function<core::netguard::InterfaceFacts(std::string_view)>;

// What strict network mode forbids, or why no engine may be built (logged as
// "refusing to start: ..."): strict mode's refusals, then a listen address that
// cannot be used (see listen_address). Restrictions are logged at info level.
[[nodiscard]] swarmkeep::base::Result<NetworkRestrictions> strict_network_restrictions(
    const core::Configuration& config, const InterfaceLookup& lookup);
[[nodiscard]] swarmkeep::base::Result<NetworkRestrictions> strict_network_restrictions(
    const core::Configuration& config);

// The port column of the first listen interface row; 6881 when there is none,
// the read fails or the stored number is not a port.
[[nodiscard]] std::uint16_t listen_port(const core::Configuration& config);

// The address column of the first listen interface row: the address the peer
// sockets bind to. The unspecified IPv6 address (every interface, both families)
// when there is no row or the stored address is unspecified ("0.0.0.0", "::").
// Error when it cannot be used: not an IP address, or IPv6 while `ipv4_only`
// (strict_network_restrictions refuses an engine for it).
[[nodiscard]] swarmkeep::base::Result<swarmkeep_dualstack_sockets::IpAddr> listen_address(
    const core::Configuration& config, bool ipv4_only);

// "-FW" + four version characters + "-", e.g. "-FW0480-" for version 0.4.8.
[[nodiscard]] std::string peer_id_prefix(std::string_view version);
// That prefix and 12 random bytes, or 20 random bytes in anonymous mode.
[[nodiscard]] swarmkeep::session::PeerId make_peer_id(bool anonymous);

// The block list source: an http(s) URL unchanged, or a local file as an
// absolute "file:" URL. None when the filter is off, the path is empty, or the
// file is missing or cannot be read (both logged as warnings).
[[nodiscard]] std::optional<std::string> ip_filter_url(const core::Configuration& config);

// Makes an add use the stored tiers in place of the torrent file's trackers and
// tiers; the engine looks at tiers only beside a flat list of the same trackers.
// Stored tiers that are empty change nothing.
void use_stored_tiers(core::database::TrackerTiers tiers, swarmkeep::session::AddParams& params);

// Makes a restore of a plugin's torrent check each file before it is first
// created against the download folders of its add, while the torrent lies in
// the folder of its add (not one the user moved it to).
void confine_restored(const core::database::Confinement& confinement, swarmkeep::session::AddParams& params);

// What a torrent restored from the engine's session folder takes from the
// service: its v2 hash answers, the tiers of its edited trackers, which the
// engine keeps only as one flat list (a push after an edit hands them over the
// same way), and a plugin's torrent the checks of its add (confine_restored).
[[nodiscard]] swarmkeep::session::RestoreHook restore_hook(const core::Configuration& config);

// The whole record for a new engine session. Never fails: a setting that cannot
// be used is logged and its option left out.
[[nodiscard]] swarmkeep::session::SessionOptions engine_options(const core::Configuration& config,
                                                                const std::filesystem::path& profile_folder,
                                                                const NetworkRestrictions& restrictions);

// What an engine is built from: the value a reader gets of each entry of
// core::settings::engine_settings() in its order (an unset setting reads as its
// fallback), then the listen port and address. Two equal ones build the same
// engine, so a settings change that leaves them equal needs no new engine.
using EngineInputs = std::vector<std::string>;
[[nodiscard]] EngineInputs engine_inputs(const core::Configuration& config);
// What differs between two of them, by name (a setting's key, "listen port",
// "listen address"), for the log: never their values, which may be secret.
[[nodiscard]] std::string changed_inputs(const EngineInputs& before, const EngineInputs& after);

// When the engine refused to start because its block list could not be read,
// removes the list from the options and logs a warning, so that the caller can
// start the engine again without it. False (options unchanged) for any other
// failure.
bool drop_unreadable_block_list(swarmkeep::session::SessionOptions& options, const swarmkeep::base::Error& start_error);

}  // namespace bittorrent::session
