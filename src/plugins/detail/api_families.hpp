// The families of script functions that register_api installs, one installer
// per permission group, in the order the API installs them.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/api.hpp"
#include "swarmkeep/http/http_client.hpp"

namespace plugins::api::detail {

using Args = std::span<const rhai::Value>;
using Service = std::shared_ptr<bittorrent::session::Session>;

// Installs one native that cannot fail (its answer is always a value).
void add(rhai::Engine& engine, std::string_view name, std::vector<rhai::Kind> kinds,
         std::function<rhai::Value(Args)> fn);

// Installs one native that stores what it changes: a refused write is a run-time
// error the script can catch, never a silent success.
void add_storing(rhai::Engine& engine, std::string_view name, std::vector<rhai::Kind> kinds,
                 std::function<swarmkeep::base::Status(Args)> fn);

// The integer as a script int, or a float when it does not fit.
[[nodiscard]] rhai::Value unsigned_value(std::uint64_t n);

// os, the three t, log.
void install_general(rhai::Engine& engine, const core::Configuration& config, strings::Table table,
                     const std::string& plugin);
// read: the torrent list, one torrent, files, peers, trackers, limits, magnet
// links, stream URLs and the three session figures.
void install_read(rhai::Engine& engine, const Service& service, const core::Configuration& config);
// control: pause .. set_share_limits.
void install_control(rhai::Engine& engine, const Service& service);
// remove: both remove.
void install_remove(rhai::Engine& engine, const Service& service);
// control and network: the tracker edits.
void install_trackers(rhai::Engine& engine, const Service& service);
// storage: move_storage, set_location.
void install_storage(rhai::Engine& engine, const Service& service);
// labels: set_label, clear_label.
void install_labels(rhai::Engine& engine, const Service& service);
// add: both add_magnet, both add_torrent_file; each of the plugin's adds is
// saved in a download folder, keeps what lies there and counts against the
// plugin's adds of the run.
void install_add(rhai::Engine& engine, const Service& service, const core::Configuration& config,
                 const std::string& plugin);
// execute: both run, open.
void install_execute(rhai::Engine& engine, const std::string& plugin);
// notify.
void install_notify(rhai::Engine& engine);
// network (with a client): http_get.
void install_http_get(rhai::Engine& engine, const Service& service, const swarmkeep_http::HttpClient& client);
// network and add (with a client): the three add_torrent_url, adding as
// install_add's do.
void install_add_torrent_url(rhai::Engine& engine, const Service& service, const swarmkeep_http::HttpClient& client,
                             const core::Configuration& config, const std::string& plugin);
// data: the plugin's store.
void install_data(rhai::Engine& engine, const core::Configuration& config, const std::string& plugin);
// ui: the twelve window functions.
void install_ui(rhai::Engine& engine, const std::string& plugin);
// Every plugin: ui_icon, now, parse_json, then the text tools.
void install_always(rhai::Engine& engine, const std::string& plugin);
// regex_match, regex_find, regex_captures, parse_xml.
void install_text_tools(rhai::Engine& engine);

// --- Shared by the fetching functions.

// The outcome of one GET: the failure message, or the status and the body.
struct Fetched {
    std::optional<std::string> failure;
    int status = 0;
    std::string body;
};
inline constexpr std::size_t max_fetch_bytes = 4194304;

// Refuses anything but http and https, then runs one GET on the service's
// runtime with a 30-second limit (less when the calling run has less time
// left, so that a fetch never holds the host past it) and the body capped,
// blocking the caller.
[[nodiscard]] Fetched fetch_url(bittorrent::session::Session& service, const swarmkeep_http::HttpClient& client,
                                std::string_view url, const rhai::Engine::TimeLeft& time_left);

}  // namespace plugins::api::detail
