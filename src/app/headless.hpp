// The run after start-up: the headless loop that is the whole user interface of
// a run without a window, and what a window run does around the window.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>

#include "cli/command.hpp"
#include "core/app_error.hpp"
#include "core/configuration.hpp"
#include "core/database.hpp"
#include "core/i18n.hpp"
#include "ipc/args_channel.hpp"
#include "webui/server/handle.hpp"

namespace core {
class Profile;
}
namespace core::geoip {
class GeoIpDatabase;
}
namespace updatechecker {
class UpdateSlot;
}
namespace bittorrent::session {
class Session;
}
namespace swarmkeep::runtime {
class Runtime;
}

namespace app {

// Names of the console events (Ctrl-C, SIGTERM, a hang-up) as their watchers
// send them; the headless loop ends on the first.
class StopChannel;

// Watches the console events from now on, on a thread of their own: each
// reaches the channel instead of ending the process, and asks for the stop's
// bound (stop_deadline).
std::shared_ptr<StopChannel> watch_stop_signals();

// Everything start-up hands to the run.
struct RunContext {
    ipc::ArgsReceiver forwarded;
    i18n::Translations translations;
    cli::ArgumentList remaining;
    std::shared_ptr<const core::Profile> profile;
    core::DatabaseHandle database;
    std::shared_ptr<const core::Configuration> config;
    std::shared_ptr<bittorrent::session::Session> service;
    std::shared_ptr<updatechecker::UpdateSlot> update;
    std::shared_ptr<core::geoip::GeoIpDatabase> geoip;
    // The running web interface; none when it is switched off.
    std::optional<webui::WebServerHandle> web;
    // The console events, watched since the service started; the run watches
    // them itself when none.
    std::shared_ptr<StopChannel> stop;
};

// Adds each argument: "magnet:..." as a magnet link, a name ending in ".torrent"
// (any case) as the file's bytes; other arguments are skipped. An unreadable file
// is logged and written to `err`.
void open_arguments(bittorrent::session::Session& service, const cli::ArgumentList& args, std::ostream& err);

// The headless loop until Ctrl-C (SIGINT), SIGTERM or a hang-up; then the web
// interface is stopped and the running state saved. A change of the web
// interface's settings restarts it within a second. Prints on `out` and `err`.
core::Result<int> run_headless(RunContext context, std::ostream& out, std::ostream& err);

}  // namespace app
