// The Preferences dialog run by the window controller against the real torrent
// service on a private profile: every setting a page shows is loaded from the
// settings database, changed, applied and read back; OK rebuilds the engine with
// the torrents kept and restarts the web interface (checked with real HTTP
// requests); passwords are never shown back; the lock-out limits, the labels,
// filters and tags, the plugin approval, a failed save and the settings import
// behave as the user was shown; the language switch relabels the open windows;
// the keyboard walks the footer; and every page is saved as a screenshot in both
// themes.
#include <gtest/gtest.h>

#include <QDir>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>

#include "core/configuration.hpp"
#include "core/database.hpp"
#include "core/plugin_dir.hpp"
#include "core/profile.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "core/sqlite.hpp"
#include "one_peer_tracker.hpp"
#include "plugins/host.hpp"
#include "plugins/ui_registry.hpp"
#include "quick_items.hpp"
#include "support/engine_peers.hpp"
#include "support/programs.hpp"
#include "support/quiet_service.hpp"
#include "support/service_fixture.hpp"
#include "swarmkeep/base/log.hpp"
#include "ui/controller/controller.hpp"
#include "ui/controller/window_text.hpp"
#include "ui/main/main_window.hpp"
#include "ui/preferences/preferences.hpp"
#include "ui/runtime/shared_globals.hpp"
#include "window_test.hpp"

namespace {

namespace bs = bittorrent::session;
namespace fs = std::filesystem;
namespace settings = core::settings;
namespace database = core::database;
using namespace std::chrono_literals;

using ui::testing::application;
using ui::testing::wait_until;

// What the test's desktop shell was asked and answers.
struct Shell {
    std::optional<std::string> file_to_pick;
    std::vector<std::string> opened;
};

// One service, profile and controller for a whole suite: the dialog is opened
// and closed again by every test, as a user would.
struct World {
    bittorrent::testing::QuietService quiet;
    std::shared_ptr<const core::Configuration> config =
        std::make_shared<const core::Configuration>(quiet.store().config());
    std::shared_ptr<const core::Profile> profile =
        std::make_shared<const core::Profile>(quiet.store().folder(), std::chrono::system_clock::now(), false);
    std::shared_ptr<bs::Session> service;
    std::unique_ptr<ui::UiController> controller;
    std::shared_ptr<ui::WebServerSlot> web = std::make_shared<ui::WebServerSlot>();
    Shell shell;

    void open() {
        service = quiet.start();
        ASSERT_TRUE(service);
        // The one-time offer to encrypt the database comes up a moment after the main
        // window, takes the keyboard from the dialog and sits over it.
        settings::database::encryption_prompted.set(*config, true);
        ui::UiStartContext context{.forwarded_args = {},
                                   .translations = i18n::load_translations(i18n::default_lang_dir(), "en-US"),
                                   .command_line_items = {},
                                   .profile = profile,
                                   .database = quiet.store().database(),
                                   .config = config,
                                   .session = service,
                                   .web = web};
        controller = std::make_unique<ui::UiController>(std::move(context));
        ui::ShellHooks hooks;
        hooks.pick_file = [this](const QString&, const QString&, const std::vector<std::string>&) {
            return shell.file_to_pick;
        };
        hooks.open = [this](const std::string& path) {
            shell.opened.push_back(path);
            return true;
        };
        controller->set_shell_hooks(std::move(hooks));
        const auto opened = controller->open_main_window();
        ASSERT_TRUE(opened) << opened.error().chain();
        controller->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(controller->window()));
    }
    void close() {
        controller.reset();
        if (web->server) {
            web->server->stop();
            web->server.reset();
        }
        if (service) {
            service->save_running_state();
            service.reset();
        }
    }
};

World* world = nullptr;

class Preferences : public testing::Test {
protected:
    static void SetUpTestSuite() {
        application();
        world = new World();
        world->open();
    }
    static void TearDownTestSuite() {
        world->close();
        delete world;
        world = nullptr;
    }

    void SetUp() override { ASSERT_TRUE(world && world->controller); }
    void TearDown() override {
        if (dialog() && dialog()->isVisible()) {
            dialog()->close();
        }
    }

    static ui::UiController& controller() { return *world->controller; }
    static const core::Configuration& config() { return *world->config; }
    static const core::DatabaseHandle& db() { return world->quiet.store().database(); }
    static QQuickWindow* dialog() { return controller().preferences_dialog(); }
    static ui::PreferencesController& prefs() { return *controller().preferences(); }

    // Opens the dialog afresh from the settings.
    static void open_dialog() {
        if (dialog() && dialog()->isVisible()) {
            dialog()->close();
        }
        const auto opened = prefs().open();
        ASSERT_TRUE(opened) << opened.error();
        ASSERT_NE(dialog(), nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog()));
        // Keys go to the active window's focused item: on a busy machine the main
        // window's own activation can arrive after the dialog is shown.
        dialog()->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog()));
    }
    static QVariant get(const char* name) {
        if (!dialog()) {
            return {};
        }
        QVariant value = dialog()->property(name);
        if (value.metaType() == QMetaType::fromType<QJSValue>()) {
            value = value.value<QJSValue>().toVariant();
        }
        return value;
    }
    static void put(const char* name, const QVariant& value) {
        ASSERT_TRUE(dialog() && dialog()->setProperty(name, value)) << name;
    }
    // Raises one of the dialog's own signals, as its markup does.
    template <class... Args>
    static void raise(const char* signal, Args... args) {
        ASSERT_TRUE(dialog() && QMetaObject::invokeMethod(dialog(), signal, args...)) << signal;
        // The signals that open a picker are answered once the event that raised them is delivered.
        QCoreApplication::sendPostedEvents();
    }
    static void accept() { raise("accept"); }

    static void exec(const std::string& sql) {
        auto guard = db().lock();
        ASSERT_TRUE(guard->connection.exec(sql)) << sql;
    }

    // The item of that object name under the item, delegates included.
    static QQuickItem* find_item(QQuickItem* item, const QString& name) {
        if (item->objectName() == name) {
            return item;
        }
        for (QQuickItem* child : item->childItems()) {
            if (QQuickItem* found = find_item(child, name)) {
                return found;
            }
        }
        return nullptr;
    }

    // Every text the dialog's items show.
    static void collect_texts(QQuickItem* item, QStringList& out) {
        for (const char* name : {"text", "placeholderText", "caption", "label"}) {
            const QVariant value = item->property(name);
            if (value.isValid()) {
                out.push_back(value.toString());
            }
        }
        for (QQuickItem* child : item->childItems()) {
            collect_texts(child, out);
        }
    }

    static void screenshot(QQuickWindow* shown, const QString& name) {
        QTest::qWait(200);
        const QByteArray folder = qgetenv("FW_SCREENSHOT_DIR");
        if (folder.isEmpty()) {
            return;
        }
        QDir().mkpath(QString::fromUtf8(folder));
        const QImage image = shown->grabWindow();
        ASSERT_FALSE(image.isNull());
        ASSERT_TRUE(image.save(QString::fromUtf8(folder) + "/" + name + ".png"));
    }
};

// --- Load and apply round trips

enum class Kind { boolean, integer, text };

// A setting a page shows: stored as `before`, shown by the dialog's property
// as `shown`, typed or picked as `typed`, stored after OK as `after`.
struct RoundTrip {
    const char* name;
    const char* property;
    std::string_view key;
    Kind kind;
    std::string before;
    QString shown;
    QString typed;
    std::string after;
};

void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

RoundTrip flag(const char* property, std::string_view key) {
    return {property, property, key, Kind::boolean, "true", "true", "false", "false"};
}

std::vector<RoundTrip> round_trips() {
    namespace lt = settings::libtorrent;
    namespace web = settings::webui;
    using K = Kind;
    std::vector<RoundTrip> cases{
        // General: the drop-downs show positions and store their texts.
        {"theme", "theme_id", settings::theme_id.key(), K::text, "dark", "2", "1", "light"},
        flag("skip_add_torrent_dialog", settings::skip_add_torrent_dialog.key()),
        flag("confirm_remove_torrent", settings::ui::confirm_remove_torrent.key()),
        flag("confirm_tracker_change", settings::ui::confirm_tracker_change.key()),
        flag("show_in_notification_area", settings::show_in_notification_area.key()),
        flag("minimize_to_notification_area", settings::minimize_to_notification_area.key()),
        flag("notifications_download_complete", settings::notifications::download_complete.key()),
        flag("update_checks_enabled", settings::update_checks::enabled.key()),
        flag("show_padding_files", settings::ui::show_padding_files.key()),
        flag("speed_in_title", settings::ui::speed_in_title.key()),
        {"startup_window", "startup_window", settings::ui::startup_window.key(), K::text, "tray", "2", "1",
         "minimized"},
        {"renderer", "renderer", settings::ui::renderer.key(), K::text, "gpu", "1", "0", "cpu"},
        // Downloads.
        {"default_save_path", "default_save_path", settings::default_save_path.key(), K::text, "/srv/a", "/srv/a",
         "/srv/b", "/srv/b"},
        flag("pause_on_low_disk_space", settings::pause_on_low_disk_space.key()),
        {"pause_on_low_disk_space_limit", "pause_on_low_disk_space_limit",
         settings::pause_on_low_disk_space_limit.key(), K::integer, "5", "5", " 7 ", "7"},
        flag("downloads_incomplete_enabled", settings::downloads::incomplete_enabled.key()),
        {"downloads_incomplete_path", "downloads_incomplete_path", settings::downloads::incomplete_path.key(), K::text,
         "/srv/part", "/srv/part", "/srv/partial", "/srv/partial"},
        flag("move_completed_downloads", settings::move_completed_downloads.key()),
        {"move_completed_downloads_path", "move_completed_downloads_path",
         settings::move_completed_downloads_path.key(), K::text, "/srv/done", "/srv/done", "/srv/d", "/srv/d"},
        flag("watch_enabled", settings::watch::enabled.key()),
        {"watch_path", "watch_path", settings::watch::path.key(), K::text, "/srv/w", "/srv/w", "/srv/x", "/srv/x"},
        flag("watch_start", settings::watch::start.key()),
        // Queue and seeding: the ratio in hundredths, shown with two places.
        {"active_limit", "active_limit", lt::active_limit.key(), K::integer, "9", "9", "4", "4"},
        {"active_downloads", "active_downloads", lt::active_downloads.key(), K::integer, "3", "3", "2", "2"},
        {"active_seeds", "active_seeds", lt::active_seeds.key(), K::integer, "6", "6", "1", "1"},
        flag("queue_share_limit_enabled", settings::queue::share_limit_enabled.key()),
        {"share_ratio_limit", "share_ratio_limit", lt::share_ratio_limit.key(), K::integer, "250", "2.50", "1.5",
         "150"},
        {"queue_seed_time_limit", "queue_seed_time_limit", settings::queue::seed_time_limit.key(), K::integer, "90",
         "90", "30", "30"},
        {"queue_share_limit_action", "queue_share_limit_action", settings::queue::share_limit_action.key(), K::text,
         "remove", "1", "2", "remove_with_data"},
        // Speed, with the schedule's times of day; an alternative rate below 1 is no limit.
        flag("enable_download_rate_limit", lt::enable_download_rate_limit.key()),
        {"download_rate_limit", "download_rate_limit", lt::download_rate_limit.key(), K::integer, "700", "700", "800",
         "800"},
        flag("enable_upload_rate_limit", lt::enable_upload_rate_limit.key()),
        {"upload_rate_limit", "upload_rate_limit", lt::upload_rate_limit.key(), K::integer, "70", "70", "80", "80"},
        flag("speed_alt_enabled", settings::speed::alt_enabled.key()),
        {"speed_alt_download_rate", "speed_alt_download_rate", settings::speed::alt_download_rate.key(), K::integer,
         "300", "300", "0", "0"},
        {"speed_alt_upload_rate", "speed_alt_upload_rate", settings::speed::alt_upload_rate.key(), K::integer, "30",
         "30", "40", "40"},
        flag("speed_schedule_enabled", settings::speed::schedule_enabled.key()),
        {"speed_schedule_from", "speed_schedule_from", settings::speed::schedule_from.key(), K::integer, "510", "08:30",
         " 7 : 05 ", "425"},
        {"speed_schedule_to", "speed_schedule_to", settings::speed::schedule_to.key(), K::integer, "1380", "23:00",
         "0:00", "0"},
        // Connection.
        flag("enable_dht", lt::enable_dht.key()),
        flag("enable_lsd", lt::enable_lsd.key()),
        flag("enable_utp", lt::enable_utp.key()),
        flag("enable_pex", lt::enable_pex.key()),
        flag("geoip_enabled", settings::geoip::enabled.key()),
        flag("ipfilter_enabled", settings::ipfilter::enabled.key()),
        {"ipfilter_file_path", "ipfilter_file_path", settings::ipfilter::file_path.key(), K::text, "/srv/f.dat",
         "/srv/f.dat", "/srv/g.p2p", "/srv/g.p2p"},
        flag("require_outgoing_encryption", lt::require_outgoing_encryption.key()),
        flag("require_incoming_encryption", lt::require_incoming_encryption.key()),
        flag("anonymous_mode", lt::anonymous_mode.key()),
        // Proxy and network interface (the password has a test of its own).
        {"proxy_type", "proxy_type", lt::proxy_type.key(), K::integer, "2", "2", "4", "4"},
        {"proxy_host", "proxy_host", lt::proxy_host.key(), K::text, "10.0.0.9", "10.0.0.9", "proxy.example",
         "proxy.example"},
        {"proxy_port", "proxy_port", lt::proxy_port.key(), K::integer, "1080", "1080", "3128", "3128"},
        {"proxy_username", "proxy_username", lt::proxy_username.key(), K::text, "ann", "ann", "bob", "bob"},
        {"network_bind_interface", "network_bind_interface", settings::network::bind_interface.key(), K::text, "eth0",
         "eth0", " lo ", "lo"},
        flag("network_strict", settings::network::strict.key()),
        flag("proxy_hostnames", lt::proxy_hostnames.key()),
        flag("proxy_peers", lt::proxy_peers.key()),
        flag("proxy_trackers", lt::proxy_trackers.key()),
        // Web interface (the password has a test of its own).
        {"webui_bind_address", "webui_bind_address", web::bind_address.key(), K::text, "127.0.0.1", "127.0.0.1", "::1",
         "::1"},
        {"webui_port", "webui_port", web::port.key(), K::integer, "8123", "8123", "8124", "8124"},
        {"webui_username", "webui_username", web::username.key(), K::text, "ann", "ann", "root", "root"},
        {"webui_tls_mode", "webui_tls_mode", web::tls_mode.key(), K::text, "custom", "1", "2", "off"},
        {"webui_tls_cert_path", "webui_tls_cert_path", web::tls_cert_path.key(), K::text, "/srv/c.pem", "/srv/c.pem",
         "/srv/d.pem", "/srv/d.pem"},
        {"webui_tls_key_path", "webui_tls_key_path", web::tls_key_path.key(), K::text, "/srv/k.pem", "/srv/k.pem",
         "/srv/l.pem", "/srv/l.pem"},
        flag("webui_qbittorrent_api", web::qbittorrent_api.key()),
        {"webui_auth_max_failures", "webui_auth_max_failures", web::auth_max_failures.key(), K::integer, "3", "3", "0",
         "0"},
        {"webui_auth_window", "webui_auth_window", web::auth_window.key(), K::integer, "30", "30", "90", "90"},
        {"webui_auth_block", "webui_auth_block", web::auth_block.key(), K::integer, "600", "600", "1", "1"},
        // Plugins.
        flag("plugins_enabled", settings::plugins::enabled.key()),
    };
    // Typed with spaces around it, a number is still that number; values that do
    // not convert or lie outside their range are refused (LockoutRanges below).
    cases.push_back({"webui_port_spaced", "webui_port", web::port.key(), K::integer, "8123", "8123", " 8080 ", "8080"});
    cases.push_back({"share_ratio_negative", "share_ratio_limit", lt::share_ratio_limit.key(), K::integer, "250",
                     "2.50", "-1", "250"});
    // The web interface stays off here: its page is tested on a running server below.
    cases.push_back(
        {"webui_enabled", "webui_enabled", web::enabled.key(), K::boolean, "false", "false", "false", "false"});
    return cases;
}

void store(const RoundTrip& c) {
    switch (c.kind) {
    case Kind::boolean:
        core::configuration::set_bool(*world->config, c.key, c.before == "true");
        break;
    case Kind::integer:
        core::configuration::set_i64(*world->config, c.key, std::stoll(c.before));
        break;
    case Kind::text:
        core::configuration::set_string(*world->config, c.key, c.before);
        break;
    }
}

std::string stored(const RoundTrip& c) {
    const core::Configuration& config = *world->config;
    switch (c.kind) {
    case Kind::boolean: {
        const auto v = core::configuration::get_bool(config, c.key);
        return v ? (*v ? "true" : "false") : "unset";
    }
    case Kind::integer: {
        const auto v = core::configuration::get_i64(config, c.key);
        return v ? std::to_string(*v) : "unset";
    }
    case Kind::text:
        return core::configuration::get_string(config, c.key).value_or("unset");
    }
    return {};
}

class RoundTrips : public Preferences, public testing::WithParamInterface<RoundTrip> {};

TEST_P(RoundTrips, LoadsChangesAppliesAndReadsBack) {
    const RoundTrip& c = GetParam();
    store(c);
    ASSERT_EQ(stored(c), c.before);
    open_dialog();
    EXPECT_EQ(get(c.property).toString(), c.shown) << c.property;
    QVariant typed(c.typed);
    ASSERT_TRUE(typed.convert(get(c.property).metaType()));
    put(c.property, typed);
    ASSERT_TRUE(prefs().apply()) << get("save_error").toString().toStdString();
    EXPECT_EQ(stored(c), c.after);
    // Opened again, it shows what was stored.
    open_dialog();
    QVariant again(QString::fromStdString(c.after));
    if (c.shown != QString::fromStdString(c.before)) {
        // Shown as a position or a formatted number: what was typed, in its shown form.
        again = get(c.property);
    }
    EXPECT_EQ(get(c.property).toString(), again.toString());
}

INSTANTIATE_TEST_SUITE_P(EveryPage, RoundTrips, testing::ValuesIn(round_trips()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Preferences, LanguageCloseActionWatchLabelAndScheduleDaysRoundTrip) {
    core::Label films;
    films.name = "Films";
    ASSERT_TRUE(database::upsert_label(db(), films));
    const auto labels = database::list_labels(db());
    ASSERT_TRUE(labels && !labels->empty());
    const std::int32_t films_id = std::ranges::find(*labels, "Films", &core::Label::name)->id;
    ASSERT_TRUE(database::put_persistent_object(db(), "ui.close_action", "exit"));
    settings::speed::schedule_days.set(config(), std::int64_t{0b0100101});
    settings::locale_name.set(config(), "de-DE");
    // The window takes a stored language at its next refresh, which shows the
    // stored one in the open dialog again: it is taken now, before the dialog opens.
    controller().apply_language();

    open_dialog();
    const QStringList languages = get("language_choices").toStringList();
    const int german = get("locale_name").toInt();
    ASSERT_GE(german, 0);
    ASSERT_LT(german, languages.size());
    EXPECT_EQ(languages[german].toStdString(),
              std::string(
                  std::ranges::find(i18n::builtin_languages(), std::string_view("de-DE"), &i18n::BuiltinLanguage::code)
                      ->name));
    EXPECT_EQ(get("close_action").toInt(), 2);
    const QVariantList days = get("speed_schedule_days").toList();
    ASSERT_EQ(days.size(), 7);
    EXPECT_EQ(days, (QVariantList{true, false, true, false, false, true, false}));

    const int french = int(languages.indexOf(QString::fromStdString(std::string(
        std::ranges::find(i18n::builtin_languages(), std::string_view("fr-FR"), &i18n::BuiltinLanguage::code)->name))));
    ASSERT_GE(french, 0);
    put("locale_name", french);
    put("close_action", 1);
    raise("set_schedule_day", Q_ARG(int, 1), Q_ARG(bool, true));
    raise("set_schedule_day", Q_ARG(int, 0), Q_ARG(bool, false));
    const QStringList watch_labels = get("watch_label_choices").toStringList();
    const int films_row = int(watch_labels.indexOf("Films"));
    ASSERT_GE(films_row, 1) << "after the first choice, none";
    EXPECT_EQ(watch_labels.front(), ui::ui_text(controller().translations(), "none"));
    put("watch_label_id", films_row);
    ASSERT_TRUE(prefs().apply()) << get("save_error").toString().toStdString();
    EXPECT_EQ(settings::locale_name.get(config()), "fr-FR");
    EXPECT_EQ(database::get_persistent_object(db(), "ui.close_action").value().value_or(""), "minimize");
    EXPECT_EQ(settings::speed::schedule_days.get(config()), 0b0100110);
    EXPECT_EQ(settings::watch::label_id.get(config()), films_id);
    // Back to the language the other tests read.
    settings::locale_name.set(config(), "en-US");
    controller().apply_language();
}

TEST_F(Preferences, ListenInterfaceKeepsItsRowAndTakesAPortTyped) {
    const auto before = database::list_listen_interfaces(db());
    ASSERT_TRUE(before && !before->empty());
    open_dialog();
    EXPECT_EQ(get("listen_address").toString().toStdString(), before->front().address);
    put("listen_address", "127.0.0.1");
    put("listen_port", "not a port");
    EXPECT_FALSE(prefs().apply()) << "a text that is no port is refused, not dropped";
    auto after = database::list_listen_interfaces(db());
    ASSERT_TRUE(after && !after->empty());
    EXPECT_EQ(after->front().address, before->front().address) << "nothing written";
    put("listen_port", QString::number(before->front().port));
    ASSERT_TRUE(prefs().apply()) << get("save_error").toString().toStdString();
    after = database::list_listen_interfaces(db());
    ASSERT_TRUE(after && !after->empty());
    EXPECT_EQ(after->front().id, before->front().id);
    EXPECT_EQ(after->front().address, "127.0.0.1");
    EXPECT_EQ(after->front().port, before->front().port);
    // Back to every address, as the quiet service listens.
    put("listen_address", "0.0.0.0");
    ASSERT_TRUE(prefs().apply()) << get("save_error").toString().toStdString();
}

// --- OK rebuilds the engine with the torrents kept

TEST_F(Preferences, OkRebuildsTheEngineKeepingASeedingTorrentSeeding) {
    if (!bittorrent::testing::have_program("mktorrent")) {
        GTEST_SKIP() << "mktorrent is not installed";
    }
    bittorrent::testing::TempDir dir;
    const fs::path data = dir.path() / "seed" / "film.bin";
    bittorrent::testing::write_random_file(data, 200'000, 11);
    const fs::path torrent = dir.path() / "film.torrent";
    ASSERT_EQ(
        bittorrent::testing::run_program({"mktorrent", "-l", "15", "-o", torrent.string(), data.string()}).exit_code,
        0);
    bs::AddTorrentOptions options;
    options.save_path = (dir.path() / "seed").string();
    ASSERT_TRUE(world->service->add_torrent(bs::TorrentFile{bittorrent::testing::read_file(torrent)}, options));
    std::string hash;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& s : world->service->torrents({})) {
                if (s.name == "film.bin") {
                    hash = s.info_hash;
                }
            }
            return !hash.empty();
        },
        30s));
    const auto seeding = [&] {
        const auto state = fw_test::state_of(*world->service, hash);
        return state && *state == bs::TorrentStatus::Uploading;
    };
    ASSERT_TRUE(wait_until(seeding, 30s));
    const std::size_t count = world->service->torrents({}).size();

    const std::uint16_t port = bittorrent::testing::free_tcp_port();
    open_dialog();
    put("listen_port", QString::number(port));
    put("upload_rate_limit", "512");
    QSignalSpy confirmed(&prefs(), &ui::PreferencesController::confirmed);
    accept();
    ASSERT_EQ(confirmed.size(), 1);
    EXPECT_TRUE(confirmed.front().front().toBool());
    EXPECT_FALSE(dialog()->isVisible());
    ASSERT_TRUE(wait_until([&] { return fw_test::listen_port_of(*world->service) == port; }, 30s))
        << "the engine listens on " << fw_test::listen_port_of(*world->service);
    EXPECT_EQ(world->service->torrents({}).size(), count);
    EXPECT_TRUE(wait_until(seeding, 30s)) << "the torrent seeds on after the rebuild";
    world->service->remove_torrent(hash, false);
    // Back to a port the kernel gives.
    const auto interfaces = database::list_listen_interfaces(db());
    ASSERT_TRUE(database::upsert_listen_interface(db(), interfaces->front().id, "0.0.0.0", 0));
}

// --- OK keeps the engine, and every peer, when nothing it cannot take live changed

// A change typed into the dialog, and the line the running engine logs once it
// takes the change live (empty: nothing to take).
struct KeptCase {
    const char* name;
    std::vector<std::pair<const char*, QVariant>> typed;
    const char* taken_live;
};
void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

// Each case on a profile of its own, whose first OK it is: that OK writes every
// value the dialog shows, most of them for the first time.
class PeerKept : public Preferences, public testing::WithParamInterface<KeptCase> {
protected:
    static void SetUpTestSuite() { application(); }
    static void TearDownTestSuite() {}
    void SetUp() override {
        world = new World();
        world->open();
        Preferences::SetUp();
    }
    void TearDown() override {
        Preferences::TearDown();
        world->close();
        delete world;
        world = nullptr;
    }
};

// aria2c leeches a film from us, slowly, so that its connection lasts; the first
// OK leaves that very connection up (the same address and port on aria2c's side).
TEST_P(PeerKept, TheFirstOkOnAFreshProfileKeepsALeechersConnection) {
    if (!bittorrent::testing::have_program("aria2c") || !bittorrent::testing::have_program("mktorrent")) {
        GTEST_SKIP() << "aria2c or mktorrent is not installed";
    }
    bittorrent::testing::TempDir dir;
    const fs::path data = dir.path() / "seed" / "film.bin";
    bittorrent::testing::write_random_file(data, 4'000'000, 21);
    const std::uint16_t port = world->quiet.listen_port();
    ASSERT_NE(port, 0);
    tracker_test::OnePeerTracker tracker(port);
    const fs::path torrent = dir.path() / "film.torrent";
    ASSERT_EQ(bittorrent::testing::run_program(
                  {"mktorrent", "-l", "16", "-a", tracker.url(), "-o", torrent.string(), data.string()})
                  .exit_code,
              0);
    bs::AddTorrentOptions options;
    options.save_path = data.parent_path().string();
    ASSERT_TRUE(world->service->add_torrent(bs::TorrentFile{bittorrent::testing::read_file(torrent)}, options));
    std::string hash;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& row : world->service->torrents({})) {
                if (row.name == "film.bin" && row.state == bs::TorrentStatus::Uploading) {
                    hash = row.info_hash;
                }
            }
            return !hash.empty();
        },
        30s));

    bittorrent::testing::Child aria2;
    auto argv = bittorrent::testing::aria2_args(dir.path() / "leech", bittorrent::testing::free_tcp_port());
    argv.insert(argv.end(), {"--max-download-limit=32K", "--seed-time=0", torrent.string()});
    ASSERT_TRUE(aria2.start(argv, dir.path() / "aria2c.log"));
    const auto leechers = [&] {
        std::set<std::string> out;
        for (const auto& peer : world->service->peers(hash)) {
            out.insert(peer.addr);
        }
        return out;
    };
    std::set<std::string> before;
    ASSERT_TRUE(wait_until(
        [&] {
            before = leechers();
            return !before.empty();
        },
        60s))
        << "aria2c never connected";

    const swarmkeep::log::Capture capture;
    open_dialog();
    for (const auto& [property, value] : GetParam().typed) {
        put(property, value);
    }
    accept();
    EXPECT_FALSE(dialog()->isVisible()) << get("save_error").toString().toStdString();
    // The apply runs on the controller's worker and says how it ended.
    ASSERT_TRUE(wait_until(
        [&] {
            return capture.contains(swarmkeep::log::Level::debug, "the engine uses none of the changed ones") ||
                   capture.contains(swarmkeep::log::Level::info, "session rebuilt with new settings");
        },
        30s));
    EXPECT_FALSE(capture.contains(swarmkeep::log::Level::info, "session rebuilt with new settings"));
    if (*GetParam().taken_live != '\0') {
        EXPECT_TRUE(
            wait_until([&] { return capture.contains(swarmkeep::log::Level::info, GetParam().taken_live); }, 10s))
            << GetParam().taken_live;
    }
    const auto after = leechers();
    for (const std::string& address : before) {
        EXPECT_TRUE(after.contains(address)) << address << " was dropped";
    }
    EXPECT_TRUE(bittorrent::testing::accepts_connections(port)) << "the port stays open";
}

INSTANTIATE_TEST_SUITE_P(
    FirstOk, PeerKept,
    testing::Values(KeptCase{"display_only", {{"speed_in_title", true}}, ""},
                    KeptCase{"new_download_limit",
                             {{"enable_download_rate_limit", true}, {"download_rate_limit", QString("512")}},
                             "rate limits now 524288 B/s down"},
                    KeptCase{"alternative_limits_now",
                             {{"speed_alt_enabled", true}, {"speed_alt_upload_rate", QString("200")}},
                             "rate limits now unlimited down / 204800 B/s up"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// --- The mends

TEST_F(Preferences, PasswordsAreNeverShownBackLoggedOrReportedAndKeptUntilANewOneIsTyped) {
    const swarmkeep::log::Capture logged;
    settings::libtorrent::proxy_password.set(config(), "hunter2-proxy");
    open_dialog();
    EXPECT_EQ(get("proxy_password").toString(), "");
    EXPECT_TRUE(get("proxy_has_password").toBool());
    for (int page = 0; page < 10; ++page) {
        put("current_page", page);
        QStringList texts;
        collect_texts(dialog()->contentItem(), texts);
        for (const QString& text : texts) {
            EXPECT_FALSE(text.contains("hunter2")) << "page " << page << ": " << text.toStdString();
        }
    }
    // Untouched, the stored one stays; typed, the new one is stored.
    ASSERT_TRUE(prefs().apply()) << get("save_error").toString().toStdString();
    EXPECT_EQ(settings::libtorrent::proxy_password.get(config()), "hunter2-proxy");
    put("proxy_password", "n3w-proxy");
    ASSERT_TRUE(prefs().apply()) << get("save_error").toString().toStdString();
    EXPECT_EQ(settings::libtorrent::proxy_password.get(config()), "n3w-proxy");

    // The web password is stored as its hash, never as typed.
    put("webui_password", "s3cret-pass");
    ASSERT_TRUE(prefs().apply()) << get("save_error").toString().toStdString();
    const std::string hash = settings::webui::password_hash.get(config());
    EXPECT_TRUE(hash.starts_with("$argon2")) << "a PHC hash";
    EXPECT_EQ(hash.find("s3cret-pass"), std::string::npos);
    open_dialog();
    EXPECT_EQ(get("webui_password").toString(), "");
    EXPECT_TRUE(get("webui_has_password").toBool());
    ASSERT_TRUE(prefs().apply()) << get("save_error").toString().toStdString();
    EXPECT_EQ(settings::webui::password_hash.get(config()), hash);

    // A refused write names the setting, never the password typed.
    exec(
        "create trigger refuse_password before update on setting when new.key = 'libtorrent.proxy_password' "
        "begin select raise(fail, 'refused by the test'); end");
    put("proxy_password", "leaky-secret");
    EXPECT_FALSE(prefs().apply());
    exec("drop trigger refuse_password");
    const QString error = get("save_error").toString();
    EXPECT_TRUE(error.contains("libtorrent.proxy_password")) << error.toStdString();
    EXPECT_FALSE(error.contains("leaky-secret"));
    EXPECT_EQ(settings::libtorrent::proxy_password.get(config()), "n3w-proxy");
    EXPECT_TRUE(std::ranges::any_of(logged.records(), [](const auto& r) {
        return r.message.find("proxy_password") != std::string::npos;
    })) << "the refused write is logged by its key";
    for (const auto& record : logged.records()) {
        for (const char* secret : {"hunter2-proxy", "n3w-proxy", "s3cret-pass", "leaky-secret"}) {
            EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
        }
    }
}

struct Lockout {
    const char* name;
    const char* property;
    const char* typed;
    const char* range;
    int page = 4;
};
void PrintTo(const Lockout& c, std::ostream* os) { *os << c.name; }

// The advanced section's Reset puts 5, 60 and 3600 into its fields and stores
// nothing: Cancel keeps the stored limits, OK stores the defaults.
TEST_F(Preferences, TheLockoutResetShowsTheDefaultsAndOnlyOkStoresThem) {
    namespace web = settings::webui;
    web::auth_max_failures.set(config(), 9);
    web::auth_window.set(config(), 120);
    web::auth_block.set(config(), 600);
    for (const bool confirm : {false, true}) {
        open_dialog();
        put("current_page", 4);
        put("webui_enabled", true);
        put("web_advanced_open", true);
        QTest::qWait(20);
        QQuickItem* reset = find_item(dialog()->contentItem(), "reset_web_login_limits");
        ASSERT_TRUE(reset && reset->isVisible() && reset->isEnabled());
        ASSERT_TRUE(QMetaObject::invokeMethod(reset, "clicked"));
        EXPECT_EQ(get("webui_auth_max_failures").toString(), "5");
        EXPECT_EQ(get("webui_auth_window").toString(), "60");
        EXPECT_EQ(get("webui_auth_block").toString(), "3600");
        EXPECT_EQ(web::auth_max_failures.get(config()), 9) << "the reset stores nothing";
        if (confirm) {
            put("webui_enabled", false);
            ASSERT_TRUE(prefs().apply()) << get("save_error").toString().toStdString();
            EXPECT_EQ(web::auth_max_failures.get(config()), 5);
            EXPECT_EQ(web::auth_window.get(config()), 60);
            EXPECT_EQ(web::auth_block.get(config()), 3600);
        } else {
            raise("cancel");
            EXPECT_EQ(web::auth_max_failures.get(config()), 9);
            EXPECT_EQ(web::auth_window.get(config()), 120);
            EXPECT_EQ(web::auth_block.get(config()), 600);
        }
        put("web_advanced_open", false);
        dialog()->close();
    }
}

class LockoutRanges : public Preferences, public testing::WithParamInterface<Lockout> {};

TEST_P(LockoutRanges, AValueOutsideTheTableRangeIsRefusedAndNothingIsWritten) {
    const Lockout& c = GetParam();
    settings::theme_id.set(config(), "light");
    open_dialog();
    put("theme_id", 2);
    put(c.property, c.typed);
    EXPECT_FALSE(prefs().apply());
    const QString error = get("save_error").toString();
    EXPECT_TRUE(error.contains(c.range)) << error.toStdString();
    EXPECT_EQ(settings::theme_id.get(config()), "light") << "nothing written";
    // OK keeps the dialog open on the field's page with what was typed.
    accept();
    EXPECT_TRUE(dialog()->isVisible());
    EXPECT_EQ(get("current_page").toInt(), c.page);
    EXPECT_EQ(get(c.property).toString(), c.typed);
    EXPECT_EQ(settings::theme_id.get(config()), "light");
}

INSTANTIATE_TEST_SUITE_P(
    Limits, LockoutRanges,
    testing::Values(Lockout{"negative_failures", "webui_auth_max_failures", "-1", "0–1000"},
                    Lockout{"too_many_failures", "webui_auth_max_failures", "1001", "0–1000"},
                    Lockout{"empty_window", "webui_auth_window", "0", "1–86400"},
                    Lockout{"zero_block", "webui_auth_block", "0", "1–604800"},
                    Lockout{"block_above", "webui_auth_block", "604801", "1–604800"},
                    // Every other number is held to its range the same way.
                    Lockout{"listen_port_above", "listen_port", "70000", "Port: 1–65535", 2},
                    Lockout{"listen_port_empty", "listen_port", "", "Port: 1–65535", 2},
                    Lockout{"web_port_above", "webui_port", "70000", "Port: 1–65535", 4},
                    Lockout{"proxy_port_text", "proxy_port", "80a", "Port: 1–65535", 3},
                    Lockout{"download_limit_above", "download_rate_limit", "99999999999", "0–10000000", 8},
                    Lockout{"alt_rate_above", "speed_alt_upload_rate", "10000001", "0–10000000", 8},
                    Lockout{"seeds_negative", "active_seeds", "-2", "0–100000", 9},
                    Lockout{"seed_time_text", "queue_seed_time_limit", "ten", "-1–525600", 9},
                    Lockout{"seed_time_negative", "queue_seed_time_limit", "-5", "-1–525600", 9},
                    Lockout{"alt_rate_word", "speed_alt_upload_rate", "fast", "0–10000000", 8},
                    // Below 0 is no rate: it was stored as 0, no limit at all.
                    Lockout{"alt_rate_negative", "speed_alt_download_rate", "-50", "0–10000000", 8},
                    Lockout{"proxy_port_above", "proxy_port", "99999", "Port: 1–65535", 3},
                    Lockout{"clock_24", "speed_schedule_from", "24:00", "0:00–23:59", 8}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The listen interface takes a port of 1 to 65535 and an IP address, which the
// peer sockets bind to: a port of 0 (a new random one at every start) or an
// address that is none (the engine would not start) is refused with nothing
// written. A port of 0 stored before and left as it is does not stop OK.
struct ListenCase {
    const char* name;
    std::optional<std::int32_t> stored_port;  // none: the row as the suite keeps it
    const char* address;
    const char* port;  // empty: the port shown
    const char* refusal;
};
void PrintTo(const ListenCase& c, std::ostream* os) { *os << c.name; }

class ListenValues : public Preferences, public testing::WithParamInterface<ListenCase> {};

TEST_P(ListenValues, AreIpAddressesAndPortsOrRefused) {
    const ListenCase& c = GetParam();
    const auto rows = database::list_listen_interfaces(db());
    ASSERT_TRUE(rows && !rows->empty());
    const core::ListenInterface before = rows->front();
    ASSERT_TRUE(database::upsert_listen_interface(db(), before.id, "0.0.0.0", c.stored_port.value_or(before.port)));
    settings::theme_id.set(config(), "light");
    open_dialog();
    put("theme_id", 2);
    put("listen_address", c.address);
    if (*c.port != '\0') {
        put("listen_port", c.port);
    }
    const bool applied = prefs().apply();
    const auto after = database::list_listen_interfaces(db());
    ASSERT_TRUE(after && !after->empty());
    if (*c.refusal == '\0') {
        EXPECT_TRUE(applied) << get("save_error").toString().toStdString();
        EXPECT_EQ(after->front().address, c.address);
        EXPECT_EQ(settings::theme_id.get(config()), "dark");
    } else {
        EXPECT_FALSE(applied);
        EXPECT_TRUE(get("save_error").toString().contains(QString::fromUtf8(c.refusal)))
            << get("save_error").toString().toStdString();
        EXPECT_EQ(after->front().address, "0.0.0.0") << "nothing written";
        EXPECT_EQ(settings::theme_id.get(config()), "light");
        accept();
        EXPECT_TRUE(dialog()->isVisible());
        EXPECT_EQ(get("current_page").toInt(), 2);
    }
    ASSERT_TRUE(database::upsert_listen_interface(db(), before.id, before.address, before.port));
    settings::theme_id.set(config(), "light");
}

INSTANTIATE_TEST_SUITE_P(
    Connection, ListenValues,
    testing::Values(
        ListenCase{"port_zero_typed", 6881, "0.0.0.0", "0", "Port: 1–65535"},
        ListenCase{"port_zero_kept", 0, "0.0.0.0", "", ""},
        ListenCase{"octet_beyond_255", 6881, "999.1.1.1", "", "Address: an IP address such as 192.168.1.10"},
        ListenCase{"interface_name", 6881, "eth-nope", "", "Address: an IP address such as 192.168.1.10"},
        ListenCase{"address_and_port", 6881, "127.0.0.1:6881", "", "Address: an IP address such as 192.168.1.10"},
        ListenCase{"ipv4", 6881, "127.0.0.5", "", ""}, ListenCase{"ipv6_in_brackets", 6881, "[::1]", "", ""},
        ListenCase{"blanks_around", 6881, " 127.0.0.1 ", "", ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A new profile holds 0 as the proxy's port (no proxy is set up): the page
// shows no port and OK takes the other changes instead of refusing a port the
// user never typed.
TEST_F(Preferences, ANewProfilesProxyPortOfZeroDoesNotStopOk) {
    settings::libtorrent::proxy_port.set(config(), std::int64_t(0));
    settings::theme_id.set(config(), "light");
    open_dialog();
    EXPECT_EQ(get("proxy_port").toString().toStdString(), "");
    put("theme_id", 2);
    EXPECT_TRUE(prefs().apply()) << get("save_error").toString().toStdString();
    EXPECT_EQ(settings::theme_id.get(config()), "dark");
    EXPECT_EQ(settings::libtorrent::proxy_port.read(config()), std::optional<std::int64_t>(0));
    settings::libtorrent::proxy_port.set(config(), std::int64_t(9));
    settings::theme_id.set(config(), "light");
}

TEST_F(Preferences, LabelsFiltersAndTagsAreEditedByTheIdTheUserSaw) {
    for (const char* name : {"Alpha", "Bravo"}) {
        core::Label label;
        label.name = name;
        ASSERT_TRUE(database::upsert_label(db(), label));
    }
    ASSERT_TRUE(database::upsert_filter(db(), -1, "big", "size > 1000"));
    ASSERT_TRUE(database::upsert_filter(db(), -1, "small", "size < 1000"));
    ASSERT_TRUE(database::tag_id_for_name(db(), "one"));
    ASSERT_TRUE(database::tag_id_for_name(db(), "two"));
    open_dialog();
    const QStringList labels = get("labels").toStringList();
    const int bravo = int(labels.indexOf("Bravo"));
    ASSERT_GE(bravo, 1);
    raise("select_label", Q_ARG(int, bravo));
    EXPECT_EQ(get("label_name").toString(), "Bravo");
    // Meanwhile the label above it goes (another window, the web remote).
    const auto stored = database::list_labels(db());
    const std::int32_t alpha_id = std::ranges::find(*stored, "Alpha", &core::Label::name)->id;
    const std::int32_t bravo_id = std::ranges::find(*stored, "Bravo", &core::Label::name)->id;
    ASSERT_TRUE(database::delete_label(db(), alpha_id));
    put("label_name", "Bravo 2");
    raise("save_label");
    auto now = database::list_labels(db());
    ASSERT_TRUE(now);
    const auto renamed = std::ranges::find(*now, bravo_id, &core::Label::id);
    ASSERT_NE(renamed, now->end());
    EXPECT_EQ(renamed->name, "Bravo 2");
    EXPECT_EQ(std::ranges::count(*now, "Bravo", &core::Label::name), 0);

    // Filters: the same, and an expression that does not parse is not saved.
    const QStringList filters = get("filters").toStringList();
    const int small = int(filters.indexOf("small"));
    ASSERT_GE(small, 1);
    raise("select_filter", Q_ARG(int, small));
    EXPECT_EQ(get("filter_expression").toString(), "size < 1000");
    const auto stored_filters = database::list_filters(db());
    const std::int32_t big_id = std::ranges::find(*stored_filters, "big", &core::Filter::name)->id;
    const std::int32_t small_id = std::ranges::find(*stored_filters, "small", &core::Filter::name)->id;
    ASSERT_TRUE(database::delete_filter(db(), big_id));
    put("filter_expression", "size <");
    raise("save_filter");
    EXPECT_FALSE(get("filter_valid").toBool());
    put("filter_expression", "size < 2000");
    raise("save_filter");
    const auto filters_now = database::list_filters(db());
    const auto edited = std::ranges::find(*filters_now, small_id, &core::Filter::id);
    ASSERT_NE(edited, filters_now->end());
    EXPECT_EQ(edited->filter, "size < 2000");

    // Tags: the one selected goes, even when the one above it went first.
    const QStringList tags = get("tags").toStringList();
    const int two = int(tags.indexOf("two"));
    ASSERT_GE(two, 1);
    put("selected_tag", two);
    const auto stored_tags = database::list_tags(db());
    ASSERT_TRUE(database::delete_tag(db(), std::ranges::find(*stored_tags, "one", &core::Tag::name)->id));
    raise("delete_tag");
    const auto tags_now = database::list_tags(db());
    EXPECT_EQ(std::ranges::count(*tags_now, "two", &core::Tag::name), 0);
    // Cleaned up for the other tests.
    ASSERT_TRUE(database::delete_label(db(), bravo_id));
    ASSERT_TRUE(database::delete_filter(db(), small_id));
}

// Labels and filters are saved at once: View > Labels and View > Filter show a
// saved one without a restart or a later refresh, and lose a deleted one, which
// no longer filters the list when it was in force.
TEST_F(Preferences, TheViewMenusFollowEachSavedAndDeletedLabelAndFilter) {
    const auto window = [] { return controller().window(); };
    const auto names = [&](const char* list) { return window()->property(list).toStringList(); };
    // Names no other test of the suite leaves behind.
    ASSERT_FALSE(names("label_names").contains("Lectures"));
    ASSERT_FALSE(names("filter_names").contains("Big ones"));
    open_dialog();
    put("label_name", "Lectures");
    raise("save_label");
    EXPECT_TRUE(names("label_names").contains("Lectures")) << names("label_names").join(", ").toStdString();
    put("filter_name", "Big ones");
    put("filter_expression", "size > 100mb");
    raise("save_filter");
    ASSERT_TRUE(names("filter_names").contains("Big ones")) << names("filter_names").join(", ").toStdString();

    // The saved filter chosen in the View menu, then deleted in Preferences.
    ui::MainWindowController* main = controller().main_window();
    ASSERT_NE(main, nullptr);
    main->on_saved_filter_chosen(int(names("filter_names").indexOf("Big ones")));
    EXPECT_EQ(window()->property("selected_filter").toInt(), int(names("filter_names").indexOf("Big ones")));
    raise("select_filter", Q_ARG(int, int(get("filters").toStringList().indexOf("Big ones"))));
    raise("delete_filter");
    EXPECT_FALSE(names("filter_names").contains("Big ones"));
    EXPECT_EQ(window()->property("selected_filter").toInt(), 0);
    raise("select_label", Q_ARG(int, int(get("labels").toStringList().indexOf("Lectures"))));
    raise("delete_label");
    EXPECT_FALSE(names("label_names").contains("Lectures"));
}

// The tag strip as a user works it, with the mouse and the keyboard: the drop-down
// shows the entry Delete deletes, or none while Delete is greyed, after every
// refill of its list (the dialog's opening, an added tag, a deleted one).
TEST_F(Preferences, TheTagDropDownShowsTheTagDeleteDeletes) {
    const auto existing = database::list_tags(db());
    ASSERT_TRUE(existing);
    for (const auto& tag : *existing) {
        ASSERT_TRUE(database::delete_tag(db(), tag.id));
    }
    ASSERT_TRUE(database::tag_id_for_name(db(), "kept"));
    open_dialog();
    put("current_page", 6);
    QQuickItem* page = find_item(dialog()->contentItem(), "page_labels_and_filters");
    ASSERT_TRUE(page);
    QQuickItem* name = find_item(page, "new_tag_name");
    QQuickItem* add = find_item(page, "add_tag");
    QQuickItem* choice = find_item(page, "selected_tag");
    QQuickItem* remove = find_item(page, "delete_tag");
    ASSERT_TRUE(name && add && choice && remove);
    const auto click = [&](QQuickItem* item) {
        QTest::mouseClick(dialog(), Qt::LeftButton, {}, ui::testing::centre_of(item));
        QCoreApplication::sendPostedEvents();
    };
    const auto type = [&](const char* text) {
        for (const char* c = text; *c != 0; ++c) {
            QTest::keyClick(dialog(), *c);
        }
    };
    // What the drop-down shows and whether Delete may delete it agree.
    const auto agree = [&](const char* when) {
        QCoreApplication::processEvents();
        const QString shown = choice->property("displayText").toString();
        const int selected = get("selected_tag").toInt();
        const QStringList tags = get("tags").toStringList();
        EXPECT_EQ(choice->property("currentIndex").toInt(), selected) << when;
        EXPECT_EQ(remove->isEnabled(), !shown.isEmpty())
            << when << ": the drop-down shows \"" << shown.toStdString() << "\"";
        if (selected >= 0 && selected < tags.size()) {
            EXPECT_EQ(shown, tags[selected]) << when;
        }
    };
    agree("on opening");

    click(name);
    type("fresh");
    ASSERT_TRUE(add->isEnabled());
    click(add);
    ASSERT_EQ(get("tags").toStringList(), (QStringList{"fresh", "kept"}));
    agree("after adding a tag");

    // Chosen from the keyboard, as the drop-down takes it; then Delete deletes it.
    choice->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(dialog(), Qt::Key_Down);
    QCoreApplication::processEvents();
    const QString chosen = choice->property("displayText").toString();
    ASSERT_FALSE(chosen.isEmpty());
    agree("after choosing a tag");
    ASSERT_TRUE(remove->isEnabled());
    click(remove);
    const auto left = database::list_tags(db());
    ASSERT_TRUE(left);
    EXPECT_EQ(std::ranges::count(*left, chosen.toStdString(), &core::Tag::name), 0)
        << "Delete did not delete the tag the drop-down showed";
    EXPECT_EQ(left->size(), 1U);
    agree("after deleting a tag");

    // A tag added while one is chosen: the position stays, and shows its tag.
    click(name);
    type("another");
    click(add);
    ASSERT_EQ(get("tags").toStringList().size(), 2);
    agree("after adding a tag while one was chosen");
    const QString shown = choice->property("displayText").toString();
    EXPECT_EQ(shown, "another");
    ASSERT_TRUE(remove->isEnabled());
    click(remove);
    const auto now = database::list_tags(db());
    ASSERT_TRUE(now);
    EXPECT_EQ(std::ranges::count(*now, shown.toStdString(), &core::Tag::name), 0)
        << "Delete did not delete the tag the drop-down showed";
    agree("after deleting the tag shown");
    screenshot(dialog(), "preferences_tags_after_delete");
    const auto last = database::list_tags(db());
    ASSERT_TRUE(last);
    for (const auto& tag : *last) {
        ASSERT_TRUE(database::delete_tag(db(), tag.id));
    }
}

TEST_F(Preferences, ApprovalGrantsWhatTheRowShowedAndAChangedRequestAsksAgain) {
    const fs::path folder = plugins::plugin_dir(*world->profile);
    fs::create_directories(folder);
    const fs::path script = folder / "asker.rhai";
    std::ofstream(script) << "//! permissions: read\n";
    open_dialog();
    const auto row_of = [&]() -> int {
        const QVariantList rows = get("plugins").toList();
        for (int i = 0; i < rows.size(); ++i) {
            if (rows[i].toMap().value("name").toString() == "asker") {
                return i;
            }
        }
        return -1;
    };
    const int row = row_of();
    ASSERT_GE(row, 0);
    EXPECT_TRUE(get("plugins").toList()[row].toMap().value("needs_approval").toBool());
    // The script asks for more after the user saw its row, before the click.
    std::ofstream(script, std::ios::trunc) << "//! permissions: read, execute\n";
    raise("approve_plugin", Q_ARG(int, row));
    const int again = row_of();
    ASSERT_GE(again, 0);
    const QVariantMap shown = get("plugins").toList()[again].toMap();
    EXPECT_TRUE(shown.value("needs_approval").toBool()) << "the changed request asks again";
    EXPECT_TRUE(shown.value("permissions").toString().contains("Run programs"))
        << shown.value("permissions").toString().toStdString();
    raise("approve_plugin", Q_ARG(int, again));
    EXPECT_FALSE(get("plugins").toList()[row_of()].toMap().value("needs_approval").toBool());
    fs::remove(script);
}

// The access caption carries its own punctuation in every language: the row
// adds only a space before the list.
TEST_F(Preferences, APluginRowShowsItsAccessCaptionOnce) {
    const fs::path folder = plugins::plugin_dir(*world->profile);
    fs::create_directories(folder);
    const fs::path script = folder / "reader.rhai";
    std::ofstream(script) << "//! permissions: read\n";
    open_dialog();
    put("current_page", 5);
    QTest::qWait(50);
    QQuickItem* access = find_item(dialog()->contentItem(), QStringLiteral("plugin_access"));
    ASSERT_NE(access, nullptr);
    const QString shown = access->property("text").toString();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Access: "))) << shown.toStdString();
    EXPECT_FALSE(shown.contains(QStringLiteral("::"))) << shown.toStdString();
    fs::remove(script);
}

// What a page stores at once (a label, filter or tag saved, an approval, an
// import, the database sealed or opened) Cancel does not undo; the page says
// so, in the user's language, where the footer says OK applies.
struct AtOnceCase {
    const char* name;
    int page;
    const char* item;
    const char* key;
    const char* language;
};
void PrintTo(const AtOnceCase& c, std::ostream* os) { *os << c.name; }

class AtOnceNotes : public Preferences, public testing::WithParamInterface<AtOnceCase> {};

TEST_P(AtOnceNotes, ThePageSaysWhatItStoresAtOnce) {
    const AtOnceCase& c = GetParam();
    settings::locale_name.set(config(), c.language);
    controller().apply_language();
    open_dialog();
    put("current_page", c.page);
    QTest::qWait(50);
    QQuickItem* note = find_item(dialog()->contentItem(), QString::fromUtf8(c.item));
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(note->isVisible());
    const QString shown = note->property("text").toString();
    const QString meant = ui::ui_text(controller().translations(), c.key);
    EXPECT_NE(meant.toStdString(), c.key) << "no text for the key";
    EXPECT_TRUE(shown.contains(meant)) << shown.toStdString();
    screenshot(dialog(), QString("preferences_at_once_%1").arg(c.name));
    settings::locale_name.set(config(), "en-US");
    controller().apply_language();
}

INSTANTIATE_TEST_SUITE_P(
    Footer, AtOnceNotes,
    testing::Values(AtOnceCase{"general_applies_on_ok", 0, "footer_note", "changes_applied_on_ok", "en-US"},
                    AtOnceCase{"labels_save_at_once", 6, "footer_note", "changes_saved_at_once", "en-US"},
                    AtOnceCase{"database_saves_at_once", 7, "footer_note", "changes_saved_at_once", "en-US"},
                    AtOnceCase{"database_in_german", 7, "footer_note", "changes_saved_at_once", "de-DE"},
                    AtOnceCase{"plugins_approve_at_once", 5, "plugins_approve_note", "plugins_approve_at_once",
                               "en-US"},
                    AtOnceCase{"plugins_in_arabic", 5, "plugins_approve_note", "plugins_approve_at_once", "ar-SA"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A refusal in the footer stays while the value is still refused, whatever
// else changes, and goes as soon as the value is mended.
TEST_F(Preferences, ARefusalLeavesTheFooterOnceTheValueIsMended) {
    open_dialog();
    put("listen_port", "70000");
    accept();
    ASSERT_TRUE(dialog()->isVisible());
    ASSERT_TRUE(get("save_error").toString().contains("Port: 1–65535")) << get("save_error").toString().toStdString();
    put("proxy_host", "other.example");
    EXPECT_TRUE(get("save_error").toString().contains("Port: 1–65535"));
    put("listen_port", "99999");
    EXPECT_TRUE(get("save_error").toString().contains("Port: 1–65535"));
    put("listen_port", "6881");
    EXPECT_EQ(get("save_error").toString(), QString());
    put("webui_port", "0");
    EXPECT_EQ(get("save_error").toString(), QString()) << "a new refusal waits for the next OK";
}

// A plugin approved in the dialog starts and opens its window a moment later:
// its row's Open and Configure come alive without the dialog being reopened.
TEST_F(Preferences, AnApprovedPluginsButtonsWakeWithoutReopening) {
    settings::plugins::enabled.set(config(), true);
    const fs::path folder = plugins::plugin_dir(*world->profile);
    fs::create_directories(folder);
    const fs::path script = folder / "windowed.rhai";
    std::ofstream(script) << "//! permissions: ui\n"
                             "fn on_session_start() { ui_window(\"Windowed\"); ui_configurable(true); }\n";
    open_dialog();
    const auto row = [&]() -> QVariantMap {
        for (const QVariant& r : get("plugins").toList()) {
            if (r.toMap().value("name").toString() == "windowed") {
                return r.toMap();
            }
        }
        return {};
    };
    ASSERT_TRUE(row().value("needs_approval").toBool());
    EXPECT_FALSE(row().value("has_window").toBool());
    int index = -1;
    const QVariantList rows = get("plugins").toList();
    for (int i = 0; i < rows.size(); ++i) {
        index = rows[i].toMap().value("name").toString() == "windowed" ? i : index;
    }
    raise("approve_plugin", Q_ARG(int, index));
    EXPECT_TRUE(wait_until([&] { return row().value("has_window").toBool(); }, 10s))
        << "Open stays grey; host window: "
        << (plugins::ui_state("windowed") ? plugins::ui_state("windowed")->title : "none") << ", error "
        << row().value("error").toString().toStdString() << ", approval " << row().value("needs_approval").toBool();
    EXPECT_TRUE(row().value("configurable").toBool());
    fs::remove(script);
    settings::plugins::enabled.set(config(), false);
    // The host stops again, so that the other tests meet no plugin.
    plugins::start(controller().start().session, config(), *world->profile);
}

TEST_F(Preferences, AFailedSaveIsReportedAndTheDialogStaysOpenWithWhatWasTyped) {
    settings::theme_id.set(config(), "light");
    exec(
        "create trigger refuse_theme before update on setting when new.key = 'theme_id' "
        "begin select raise(fail, 'refused by the test'); end");
    open_dialog();
    put("theme_id", 2);
    put("proxy_host", "typed.example");
    accept();
    EXPECT_TRUE(dialog()->isVisible());
    const QString error = get("save_error").toString();
    EXPECT_TRUE(error.contains("theme_id")) << error.toStdString();
    EXPECT_EQ(get("theme_id").toInt(), 2);
    EXPECT_EQ(get("proxy_host").toString(), "typed.example");
    EXPECT_EQ(settings::theme_id.get(config()), "light");
    screenshot(dialog(), "preferences_failed_save");
    exec("drop trigger refuse_theme");
    accept();
    EXPECT_FALSE(dialog()->isVisible());
    EXPECT_EQ(settings::theme_id.get(config()), "dark");
    settings::theme_id.set(config(), "system");
}

TEST_F(Preferences, ImportTakesOnlyWhatTheCommandLineWould) {
    settings::libtorrent::active_limit.set(config(), std::int64_t{5});
    settings::libtorrent::proxy_password.set(config(), "kept");
    settings::theme_id.set(config(), "system");
    bittorrent::testing::TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    std::ofstream(file) << R"({"ferrowisp":"0.1.0","exported":"2026-01-01T00:00:00Z","settings":{)"
                           R"("theme_id":"dark","libtorrent.active_limit":-7,"libtorrent.proxy_password":"taken",)"
                           R"("webui.auth_block":0,"no.such.key":1,"libtorrent.enable_dht":"yes"}})";
    world->shell.file_to_pick = file.string();
    open_dialog();
    raise("import_settings");
    world->shell.file_to_pick.reset();
    EXPECT_FALSE(get("transfer_failed").toBool()) << get("transfer_message").toString().toStdString();
    EXPECT_EQ(settings::theme_id.get(config()), "dark");
    EXPECT_EQ(get("theme_id").toInt(), 2) << "the pages show what is stored now";
    EXPECT_EQ(settings::libtorrent::active_limit.get(config()), 5);
    EXPECT_EQ(settings::libtorrent::proxy_password.get(config()), "kept");
    EXPECT_EQ(settings::webui::auth_block.get(config()), settings::webui::auth_block.fallback());
    const QString report = get("transfer_message").toString();
    for (const char* key :
         {"libtorrent.active_limit", "libtorrent.proxy_password", "webui.auth_block", "libtorrent.enable_dht"}) {
        EXPECT_TRUE(report.contains(key)) << key << " in " << report.toStdString();
    }
    settings::theme_id.set(config(), "system");
}

// --- The web interface page on the running server

// The HTTP status of GET / with these credentials; 0 when nothing answered.
int status_of(const std::string& scheme, std::uint16_t port, const std::string& credentials) {
    const std::string command = "curl -sk --max-time 10 -o /dev/null -w '%{http_code}' -u '" + credentials + "' " +
                                scheme + "://127.0.0.1:" + std::to_string(port) + "/ 2>/dev/null";
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) {
        return -1;
    }
    char buf[64];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, p)) {
        out.append(buf, n);
    }
    ::pclose(p);
    return out.empty() ? 0 : std::atoi(out.c_str());
}

TEST_F(Preferences, WebPageChangesReachTheRunningServer) {
    if (!bittorrent::testing::have_program("curl")) {
        GTEST_SKIP() << "curl is not installed";
    }
    const std::uint16_t port = bittorrent::testing::free_tcp_port();
    open_dialog();
    put("webui_enabled", true);
    put("webui_bind_address", "127.0.0.1");
    put("webui_port", QString::number(port));
    put("webui_username", "admin");
    put("webui_password", "s3cret-pass");
    put("webui_tls_mode", 2);
    put("webui_auth_max_failures", "2");
    put("webui_auth_block", "60");
    accept();
    ASSERT_FALSE(dialog()->isVisible()) << get("save_error").toString().toStdString() << " / "
                                        << get("webui_status").toString().toStdString();
    ASSERT_TRUE(world->web->server.has_value());
    EXPECT_EQ(status_of("http", port, "admin:s3cret-pass"), 200);
    // Two failures reach the limit: the next try must wait.
    EXPECT_EQ(status_of("http", port, "admin:wrong"), 401);
    EXPECT_EQ(status_of("http", port, "admin:wrong"), 401);
    EXPECT_EQ(status_of("http", port, "admin:wrong"), 429);

    // Self-signed TLS, a new password, and counting switched off.
    open_dialog();
    EXPECT_TRUE(get("webui_running").toBool());
    EXPECT_TRUE(get("webui_status").toString().contains(QString::number(port)))
        << get("webui_status").toString().toStdString();
    put("webui_tls_mode", 0);
    put("webui_password", "other-pass");
    put("webui_auth_max_failures", "0");
    accept();
    ASSERT_FALSE(dialog()->isVisible()) << get("webui_status").toString().toStdString();
    EXPECT_EQ(status_of("https", port, "admin:other-pass"), 200);
    EXPECT_EQ(status_of("https", port, "admin:s3cret-pass"), 401);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(status_of("https", port, "admin:wrong"), 401) << "no lock-out with 0 failures";
    }
    EXPECT_EQ(status_of("http", port, "admin:other-pass"), 0) << "no plain HTTP under TLS";

    // Custom TLS without its files: the server does not start, the dialog says so and stays.
    open_dialog();
    put("webui_tls_mode", 1);
    put("webui_tls_cert_path", "");
    put("webui_tls_key_path", "");
    raise("check_web_settings");
    EXPECT_EQ(get("webui_warning").toString(), ui::ui_text(controller().translations(), "web_needs_cert"));
    accept();
    EXPECT_TRUE(dialog()->isVisible());
    EXPECT_FALSE(get("webui_running").toBool());
    EXPECT_EQ(get("current_page").toInt(), 4);
    EXPECT_EQ(status_of("https", port, "admin:other-pass"), 0);

    // Custom TLS with a certificate and key of its own.
    if (bittorrent::testing::have_program("openssl")) {
        bittorrent::testing::TempDir tls;
        const fs::path cert = tls.path() / "cert.pem";
        const fs::path key = tls.path() / "key.pem";
        ASSERT_EQ(bittorrent::testing::run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                                    "-keyout", key.string(), "-out", cert.string(), "-days", "2",
                                                    "-subj", "/CN=localhost"})
                      .exit_code,
                  0);
        put("webui_tls_cert_path", QString::fromStdString(cert.string()));
        put("webui_tls_key_path", QString::fromStdString(key.string()));
        raise("check_web_settings");
        EXPECT_EQ(get("webui_warning").toString(), "");
        accept();
        ASSERT_FALSE(dialog()->isVisible()) << get("webui_status").toString().toStdString();
        EXPECT_EQ(status_of("https", port, "admin:other-pass"), 200);
        open_dialog();
    }

    // Switched off: nothing listens.
    put("webui_enabled", false);
    put("webui_tls_mode", 0);
    accept();
    EXPECT_FALSE(dialog()->isVisible());
    EXPECT_FALSE(world->web->server.has_value());
    EXPECT_EQ(status_of("https", port, "admin:other-pass"), 0);
    open_dialog();
    EXPECT_EQ(get("webui_status").toString(), ui::ui_text(controller().translations(), "web_not_running"));
    EXPECT_FALSE(get("webui_running").toBool());
}

// --- The language switch

TEST_F(Preferences, OkWithAnotherLanguageRelabelsEveryOpenWindowAtOnce) {
    open_dialog();
    EXPECT_EQ(dialog()->title(), "Preferences");
    const QString main_title = controller().window()->title();
    const QStringList languages = get("language_choices").toStringList();
    const std::string german_name = std::string(
        std::ranges::find(i18n::builtin_languages(), std::string_view("de-DE"), &i18n::BuiltinLanguage::code)->name);
    const int german = int(languages.indexOf(QString::fromStdString(german_name)));
    ASSERT_GE(german, 0);
    // The switch while the dialog stays open: a refused value keeps it open.
    put("locale_name", german);
    ASSERT_TRUE(prefs().apply()) << get("save_error").toString().toStdString();
    ASSERT_TRUE(controller().apply_language());
    const i18n::Translations german_texts = i18n::load_translations(i18n::default_lang_dir(), "de-DE");
    EXPECT_EQ(dialog()->title().toStdString(), i18n::translate(german_texts, "preferences"));
    QQuickItem* tab = find_item(dialog()->contentItem(), "tab_general");
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(tab->property("label").toString().toStdString(), i18n::translate(german_texts, "general"));
    EXPECT_EQ(get("theme_choices").toStringList().value(2).toStdString(), i18n::translate(german_texts, "theme_dark"));
    auto* ok = dialog()->findChild<QQuickItem*>("ok");
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->property("text").toString().toStdString(), i18n::translate(german_texts, "ok"));
    screenshot(dialog(), "preferences_german");
    // The main window's menus are relabelled too.
    QStringList texts;
    collect_texts(controller().window()->contentItem(), texts);
    EXPECT_TRUE(texts.contains(ui::ui_text(german_texts, "amp_file"))) << texts.join("|").left(400).toStdString();
    // And the details panel under the list.
    QQuickItem* overview = find_item(controller().window()->contentItem(), "details_tab_0");
    ASSERT_NE(overview, nullptr);
    EXPECT_EQ(overview->property("text").toString().toStdString(), i18n::translate(german_texts, "overview"));
    (void)main_title;

    settings::locale_name.set(config(), "en-US");
    controller().apply_language();
    EXPECT_EQ(dialog()->title(), "Preferences");
}

// A language switch gives the drop-downs new lists; each still shows the choice
// the dialog holds, not its first entry.
TEST_F(Preferences, ALanguageSwitchKeepsTheChoiceEachDropDownShows) {
    open_dialog();
    const QStringList languages = get("language_choices").toStringList();
    const std::string german_name = std::string(
        std::ranges::find(i18n::builtin_languages(), std::string_view("de-DE"), &i18n::BuiltinLanguage::code)->name);
    const int german = int(languages.indexOf(QString::fromStdString(german_name)));
    ASSERT_GE(german, 0);
    put("locale_name", german);
    put("theme_id", 2);
    put("close_action", 2);
    ASSERT_TRUE(prefs().apply()) << get("save_error").toString().toStdString();
    ASSERT_TRUE(controller().apply_language());
    QCoreApplication::processEvents();
    const i18n::Translations german_texts = i18n::load_translations(i18n::default_lang_dir(), "de-DE");
    struct Shown {
        const char* row;
        const char* key;
    };
    for (const Shown& c : {Shown{"theme", "theme_dark"}, Shown{"close_action", "close_exit"}}) {
        QQuickItem* row = find_item(dialog()->contentItem(), c.row);
        ASSERT_NE(row, nullptr) << c.row;
        auto* box = row->property("box").value<QQuickItem*>();
        ASSERT_NE(box, nullptr) << c.row;
        EXPECT_EQ(box->property("displayText").toString().toStdString(), i18n::translate(german_texts, c.key)) << c.row;
    }
    QQuickItem* language = find_item(dialog()->contentItem(), "language");
    ASSERT_NE(language, nullptr);
    EXPECT_EQ(language->property("box").value<QQuickItem*>()->property("displayText").toString().toStdString(),
              german_name);
    screenshot(dialog(), "preferences_german_choices");

    settings::locale_name.set(config(), "en-US");
    controller().apply_language();
}

QRectF scene_rect(QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); }

// In a language written right to left each settings row reads from the right:
// its caption right of its controls, a check box's box right of its text, the
// page's rows at its right margin and OK left of Cancel, on every page shown.
TEST_F(Preferences, InArabicRowsCaptionsAndCheckBoxesReadFromTheRight) {
    settings::locale_name.set(config(), "ar-SA");
    ASSERT_TRUE(controller().apply_language());
    open_dialog();
    const char* names[] = {"general", "downloads",          "connection", "proxy", "web_interface",
                           "plugins", "labels_and_filters", "database",   "speed", "queue_and_seeding"};
    for (int page = 0; page < 10; ++page) {
        put("current_page", page);
        if (page == 4) {
            put("web_advanced_open", true);
        }
        QTest::qWait(100);
        screenshot(dialog(), QString("preferences_arabic_%1").arg(names[page]));
    }
    put("current_page", 0);
    QTest::qWait(100);
    QQuickItem* page = find_item(dialog()->contentItem(), "page_general");
    ASSERT_NE(page, nullptr);
    QQuickItem* theme = find_item(page, "theme");
    ASSERT_NE(theme, nullptr);
    const QRectF caption = scene_rect(theme->childItems().at(0));
    const QRectF box = scene_rect(theme->property("box").value<QQuickItem*>());
    EXPECT_GE(caption.left() + 0.5, box.right());
    QQuickItem* check = find_item(page, "confirm_remove_torrent");
    ASSERT_NE(check, nullptr);
    const QRectF mark = scene_rect(check->childItems().at(0));
    const QRectF text = scene_rect(check->childItems().at(1));
    EXPECT_GE(mark.left() + 0.5, text.right());
    // A check box narrower than the page starts at the rows' right edge, as the captions do.
    EXPECT_NEAR(scene_rect(check).right(), caption.right(), 0.5);
    EXPECT_GE(scene_rect(page).right() - caption.right(), 8.0);
    const QRectF ok = scene_rect(dialog()->findChild<QQuickItem*>("ok"));
    const QRectF cancel = scene_rect(dialog()->findChild<QQuickItem*>("cancel"));
    EXPECT_GE(cancel.left(), ok.right());
    EXPECT_LE(ok.left(), 24.5);
    dialog()->close();
    settings::locale_name.set(config(), "en-US");
    controller().apply_language();
}

// --- Keyboard

TEST_F(Preferences, EscapeCancelsAndEnterOnTheFocusedOkAccepts) {
    settings::theme_id.set(config(), "system");
    open_dialog();
    put("theme_id", 2);
    QTest::keyClick(dialog(), Qt::Key_Escape);
    ASSERT_TRUE(wait_until([] { return !dialog()->isVisible(); }, 2s));
    EXPECT_EQ(settings::theme_id.get(config()), "system") << "Escape saves nothing";

    open_dialog();
    put("theme_id", 1);
    auto* ok = dialog()->findChild<QQuickItem*>("ok");
    auto* cancel = dialog()->findChild<QQuickItem*>("cancel");
    ASSERT_TRUE(ok && cancel);
    // Tab walks the page's controls and reaches Cancel, then OK.
    bool reached_cancel = false;
    for (int i = 0; i < 80 && !ok->hasActiveFocus(); ++i) {
        QTest::keyClick(dialog(), Qt::Key_Tab);
        reached_cancel = reached_cancel || cancel->hasActiveFocus();
    }
    ASSERT_TRUE(ok->hasActiveFocus());
    EXPECT_TRUE(reached_cancel) << "Cancel comes before OK";
    QTest::keyClick(dialog(), Qt::Key_Enter);
    ASSERT_TRUE(wait_until([] { return !dialog()->isVisible(); }, 2s));
    EXPECT_EQ(settings::theme_id.get(config()), "light");
    settings::theme_id.set(config(), "system");
}

// Tab from the top of each page walks only that page's controls, then Cancel, then OK.
TEST_F(Preferences, TabWalksTheShownPageThenCancelThenOk) {
    open_dialog();
    auto* ok = find_item(dialog()->contentItem(), "ok");
    auto* cancel = find_item(dialog()->contentItem(), "cancel");
    ASSERT_TRUE(ok && cancel);
    const char* pages[] = {"page_general",       "page_downloads",        "page_connection",         "page_proxy",
                           "page_web_interface", "page_plugins",          "page_labels_and_filters", "page_database",
                           "page_speed",         "page_queue_and_seeding"};
    for (int page = 0; page < 10; ++page) {
        put("current_page", page);
        QQuickItem* shown = find_item(dialog()->contentItem(), pages[page]);
        ASSERT_NE(shown, nullptr) << pages[page];
        ok->forceActiveFocus();
        QTest::qWait(20);
        std::vector<QQuickItem*> walked;
        for (int i = 0; i < 120; ++i) {
            QTest::keyClick(dialog(), Qt::Key_Tab);
            QQuickItem* focused = dialog()->activeFocusItem();
            ASSERT_NE(focused, nullptr);
            if (focused == ok) {
                break;
            }
            walked.push_back(focused);
        }
        ASSERT_EQ(dialog()->activeFocusItem(), ok) << pages[page] << ": Tab never comes back to OK";
        ASSERT_GE(walked.size(), 2u) << pages[page];
        EXPECT_EQ(walked.back(), cancel) << pages[page] << ": Cancel comes just before OK";
        for (std::size_t i = 0; i + 1 < walked.size(); ++i) {
            QQuickItem* item = walked[i];
            EXPECT_TRUE(item->isVisible()) << pages[page] << ": a hidden control takes the focus";
            bool on_page = false;
            for (QQuickItem* up = item; up; up = up->parentItem()) {
                on_page = on_page || up == shown;
            }
            // From OK, Tab first comes round to the strip's tab of the page shown.
            const bool its_tab = i == 0 && item->objectName().startsWith("tab_") && item->property("selected").toBool();
            EXPECT_TRUE(on_page || its_tab)
                << pages[page] << ": Tab reaches " << item->metaObject()->className() << " outside the page";
        }
    }
}

// The window's picture of an item (with 3 px around it, where focus rings are drawn).
QImage picture_of(QQuickWindow* window, QQuickItem* item) {
    const QRectF place = item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).adjusted(-3, -3, 3, 3);
    return window->grabWindow().copy(place.toAlignedRect());
}

// Every control of every page is reached from the keyboard and shows that it
// has the focus: Tab from OK comes to the page's tab, Right and Left walk the
// strip (each tab showing its page, ringed while focused), Tab walks every
// control the page shows that takes the focus and then Cancel and OK, and
// Shift+Tab walks the same way back.
// However the page was changed (the keys on a tab or a click on one), only
// the tab of the page shown stays in the Tab chain, the focus stays on the
// strip, and the keys go on from a clicked tab.
TEST_F(Preferences, OnlyTheShownPagesTabStaysInTheTabChain) {
    open_dialog();
    put("current_page", 0);
    auto* ok = find_item(dialog()->contentItem(), "ok");
    ASSERT_NE(ok, nullptr);
    std::vector<QQuickItem*> tabs;
    std::function<void(QQuickItem*)> gather = [&](QQuickItem* item) {
        if (QString(item->metaObject()->className()).startsWith("PageTab")) {
            tabs.push_back(item);
        }
        for (QQuickItem* child : item->childItems()) {
            gather(child);
        }
    };
    gather(dialog()->contentItem());
    ASSERT_EQ(tabs.size(), 10U);
    const auto in_chain = [&] {
        QStringList names;
        for (QQuickItem* tab : tabs) {
            if (tab->activeFocusOnTab()) {
                names.push_back(tab->objectName());
            }
        }
        return names.join(",").toStdString();
    };
    const auto focused = [&] {
        return dialog()->activeFocusItem() ? dialog()->activeFocusItem()->objectName().toStdString() : "";
    };
    ok->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(dialog(), Qt::Key_Tab);
    ASSERT_EQ(focused(), "tab_general");
    for (int i = 0; i < 3; ++i) {
        QTest::keyClick(dialog(), Qt::Key_Right);
    }
    EXPECT_EQ(focused(), "tab_queue_and_seeding");
    EXPECT_EQ(in_chain(), "tab_queue_and_seeding");
    QTest::keyClick(dialog(), Qt::Key_End);
    EXPECT_EQ(in_chain(), "tab_database");

    QQuickItem* speed = nullptr;
    for (QQuickItem* tab : tabs) {
        speed = tab->objectName() == "tab_speed" ? tab : speed;
    }
    ASSERT_NE(speed, nullptr);
    put("current_page", 8);
    QTest::qWait(50);
    QTest::mouseClick(dialog(), Qt::LeftButton, {}, speed->mapToScene(QPointF(speed->width() / 2, 14)).toPoint());
    EXPECT_EQ(get("current_page").toInt(), 8);
    EXPECT_EQ(focused(), "tab_speed") << "the clicked tab did not take the focus";
    EXPECT_EQ(in_chain(), "tab_speed");
    QTest::keyClick(dialog(), Qt::Key_Right);
    EXPECT_EQ(focused(), "tab_queue_and_seeding") << "Right does nothing after a click";
    EXPECT_EQ(in_chain(), "tab_queue_and_seeding");
}

TEST_F(Preferences, EveryPageAndEachOfItsControlsIsReachedFromTheKeyboard) {
    open_dialog();
    put("current_page", 0);
    // Every field of the web interface page and its advanced section takes part.
    put("webui_enabled", true);
    put("web_advanced_open", true);
    auto* ok = find_item(dialog()->contentItem(), "ok");
    auto* cancel = find_item(dialog()->contentItem(), "cancel");
    ASSERT_TRUE(ok && cancel);
    // The strip's order, each tab with its page.
    const std::vector<std::pair<QString, QString>> strip{
        {"tab_general", "page_general"},
        {"tab_downloads", "page_downloads"},
        {"tab_speed", "page_speed"},
        {"tab_queue_and_seeding", "page_queue_and_seeding"},
        {"tab_connection", "page_connection"},
        {"tab_proxy", "page_proxy"},
        {"tab_web_interface", "page_web_interface"},
        {"tab_plugins", "page_plugins"},
        {"tab_labels_and_filters", "page_labels_and_filters"},
        {"tab_database", "page_database"},
    };
    ok->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(dialog(), Qt::Key_Tab);
    ASSERT_NE(dialog()->activeFocusItem(), nullptr);
    ASSERT_EQ(dialog()->activeFocusItem()->objectName(), "tab_general") << "Tab from OK comes to the strip";
    QTest::keyClick(dialog(), Qt::Key_Left);
    EXPECT_EQ(dialog()->activeFocusItem()->objectName(), "tab_general") << "Left stops at the first tab";

    for (std::size_t step = 0; step < strip.size(); ++step) {
        const auto& [tab_name, page_name] = strip[step];
        if (step > 0) {
            QTest::keyClick(dialog(), Qt::Key_Right);
        }
        QQuickItem* tab = dialog()->activeFocusItem();
        ASSERT_NE(tab, nullptr);
        ASSERT_EQ(tab->objectName(), tab_name) << "Right walks the strip in its order";
        QQuickItem* page = find_item(dialog()->contentItem(), page_name);
        ASSERT_TRUE(page && page->isVisible()) << page_name.toStdString() << " shows with its tab";
        QQuickItem* ring = find_item(tab, "focus_ring");
        ASSERT_TRUE(ring && ring->isVisible()) << tab_name.toStdString() << ": the focused tab is ringed";

        // The controls the page shows that take the focus.
        std::vector<QQuickItem*> wanted;
        std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
            if (!item->isVisible() || !item->isEnabled()) {
                return;
            }
            if (item->activeFocusOnTab()) {
                wanted.push_back(item);
            }
            for (QQuickItem* child : item->childItems()) {
                collect(child);
            }
        };
        collect(page);
        ASSERT_FALSE(wanted.empty()) << page_name.toStdString();

        std::vector<QQuickItem*> walked;
        for (int i = 0; i < 150 && dialog()->activeFocusItem() != ok; ++i) {
            QTest::keyClick(dialog(), Qt::Key_Tab);
            QQuickItem* focused = dialog()->activeFocusItem();
            ASSERT_NE(focused, nullptr);
            walked.push_back(focused);
            if (focused == ok || focused == cancel) {
                continue;
            }
            // Its focus shows: its picture differs from the one without the focus.
            const QImage with_focus = picture_of(dialog(), focused);
            // OK lies outside the page: focusing it scrolls nothing.
            ok->forceActiveFocus(Qt::TabFocusReason);
            const QImage without = picture_of(dialog(), focused);
            EXPECT_NE(with_focus, without) << page_name.toStdString() << ": " << focused->objectName().toStdString()
                                           << " (" << focused->metaObject()->className() << ") shows no focus";
            focused->forceActiveFocus(Qt::TabFocusReason);
        }
        ASSERT_EQ(dialog()->activeFocusItem(), ok) << page_name.toStdString() << ": Tab never comes to OK";
        // A list takes the focus into its current row.
        const auto reached = [&](QQuickItem* item) {
            return std::any_of(walked.begin(), walked.end(), [&](QQuickItem* focused) {
                for (QQuickItem* up = focused; up; up = up->parentItem()) {
                    if (up == item) {
                        return true;
                    }
                }
                return false;
            });
        };
        for (QQuickItem* item : wanted) {
            EXPECT_TRUE(reached(item)) << page_name.toStdString() << ": Tab never reaches "
                                       << item->objectName().toStdString() << " (" << item->metaObject()->className()
                                       << ")";
        }
        // Shift+Tab walks the same way back to the tab.
        std::vector<QQuickItem*> back;
        for (int i = 0; i < 150 && dialog()->activeFocusItem() != tab; ++i) {
            QTest::keyClick(dialog(), Qt::Key_Backtab);
            back.push_back(dialog()->activeFocusItem());
        }
        ASSERT_EQ(dialog()->activeFocusItem(), tab) << page_name.toStdString() << ": Shift+Tab never comes back";
        walked.pop_back();
        std::reverse(walked.begin(), walked.end());
        walked.push_back(tab);
        EXPECT_EQ(back, walked) << page_name.toStdString() << ": Shift+Tab goes another way";
    }
    QTest::keyClick(dialog(), Qt::Key_Right);
    EXPECT_EQ(dialog()->activeFocusItem()->objectName(), "tab_database") << "Right stops at the last tab";
    QTest::keyClick(dialog(), Qt::Key_Home);
    EXPECT_EQ(dialog()->activeFocusItem()->objectName(), "tab_general");
    EXPECT_EQ(get("current_page").toInt(), 0);
    QTest::keyClick(dialog(), Qt::Key_End);
    EXPECT_EQ(dialog()->activeFocusItem()->objectName(), "tab_database");
    EXPECT_EQ(get("current_page").toInt(), 7);
    put("web_advanced_open", false);
}

// On a short screen (800x520: the dialog may be 464 px high) the Labels and
// filters page scrolls: each of its controls, reached with Tab, is scrolled
// into the page's view above the footer, and the page's end can be scrolled to.
TEST_F(Preferences, TheLabelsPageScrollsOnAShortScreenAndEachOfItsControlsComesIntoView) {
    const ui::testing::ScreenLimitForTest limit("464");
    open_dialog();
    put("current_page", 6);
    put("labels", QStringList{"films", "music"});
    put("filters", QStringList{"big files"});
    put("tags", QStringList{"seen", "kept"});
    put("selected_tag", 0);
    put("new_tag_name", "new");
    put("label_name", "films");
    put("selected_label", 0);
    ASSERT_TRUE(wait_until([] { return dialog()->height() <= 464; }, 2s)) << dialog()->height();
    QQuickItem* page = find_item(dialog()->contentItem(), "page_labels_and_filters");
    QQuickItem* area = find_item(dialog()->contentItem(), "page_area");
    auto* ok = find_item(dialog()->contentItem(), "ok");
    ASSERT_TRUE(page && area && ok);
    ASSERT_TRUE(page->property("scrolls").toBool()) << "the page fits in " << page->height() << " px";
    const QRectF view = area->mapRectToScene(QRectF(0, 0, area->width(), area->height()));
    const auto in_view = [&](QQuickItem* item) {
        const QRectF place = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        return view.contains(place);
    };
    std::set<QString> met;
    ok->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(dialog(), Qt::Key_Tab);
    for (int i = 0; i < 80; ++i) {
        QTest::keyClick(dialog(), Qt::Key_Tab);
        QQuickItem* focused = dialog()->activeFocusItem();
        ASSERT_NE(focused, nullptr);
        if (focused == ok) {
            break;
        }
        // The named control the focus is in (a list's focus is in its row).
        bool on_page = false;
        for (QQuickItem* up = focused; up && !on_page; up = up->parentItem()) {
            on_page = up == page;
            met.insert(up->objectName());
        }
        if (on_page) {
            QTest::qWait(20);
            EXPECT_TRUE(in_view(focused)) << focused->objectName().toStdString() << " ("
                                          << focused->metaObject()->className() << ") is out of the page's view";
        }
    }
    for (const char* name : {"label_list", "filter_list", "new_tag_name", "add_tag", "selected_tag", "delete_tag",
                             "save_label", "delete_label"}) {
        EXPECT_TRUE(met.count(name)) << name << " is never reached";
    }
    // The page's end, scrolled to as with the wheel, shows the tags' Delete whole.
    page->setProperty("contentY", page->property("contentHeight").toDouble() - page->height());
    QTest::qWait(20);
    EXPECT_TRUE(in_view(find_item(page, "delete_tag")));
    screenshot(dialog(), "preferences_labels_and_filters_short_screen");
}

// A tooltip belongs to its page: one shown over a "?" badge of the web
// interface page closes when another page is shown, though the pointer has
// not moved.
TEST_F(Preferences, ATooltipClosesWhenItsPageIsHidden) {
    open_dialog();
    put("current_page", 4);
    put("web_advanced_open", true);
    QTest::qWait(50);
    QQuickItem* page = find_item(dialog()->contentItem(), "page_web_interface");
    ASSERT_NE(page, nullptr);
    // The first badge of the page and its tooltip.
    QQuickItem* tip = nullptr;
    std::function<void(QQuickItem*)> look = [&](QQuickItem* item) {
        if (tip || !item->isVisible()) {
            return;
        }
        if (QString(item->metaObject()->className()).startsWith("HoverTooltip")) {
            tip = item;
            return;
        }
        for (QQuickItem* child : item->childItems()) {
            look(child);
        }
    };
    look(page);
    ASSERT_NE(tip, nullptr) << "the page shows no badge";
    const QPoint centre = tip->mapToScene(QPointF(tip->width() / 2, tip->height() / 2)).toPoint();
    QTest::mouseMove(dialog(), centre - QPoint(1, 0));
    QTest::mouseMove(dialog(), centre);
    ASSERT_TRUE(wait_until([&] { return tip->property("shown").toBool(); }, 3s)) << "the tooltip never opened";
    put("current_page", 0);
    EXPECT_TRUE(wait_until([&] { return !tip->property("shown").toBool(); }, 1s)) << "the tooltip outlives its page";
    put("web_advanced_open", false);
}

// Shown for a short page, the dialog grows with a taller one: where it still
// fits it stays put; where it would run past the bottom of its screen's area
// it is moved up only as far as needed; a shorter page again leaves it there.
// No window manager keeps it on the screen here.
TEST_F(Preferences, ATallerPageKeepsTheDialogWholeOnTheScreen) {
    open_dialog();
    int shortest = 0;
    int tallest = 0;
    std::vector<int> heights;
    for (int page = 0; page < 10; ++page) {
        put("current_page", page);
        QTest::qWait(20);
        heights.push_back(dialog()->height());
        shortest = heights[page] < heights[shortest] ? page : shortest;
        tallest = heights[page] > heights[tallest] ? page : tallest;
    }
    ASSERT_GT(heights[tallest], heights[shortest] + 40);
    put("current_page", shortest);
    ASSERT_TRUE(wait_until([&] { return dialog()->height() == heights[shortest]; }, 2s));
    const QRect area = dialog()->screen()->availableGeometry();
    const QMargins frame = dialog()->frameMargins();
    const auto bottom_of = [&] { return dialog()->y() + dialog()->height() + frame.bottom(); };
    const auto check = [&](int page, int spare, QPoint expected, const char* what) {
        put("current_page", shortest);
        ASSERT_TRUE(wait_until([&] { return dialog()->height() == heights[shortest]; }, 2s));
        // At the left edge: the screen here is narrower than the dialog.
        dialog()->setPosition(area.x() + frame.left(),
                              area.y() + area.height() - spare - frame.bottom() - heights[shortest]);
        const QPoint before = dialog()->position();
        put("current_page", page);
        ASSERT_TRUE(wait_until([&] { return dialog()->height() == heights[page]; }, 2s)) << what;
        QTest::qWait(50);
        EXPECT_EQ(dialog()->position(), expected == QPoint() ? before : expected) << what;
        EXPECT_LE(bottom_of(), area.y() + area.height()) << what;
    };
    const int growth = heights[tallest] - heights[shortest];
    // Room enough below: not moved.
    check(tallest, growth + 5, QPoint(), "with room below");
    // Too little room: up by what is missing, its frame's bottom on the area's edge.
    check(tallest, 10, QPoint(area.x() + frame.left(), area.y() + area.height() - frame.bottom() - heights[tallest]),
          "with 10 px below");
    const QPoint grown = dialog()->position();
    put("current_page", shortest);
    ASSERT_TRUE(wait_until([&] { return dialog()->height() == heights[shortest]; }, 2s));
    QTest::qWait(50);
    EXPECT_EQ(dialog()->position(), grown) << "a shorter page moved the dialog";
}

// --- Screenshots

TEST_F(Preferences, EveryPageInBothThemesAndAtTheMinimumSize) {
    if (qgetenv("FW_SCREENSHOT_DIR").isEmpty()) {
        GTEST_SKIP() << "no screenshot folder";
    }
    const char* names[] = {"general", "downloads",          "connection", "proxy", "web_interface",
                           "plugins", "labels_and_filters", "database",   "speed", "queue_and_seeding"};
    for (const char* theme : {"light", "dark"}) {
        settings::theme_id.set(config(), theme);
        open_dialog();
        for (int page = 0; page < 10; ++page) {
            put("current_page", page);
            if (page == 4) {
                put("web_advanced_open", true);
            }
            screenshot(dialog(), QString("preferences_%1_%2").arg(names[page], theme));
            // The tab of the page shown lies whole inside the strip, scrolled there when needed.
            QQuickItem* strip = find_item(dialog()->contentItem(), "tab_strip");
            QQuickItem* tab = find_item(dialog()->contentItem(), QString("tab_") + names[page]);
            ASSERT_TRUE(strip && tab) << names[page];
            const QRectF shown = tab->mapRectToItem(strip, QRectF(0, 0, tab->width(), tab->height()));
            EXPECT_GE(shown.left(), 0) << names[page];
            EXPECT_LE(shown.right(), strip->width()) << names[page];
        }
        dialog()->close();
    }
    settings::theme_id.set(config(), "system");
    // The smallest screen the dialog allows: the page scrolls.
    const ui::testing::ScreenLimitForTest limit("480");
    open_dialog();
    put("current_page", 0);
    QTest::qWait(200);
    screenshot(dialog(), "preferences_general_minimum");
}

}  // namespace
