// The start-up sequence.
#include "app/startup.hpp"

#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>

#include <spdlog/spdlog.h>

#include "app/front.hpp"
#include "app/headless.hpp"
#include "app/help.hpp"
#include "app/start_flags.hpp"
#include "app/stop_deadline.hpp"
#include "bittorrent/http_client.hpp"
#include "bittorrent/session.hpp"
#include "cli/language.hpp"
#include "core/configuration.hpp"
#include "core/database.hpp"
#include "core/geoip.hpp"
#include "core/logging.hpp"
#include "core/migrations.hpp"
#include "core/portable_copy.hpp"
#include "core/profile.hpp"
#include "core/sealed.hpp"
#include "core/toast.hpp"
#include "core/updatechecker.hpp"
#include "core/version.hpp"
#include "ipc/single_instance.hpp"
#include "platform/program.hpp"
#include "platform/qt/dbus_notifications.hpp"
#include "plugins/host.hpp"
#include "plugins/loader.hpp"
#include "plugins/plugin_files.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "ui/controller/controller.hpp"
#include "ui/controller/stop_signals.hpp"
#include "ui/dialogs/portable_question.hpp"
#include "webui/server/start.hpp"

namespace app {

namespace log = swarmkeep::log;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_target = "ferrowisp_gui";

std::function<void(bittorrent::session::Session&)>& service_seam() {
    static std::function<void(bittorrent::session::Session&)> seam;
    return seam;
}

// Ends the run with `code` unless the stop's bound is ending the process already.
[[noreturn]] void end_run(ipc::Instance& instance, int code) {
    if (!stop_deadline::take_exit()) {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }
    // _Exit runs no destructors: the socket file goes and the profile is let go here.
    instance.release();
    spdlog::shutdown();
    std::_Exit(code);
}

}  // namespace

void set_service_seam(std::function<void(bittorrent::session::Session&)> seam) { service_seam() = std::move(seam); }

CopyStep offer_portable_copy(const core::Profile& profile, bool headless, const fs::path& lang_dir,
                             const PortableCopyQuestion& ask, std::ostream& out, std::ostream& err) {
    const auto installed = core::portable::installed_profile_for_copy(profile);
    if (!installed) {
        return CopyStep::go_on;
    }
    auto copy = core::database::open_foreign_profile(*installed);
    if (!copy) {
        log::warn(k_target, "the profile in {} could not be read, so this portable copy starts fresh: {}",
                  installed->string(), copy.error().chain());
        return CopyStep::go_on;
    }
    const auto translations =
        i18n::load_translations(lang_dir, core::portable::profile_locale(*copy).value_or("en-US"));
    if (headless) {
        out << "This portable copy starts with a new profile. To use the one in\n  " << installed->string()
            << "\ninstead, stop Ferrowisp, delete Ferrowisp.sqlite in\n  " << profile.folder().string()
            << "\nand start it again with its window, which offers to copy it.\n"
            << std::flush;
        return CopyStep::go_on;
    }
    if (!ask(translations, profile.folder(), *installed)) {
        return CopyStep::go_on;
    }
    auto copied = core::portable::copy_installed_profile(std::move(*copy), profile);
    if (!copied) {
        const std::string chain = copied.error().chain();
        log::error(k_target, "copying the profile from {} failed: {}", installed->string(), chain);
        report_start_failure("copying your profile from " + installed->string() + " did not finish: " + chain +
                                 "\n\nThe original is untouched. Start Ferrowisp again to try once more.",
                             err);
        return CopyStep::failed;
    }
    log::info(k_target, "copied the profile from {} into {} ({} files)", installed->string(), profile.folder().string(),
              *copied);
    return CopyStep::go_on;
}

core::Result<int> full_run(const cli::ArgumentList& remaining, const std::optional<std::string>& log_filter) {
    const std::shared_ptr<const core::Profile> profile = core::portable::detect_profile();
    // Before anything is written into it; what failed is logged once logging runs.
    // The walk over the logs and session folders runs beside the start (the files
    // there are written owner-only already; this narrows what older runs left).
    const auto secured = core::secure_profile_files(*profile);
    auto secured_trees = std::async(std::launch::async, [profile] { return core::secure_profile_trees(*profile); });

    auto claim = ipc::claim_or_forward(remaining, *profile);
    if (!claim) {
        return core::fail(std::move(claim.error()));
    }
    if (claim->outcome == ipc::ClaimOutcome::forwarded) {
        if (headless()) {
            return core::fail(
                "Ferrowisp is already running with this profile, so a headless one was not started. Stop the "
                "running one first.");
        }
        return exit_ok;
    }
    // The settings database is first touched after the claim: a second launch never opens it.

    core::logging::init(*profile, log_filter, headless());
    log::info(k_target, "Ferrowisp {} ({}) starting up...", core::version, core::build_stamp());
    if (!secured) {
        log::warn(k_target, "could not make the profile in {} private to its owner: {}", profile->folder().string(),
                  secured.error().chain());
    }
    if (const auto package = platform::package_family_name()) {
        log::info(k_target, "packaged install (Microsoft Store): {}", *package);
    }

    if (offer_portable_copy(*profile, headless(), i18n::default_lang_dir(), &ui::ask_portable_copy, std::cout,
                            std::cerr) == CopyStep::failed) {
        return exit_start_failure;
    }

    if (!headless()) {
        core::toast::register_app_id(
            core::toast::Registration{.sender = std::make_shared<platform::qt::DbusNotificationSender>()});
    }

    auto db = core::database::open(profile->folder());
    if (!db) {
        return core::fail(std::move(db.error()));
    }
    const core::DatabaseHandle handle(std::move(*db));
    if (auto migrated = core::database::migrate(handle); !migrated) {
        return core::fail(std::move(migrated.error()));
    }
    auto config = std::make_shared<const core::Configuration>(handle);
    i18n::Translations translations = cli::load_language(*config);

    if (!headless() && !ui::display_available()) {
        // Qt would abort the process without a display; say so instead.
        return core::fail("there is no display to open the window on");
    }
    auto service = bittorrent::session::Session::start(*profile, handle, *config);
    if (auto narrowed = secured_trees.get(); !narrowed) {
        log::warn(k_target, "could not make the profile in {} private to its owner: {}", profile->folder().string(),
                  narrowed.error().chain());
    }
    if (!service) {
        return core::fail(std::move(service.error()));
    }
    if (const auto& seam = service_seam()) {
        seam(**service);
    }
    // From here torrents run: a Ctrl-C (the web interface announces itself before
    // the headless loop starts) stops the run and saves them instead of ending the
    // process where it stands.
    auto stop = headless() ? watch_stop_signals() : nullptr;
    // A window run's own: it ends its event loop on them, as File > Exit does.
    auto window_stop = headless() ? nullptr : ui::StopSignals::install(&stop_deadline::stop_asked);
    (void)(*service)->start_housekeeping(*config);
    auto& runtime = (*service)->runtime();
    const core::HttpClientFactory build_client = [config, &runtime] {
        return bittorrent::session::build_http_client(*config, runtime.executor());
    };
    auto update = std::make_shared<updatechecker::UpdateSlot>();
    updatechecker::start(runtime, *config, update, false, build_client);
    auto geoip = std::make_shared<core::geoip::GeoIpDatabase>();
    core::geoip::start(geoip, runtime, *profile, *config, build_client);

    auto web = webui::start(*service, config, profile);
    if (!web) {
        if (headless()) {
            return core::fail(std::move(web.error()).context("the web interface is the only way into a headless run"));
        }
        log::error(k_target, "web interface did not start: {}", web.error().chain());
    }
    // From here every way out ends the process: a stop the engine cannot finish
    // ends it a few seconds after it was asked, and lets the profile go first.
    stop_deadline::start(runtime, [&claim] { claim->instance.release(); });

    // Every run, whether plugins are on or not: the built-ins are seeded once and
    // approvals of deleted plugins forgotten before the host may load anything.
    const fs::path plugin_folder = plugins::plugin_dir(*profile);
    plugins::seed_builtins(plugin_folder, *config);
    plugins::grants(*profile, *config);
    plugins::set_headless_run(headless());
    plugins::start(*service, *config, *profile);

    if (!headless()) {
        // The windows restart the web interface in place (Preferences); what
        // runs at the end is stopped here.
        auto web_slot = std::make_shared<ui::WebServerSlot>();
        if (web && *web) {
            web_slot->server = **web;
        }
        ui::UiStartContext window{.forwarded_args = std::move(claim->receiver),
                                  .translations = std::move(translations),
                                  .command_line_items = remaining,
                                  .profile = profile,
                                  .database = handle,
                                  .config = config,
                                  .session = *service,
                                  .renderer = renderer_choice(),
                                  .autostart = autostart(),
                                  .reset_window = reset_window(),
                                  .stop_signals = window_stop,
                                  .geoip = geoip,
                                  .update_slot = update,
                                  .build_client = build_client,
                                  .help_text = &help_text,
                                  .web = web_slot};
        const auto keep = *service;
        auto ran = ui::run(std::move(window));
        // What follows is the stop, bounded as a signal's is.
        stop_deadline::stop_asked();
        // No web request may change anything while the state is saved.
        if (web_slot->server) {
            web_slot->server->stop();
        }
        keep->save_running_state();
        plugins::stop_at_exit(std::chrono::seconds(5));
        std::cout.flush();
        std::cerr.flush();
        if (!ran) {
            log::error(k_target, "the window run failed: {}", ran.error().chain());
            report_start_failure(ran.error().chain());
        }
        end_run(claim->instance, ran ? exit_ok : exit_start_failure);
    }
    RunContext context{.forwarded = std::move(claim->receiver),
                       .translations = std::move(translations),
                       .remaining = remaining,
                       .profile = profile,
                       .database = handle,
                       .config = config,
                       .service = std::move(*service),
                       .update = std::move(update),
                       .geoip = std::move(geoip),
                       .web = web ? std::move(*web) : std::nullopt,
                       .stop = std::move(stop)};
    {
        const auto keep = context.service;
        auto code = run_headless(std::move(context), std::cout, std::cerr);
        plugins::stop_at_exit(std::chrono::seconds(5));
        // The service's threads are not joined: a blocking job of the engine (a
        // UPnP search, a DNS lookup) may still run, and nothing is left to save.
        std::cout.flush();
        std::cerr.flush();
        end_run(claim->instance, code ? *code : exit_start_failure);
    }
}

}  // namespace app
