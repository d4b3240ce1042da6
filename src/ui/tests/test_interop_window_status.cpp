// The main window's status bar, console strip, sidebar filters, column fitting
// and notification-area icon as a person meets them, run by the window
// controller against the real torrent service under the offscreen platform
// (which has no notification area); screenshots go to the build's folder.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMenu>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <functional>

#include "bittorrent/web_viewers.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "support/quiet_service.hpp"
#include "swarmkeep/base/log.hpp"
#include "ui/controller/controller.hpp"
#include "ui/controller/tray_icon.hpp"
#include "ui/controller/window_text.hpp"
#include "ui/main/main_window.hpp"
#include "ui/main/torrent_list_model.hpp"
#include "ui/models/column_state.hpp"
#include "ui/runtime/shared_globals.hpp"
#include "window_test.hpp"

namespace {

namespace bs = bittorrent::session;
namespace settings = core::settings;
using namespace std::chrono_literals;

using ui::testing::application;
using ui::testing::wait_until;

std::string hash_of(char digit) { return std::string(40, digit); }

class WindowStatus : public testing::Test {
protected:
    void SetUp() override {
        application();
        service = quiet.start();
        ASSERT_TRUE(service);
    }
    void TearDown() override {
        controller.reset();
        if (service) {
            service->save_running_state();
        }
    }

    void open(ui::TrayFactory make_tray = {}, bool autostart = false) {
        ui::UiStartContext context{.forwarded_args = {},
                                   .translations = i18n::load_translations(i18n::default_lang_dir(), "en-US"),
                                   .command_line_items = {},
                                   .profile = nullptr,
                                   .database = quiet.store().database(),
                                   .config = config,
                                   .session = service,
                                   .autostart = autostart,
                                   .make_tray = std::move(make_tray)};
        controller = std::make_unique<ui::UiController>(std::move(context));
        const auto opened = controller->open_main_window();
        ASSERT_TRUE(opened) << opened.error().chain();
        ASSERT_TRUE(controller->show());
        if (window()->isVisible()) {
            ASSERT_TRUE(QTest::qWaitForWindowExposed(window()));
        }
        refresh_once();
    }

    void add(char digit, const char* name) {
        service->add_torrent(bs::Magnet{"magnet:?xt=urn:btih:" + hash_of(digit) + "&dn=" + name},
                             bs::AddTorrentOptions{});
    }
    void add_three() {
        add('b', "bravo");
        add('a', "Charlie");
        add('c', "alpha");
    }

    QQuickWindow* window() const { return controller->window(); }
    ui::TorrentListModel& model() const { return *controller->model(); }
    QVariant property(const char* name) const { return window()->property(name); }
    int rows() const { return model().rowCount(); }
    // The element of that object name in the window's visual tree, popups left out.
    QQuickItem* item(const char* name) const { return find_item(window()->contentItem(), QString::fromLatin1(name)); }
    static QQuickItem* find_item(QQuickItem* from, const QString& name) {
        if (from->objectName() == name) {
            return from;
        }
        for (QQuickItem* child : from->childItems()) {
            if (QQuickItem* found = find_item(child, name)) {
                return found;
            }
        }
        return nullptr;
    }
    QString value_of(const char* group) const {
        QQuickItem* g = item(group);
        return g ? g->property("value").toString() : QStringLiteral("<absent>");
    }
    // A group's place in window coordinates.
    QRectF rect_of(QQuickItem* i) const { return i->mapRectToScene(QRectF(0, 0, i->width(), i->height())); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (int i = 0; i < rows(); ++i) {
            out.push_back(model().data(model().index(i), ui::TorrentListModel::name).toString().toStdString());
        }
        return out;
    }

    // Types the text key by key into whatever has the focus.
    void type(const char* text) const {
        for (const char* c = text; *c; ++c) {
            QTest::keyClick(window(), *c);
        }
    }

    void refresh_once() {
        QSignalSpy refreshed(controller.get(), &ui::UiController::refreshed);
        controller->request_refresh();
        ASSERT_TRUE(refreshed.wait(10000));
    }
    // Waits out one refresh that starts after now, so that what the controller changed shows.
    void settle() {
        QTest::qWait(50);
        refresh_once();
    }

    void save(const QImage& image, const QString& name) {
        const QByteArray folder = qgetenv("FW_SCREENSHOT_DIR");
        if (folder.isEmpty()) {
            return;
        }
        QDir().mkpath(QString::fromUtf8(folder));
        ASSERT_FALSE(image.isNull());
        ASSERT_TRUE(image.save(QString::fromUtf8(folder) + "/" + name + ".png"));
    }

    // A band of the window, top to top + height (negative: from the bottom), in both themes.
    void save_band(const QString& prefix, int top, int width, int height) {
        for (const char* theme : {"light", "dark"}) {
            controller->main_window()->on_theme_chosen(theme);
            QTest::qWait(200);
            const QImage shot = window()->grabWindow();
            const int ratio = int(shot.devicePixelRatio());
            const int y = top < 0 ? shot.height() + top * ratio : top * ratio;
            save(shot.copy(0, y, width * ratio, height * ratio), prefix + "_" + theme);
        }
    }

    bittorrent::testing::QuietService quiet;
    std::shared_ptr<const core::Configuration> config =
        std::make_shared<const core::Configuration>(quiet.store().config());
    std::shared_ptr<bs::Session> service;
    std::unique_ptr<ui::UiController> controller;
};

TEST_F(WindowStatus, BarShowsTheServiceFiguresInFiveGroupsPackedFromTheLeft) {
    add_three();
    open();
    ASSERT_TRUE(wait_until([&] { return rows() == 3; }, 10s));
    EXPECT_EQ(value_of("status_torrent_count"), "3");
    EXPECT_EQ(value_of("status_dht_nodes"), property("dht_nodes_text").toString());
    EXPECT_EQ(value_of("status_download_rate"), "0 bytes/s");
    EXPECT_EQ(value_of("status_upload_rate"), "0 bytes/s");
    EXPECT_EQ(value_of("status_port"), "");
    // The service listens, and no peer from a public address has come in.
    EXPECT_EQ(property("port_state").toInt(), 1);
    EXPECT_EQ(item("status_port")->property("tooltip").toString(),
              QString("Port: %1\nNo incoming connections yet").arg(quiet.listen_port()));
    auto* palette = controller->globals()->palette();
    EXPECT_EQ(item("status_port_icon")->property("color").value<QColor>(),
              palette->with_alpha(palette->foreground(), 0.45));
    // The quiet test profile sends everything through a proxy that is not there.
    ASSERT_NE(item("status_proxy"), nullptr);
    EXPECT_EQ(item("status_proxy")->property("tooltip").toString(), "Proxy: 127.0.0.1:9");
    EXPECT_EQ(value_of("status_proxy"), "");
    for (const char* absent : {"status_web_clients", "status_bound_interface"}) {
        EXPECT_EQ(item(absent), nullptr) << absent;
    }

    // 26 high at the foot; groups from x 8, 16 apart, icon 13 wide 6.5 from the top, text 5 after it.
    // A figure that changed during the last wait has moved its neighbours only at
    // the next polish: lay the bar out now, so that the places read belong together.
    for (const char* name :
         {"status_torrent_count", "status_dht_nodes", "status_download_rate", "status_upload_rate", "status_port"}) {
        if (QQuickItem* group = item(name)) {
            group->ensurePolished();
        }
    }
    if (QQuickItem* first = item("status_torrent_count"); first && first->parentItem()) {
        first->parentItem()->ensurePolished();
    }
    double next = 8;
    for (const char* name :
         {"status_torrent_count", "status_dht_nodes", "status_download_rate", "status_upload_rate", "status_port"}) {
        QQuickItem* group = item(name);
        ASSERT_NE(group, nullptr) << name;
        const QRectF at = rect_of(group);
        EXPECT_DOUBLE_EQ(at.x(), next) << name;
        EXPECT_DOUBLE_EQ(at.y(), window()->height() - 26) << name;
        EXPECT_DOUBLE_EQ(at.height(), 26) << name;
        next = at.right() + 16;
    }
    EXPECT_DOUBLE_EQ(item("status_port")->width(), 18);
    EXPECT_DOUBLE_EQ(rect_of(item("status_port_icon")).y(), window()->height() - 26 + 6.5);
    EXPECT_DOUBLE_EQ(item("status_port_icon")->width(), 13);

    // Hiding the bar drops it; showing it again brings the values back.
    window()->setProperty("show_status_bar", false);
    QTest::qWait(50);
    EXPECT_EQ(item("status_torrent_count"), nullptr);
    window()->setProperty("show_status_bar", true);
    EXPECT_EQ(value_of("status_torrent_count"), "3");
}

TEST_F(WindowStatus, OptionalGroupsFollowTheProxyTheWebClientsAndTheBoundInterface) {
    settings::libtorrent::proxy_type.set(*config, std::int64_t(3));  // SOCKS5 with a login
    settings::libtorrent::proxy_host.set(*config, std::string("proxy.example"));
    settings::libtorrent::proxy_port.set(*config, std::int64_t(1080));
    settings::libtorrent::proxy_username.set(*config, std::string("alice"));
    settings::libtorrent::proxy_password.set(*config, std::string("hunter2"));
    settings::network::bind_interface.set(*config, std::string("fwnonexistent0"));
    settings::network::strict.set(*config, true);
    open();
    ASSERT_NE(item("status_proxy"), nullptr);
    const QString proxy_tip = item("status_proxy")->property("tooltip").toString();
    EXPECT_EQ(proxy_tip, "Proxy: proxy.example:1080");
    EXPECT_FALSE(proxy_tip.contains("hunter2"));
    ASSERT_NE(item("status_bound_interface"), nullptr);
    EXPECT_EQ(item("status_bound_interface")->property("tooltip").toString(),
              "Interface missing, torrents paused: fwnonexistent0");
    EXPECT_EQ(item("status_bound_interface_icon")->property("color").value<QColor>(), QColor("#d1242f"));
    EXPECT_EQ(item("status_web_clients"), nullptr);

    // Web-interface clients come and go; the bound-interface group moves up and back.
    bittorrent::WEB_VIEWERS.store(3);
    settle();
    QTest::qWait(50);
    ASSERT_NE(item("status_web_clients"), nullptr);
    EXPECT_EQ(item("status_web_clients")->property("tooltip").toString(), "Web interface viewers: 3");
    EXPECT_EQ(value_of("status_web_clients"), "3");
    const QRectF proxy = rect_of(item("status_proxy"));
    const QRectF web = rect_of(item("status_web_clients"));
    EXPECT_DOUBLE_EQ(web.x(), proxy.right() + 16);
    EXPECT_DOUBLE_EQ(rect_of(item("status_bound_interface")).x(), web.right() + 16);
    save_band("status_bar_all_groups", -26, 640, 26);
    bittorrent::WEB_VIEWERS.store(0);
    settle();
    QTest::qWait(50);
    EXPECT_EQ(item("status_web_clients"), nullptr);
    EXPECT_DOUBLE_EQ(rect_of(item("status_bound_interface")).x(), proxy.right() + 16);

    settings::network::strict.set(*config, false);
    settle();
    EXPECT_EQ(item("status_bound_interface_icon")->property("color").value<QColor>(), QColor("#2ea043"));
    EXPECT_EQ(item("status_bound_interface")->property("tooltip").toString(), "Bound to interface: fwnonexistent0");
    settings::network::bind_interface.set(*config, std::string("   "));
    settings::libtorrent::proxy_type.set(*config, std::int64_t(0));
    settle();
    QTest::qWait(50);
    EXPECT_EQ(item("status_bound_interface"), nullptr);
    EXPECT_EQ(item("status_proxy"), nullptr);
}

TEST_F(WindowStatus, TooltipsOpenAfterRestingAndCloseOnLeaving) {
    open();
    QQuickItem* download = item("status_download_rate");
    ASSERT_NE(download, nullptr);
    const QPoint over = rect_of(download).center().toPoint();
    const QPoint away(600, 300);
    QTest::mouseMove(window(), away);
    // Passing over the group opens nothing.
    QTest::mouseMove(window(), over);
    QTest::qWait(150);
    QTest::mouseMove(window(), away);
    QTest::qWait(600);
    EXPECT_FALSE(download->property("tooltip_shown").toBool());
    // Resting opens it, inside the window although the bar is at its foot.
    QTest::mouseMove(window(), over);
    ASSERT_TRUE(wait_until([&] { return download->property("tooltip_shown").toBool(); }, 2s));
    std::vector<QQuickItem*> bubbles;
    const std::function<void(QQuickItem*)> collect = [&](QQuickItem* from) {
        if (from->inherits("QQuickText") && from->property("text").toString() == "Download" && from->isVisible()) {
            bubbles.push_back(from);
        }
        for (QQuickItem* child : from->childItems()) {
            collect(child);
        }
    };
    collect(window()->contentItem());
    ASSERT_EQ(bubbles.size(), 1U);
    const QRectF bubble = rect_of(bubbles.front());
    EXPECT_LE(bubble.bottom(), window()->height());
    EXPECT_LT(bubble.bottom(), rect_of(download).top() + 13);
    save_band("status_bar_tooltip", -80, 640, 80);
    QTest::mouseMove(window(), away);
    ASSERT_TRUE(wait_until([&] { return !download->property("tooltip_shown").toBool(); }, 2s));
}

TEST_F(WindowStatus, ConsoleStripFiltersTheListWithTheExpressionLanguage) {
    add_three();
    open();
    ASSERT_TRUE(wait_until([&] { return rows() == 3; }, 10s));
    EXPECT_EQ(item("console_field"), nullptr);
    window()->setProperty("show_console_input", true);
    QQuickItem* field = item("console_field");
    ASSERT_NE(field, nullptr);
    QQuickItem* prompt = item("console_prompt");
    EXPECT_EQ(field->property("placeholderText").toString(), "name contains \"linux\" and size > 100mb");
    EXPECT_GE(field->height(), 32);
    EXPECT_GE(field->width(), 160);
    const QColor foreground = controller->globals()->palette()->foreground();
    EXPECT_EQ(prompt->property("color").value<QColor>(), foreground);
    save_band("console_strip_empty", 0, 1280, 130);
    QSignalSpy edits(window(), SIGNAL(filter_text_changed(QString)));
    QTest::mouseClick(window(), Qt::LeftButton, {}, rect_of(field).center().toPoint());

    // Every keystroke is handed on; the prefixes that do not parse leave the list alone.
    type("name contains");
    EXPECT_EQ(edits.count(), 13);
    EXPECT_EQ(edits.last().at(0).toString(), "name contains");
    EXPECT_FALSE(property("filter_valid").toBool());
    EXPECT_EQ(prompt->property("color").value<QColor>(), QColor("#f2705f"));
    settle();
    EXPECT_EQ(rows(), 3);
    type(" \"al\"");
    EXPECT_TRUE(property("filter_valid").toBool());
    ASSERT_TRUE(wait_until([&] { return rows() == 1; }, 10s));
    EXPECT_EQ(names(), (std::vector<std::string>{"alpha"}));
    EXPECT_EQ(value_of("status_torrent_count"), "1");
    // A text that stops parsing keeps the last expression that did.
    type(" and");
    EXPECT_FALSE(property("filter_valid").toBool());
    settle();
    EXPECT_EQ(names(), (std::vector<std::string>{"alpha"}));
    save_band("console_strip_invalid", 0, 1280, 130);

    // Spaces only count as empty.
    QTest::keySequence(window(), QKeySequence::SelectAll);
    type("   ");
    EXPECT_TRUE(property("filter_valid").toBool());
    ASSERT_TRUE(wait_until([&] { return rows() == 3; }, 10s));

    // Hidden and shown again: the field starts empty, the last expression still filters.
    QTest::keySequence(window(), QKeySequence::SelectAll);
    type("name = \"bravo\"");
    ASSERT_TRUE(wait_until([&] { return rows() == 1; }, 10s));
    window()->setProperty("show_console_input", false);
    QTest::qWait(50);
    EXPECT_EQ(item("console_field"), nullptr);
    window()->setProperty("show_console_input", true);
    ASSERT_NE(item("console_field"), nullptr);
    EXPECT_EQ(item("console_field")->property("text").toString(), "");
    settle();
    EXPECT_EQ(names(), (std::vector<std::string>{"bravo"}));
}

TEST_F(WindowStatus, SidebarChoicesKeepTheLabelOrFilterTheUserSawThroughARefill) {
    const auto& db = quiet.store().database();
    ASSERT_TRUE(core::database::upsert_label(db, core::Label{.name = "Linux"}));
    ASSERT_TRUE(core::database::upsert_label(db, core::Label{.name = "Music"}));
    const auto labels = core::database::list_labels(db);
    ASSERT_TRUE(labels && labels->size() == 2);
    const std::int32_t linux_id = labels->at(0).id;
    const std::int32_t music_id = labels->at(1).id;
    ASSERT_TRUE(core::database::upsert_filter(db, -1, "charlie only", "name contains \"char\""));
    ASSERT_TRUE(core::database::upsert_filter(db, -1, "broken", "name contains"));
    add_three();
    open();
    ASSERT_TRUE(wait_until([&] { return rows() == 3; }, 10s));
    service->set_label(hash_of('c'), linux_id);
    service->set_label(hash_of('b'), music_id);
    const auto labelled = [&] {
        int n = 0;
        for (int i = 0; i < rows(); ++i) {
            n += model().data(model().index(i), ui::TorrentListModel::label).toString().isEmpty() ? 0 : 1;
        }
        return n == 2;
    };
    ASSERT_TRUE(wait_until(labelled, 10s));
    EXPECT_EQ(property("label_names").toStringList(), (QStringList{"None", "Linux", "Music"}));
    // The profile's own saved filters come first; ours are the last two entries.
    const QStringList filter_names = property("filter_names").toStringList();
    ASSERT_GE(filter_names.size(), 3);
    EXPECT_EQ(filter_names.front(), "None");
    EXPECT_EQ(filter_names.mid(filter_names.size() - 2), (QStringList{"charlie only", "broken"}));
    const int charlie_entry = int(filter_names.size()) - 2;
    const int broken_entry = int(filter_names.size()) - 1;

    ASSERT_TRUE(QMetaObject::invokeMethod(window(), "label_filter_chosen", Q_ARG(int, 1)));
    ASSERT_TRUE(wait_until([&] { return names() == std::vector<std::string>{"alpha"}; }, 10s))
        << names().size() << " " << (names().empty() ? "" : names().front());

    // Elsewhere "Linux" is deleted and "Video" added; the sidebar still shows what it showed.
    ASSERT_TRUE(core::database::delete_label(db, linux_id));
    ASSERT_TRUE(core::database::upsert_label(db, core::Label{.name = "Video"}));
    QMetaObject::invokeMethod(window(), "label_filter_chosen", Q_ARG(int, 2));
    ASSERT_TRUE(wait_until([&] { return names() == std::vector<std::string>{"bravo"}; }, 10s));
    EXPECT_EQ(property("label_names").toStringList(), (QStringList{"None", "Music", "Video"}));
    // Entry 1 of the refilled list is "Music" now, not the deleted label.
    QMetaObject::invokeMethod(window(), "label_filter_chosen", Q_ARG(int, 1));
    settle();
    EXPECT_EQ(names(), (std::vector<std::string>{"bravo"}));
    QMetaObject::invokeMethod(window(), "label_filter_chosen", Q_ARG(int, 0));
    ASSERT_TRUE(wait_until([&] { return rows() == 3; }, 10s));

    QMetaObject::invokeMethod(window(), "filter_chosen", Q_ARG(int, charlie_entry));
    ASSERT_TRUE(wait_until([&] { return names() == std::vector<std::string>{"Charlie"}; }, 10s));
    swarmkeep::log::Capture log;
    QMetaObject::invokeMethod(window(), "filter_chosen", Q_ARG(int, broken_entry));
    ASSERT_TRUE(wait_until([&] { return rows() == 3; }, 10s));
    EXPECT_TRUE(log.contains(swarmkeep::log::Level::error, "filter 'broken' does not parse: "));
    // A filter deleted since it was shown turns the saved filter off.
    const auto filters = core::database::list_filters(db);
    ASSERT_TRUE(filters && filters->size() == std::size_t(filter_names.size() - 1));
    QMetaObject::invokeMethod(window(), "filter_chosen", Q_ARG(int, charlie_entry));
    ASSERT_TRUE(wait_until([&] { return rows() == 1; }, 10s));
    ASSERT_TRUE(core::database::delete_filter(db, filters->at(std::size_t(charlie_entry - 1)).id));
    QMetaObject::invokeMethod(window(), "filter_chosen", Q_ARG(int, charlie_entry));
    ASSERT_TRUE(wait_until([&] { return rows() == 3; }, 10s));
    EXPECT_EQ(property("filter_names").toStringList().back(), "broken");
    EXPECT_FALSE(property("filter_names").toStringList().contains("charlie only"));
}

TEST_F(WindowStatus, HeaderFitsColumnsToTheirTextsAndStoresTheWidths) {
    const auto& db = quiet.store().database();
    ASSERT_TRUE(core::database::insert_column_state(db, "torrents", 2, 20));
    add('a', "a%20rather%20long%20torrent%20name%20that%20needs%20room");
    open();
    ASSERT_TRUE(wait_until([&] { return rows() == 1; }, 10s));
    auto* columns = controller->globals()->torrent_columns();
    EXPECT_DOUBLE_EQ(columns->width_of(2), 40);  // a stored 20 is shown as 40

    // Fitting one column: the name's estimate plus 18; only that column changes.
    const double status_before = columns->width_of(4);
    QMetaObject::invokeMethod(window(), "column_width_reset", Q_ARG(int, 0), Q_ARG(int, 0));
    const QString name = "a rather long torrent name that needs room";
    EXPECT_DOUBLE_EQ(columns->width_of(0), ui::estimate_title_width(name) + 18);
    EXPECT_DOUBLE_EQ(columns->width_of(4), status_before);
    auto stored = core::database::column_widths(db, "torrents");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->at(0), std::int64_t(std::round(ui::estimate_title_width(name) + 18)));

    // Resetting all: one stored row per column, each fitted.
    QMetaObject::invokeMethod(window(), "reset_column_widths", Q_ARG(int, 0));
    stored = core::database::column_widths(db, "torrents");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 16U);
    EXPECT_EQ(stored->at(1), 40);  // "#" and "1" need less than 40
    EXPECT_DOUBLE_EQ(columns->width_of(1), 40);
    EXPECT_EQ(stored->at(4), std::int64_t(std::round(columns->width_of(4))));
}

// Under the offscreen platform there is no notification area: the run goes on
// without the icon, says why, and a close still ends it.
// The icon waits for a notification area that may come later (the offscreen
// desktop never has one); the window runs on meanwhile, and nothing is wrong.
TEST_F(WindowStatus, WithoutANotificationAreaTheWindowRunsOnWithoutTheIcon) {
    swarmkeep::log::Capture log;
    add_three();
    open();
    ASSERT_NE(controller->tray(), nullptr);
    EXPECT_FALSE(controller->tray_available());
    EXPECT_FALSE(log.contains(swarmkeep::log::Level::error, "cannot create the tray icon"));
    ASSERT_TRUE(wait_until([&] { return rows() == 3; }, 10s));
    EXPECT_EQ(value_of("status_torrent_count"), "3");
}

// With the icon switched off, a desktop without a notification area is no
// error; switched on later, the icon waits for one as it does from the start.
TEST_F(WindowStatus, AMissingNotificationAreaIsNoErrorWithTheIconOffOrSwitchedOnLater) {
    settings::show_in_notification_area.set(*config, false);
    swarmkeep::log::Capture log;
    open();
    refresh_once();
    const std::string_view missing = "cannot create the tray icon";
    EXPECT_FALSE(log.contains(swarmkeep::log::Level::error, missing));
    settings::show_in_notification_area.set(*config, true);
    refresh_once();
    refresh_once();
    EXPECT_FALSE(log.contains(swarmkeep::log::Level::error, missing));
    ASSERT_NE(controller->tray(), nullptr);
    EXPECT_FALSE(controller->tray_available());
}

// An icon made without asking the desktop, which has none here: it stands for
// the desktop's icon; its menu, tooltip and visibility are the real ones.
ui::TrayFactory tray_without_desktop_check() {
    return
        []() -> std::expected<std::unique_ptr<ui::TrayIcon>, std::string> { return std::make_unique<ui::TrayIcon>(); };
}

TEST_F(WindowStatus, TrayFollowsItsSettingShowsTheStatusLineAndItsMenuActs) {
    settings::show_in_notification_area.set(*config, false);
    open(tray_without_desktop_check());
    ui::TrayIcon* tray = controller->tray();
    ASSERT_NE(tray, nullptr);
    EXPECT_FALSE(tray->visible());
    EXPECT_EQ(tray->tooltip(), "Ferrowisp - 0 Downloading, 0 Seeding - DL: 0 bytes/s, UL: 0 bytes/s");
    settings::show_in_notification_area.set(*config, true);
    ASSERT_TRUE(wait_until([&] { return tray->visible(); }, 3s));
    settings::show_in_notification_area.set(*config, false);
    ASSERT_TRUE(wait_until([&] { return !tray->visible(); }, 3s));
    settings::show_in_notification_area.set(*config, true);
    ASSERT_TRUE(wait_until([&] { return tray->visible(); }, 3s));

    const auto actions = tray->menu()->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text(), "Ferrowisp");
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->text(), "Exit");

    // With the icon there, the close action "minimize" hides the window; the menu brings it back.
    ASSERT_TRUE(core::database::put_persistent_object(quiet.store().database(), "ui.close_action", "minimize"));
    window()->close();
    ASSERT_TRUE(wait_until([&] { return !window()->isVisible(); }, 3s));
    actions[0]->trigger();
    EXPECT_TRUE(window()->isVisible());

    // Minimised with both settings on, the window leaves for the icon within a tick.
    settings::minimize_to_notification_area.set(*config, true);
    window()->showMinimized();
    if (window()->visibility() == QWindow::Minimized) {
        ASSERT_TRUE(wait_until([&] { return !window()->isVisible(); }, 3s));
        Q_EMIT tray->open_requested();
        EXPECT_TRUE(window()->isVisible());
        EXPECT_NE(window()->visibility(), QWindow::Minimized);
    }

    for (const bool dark : {false, true}) {
        tray->globals()->palette()->set_system_dark(dark);
        tray->menu()->popup(QPoint(40, 40));
        QTest::qWait(200);
        save(tray->menu()->grab().toImage(), QString("tray_menu_%1").arg(dark ? "dark" : "light"));
        tray->menu()->hide();
    }
    save(ui::application_icon_image(), "tray_icon");

    // A language change translates the menu again.
    settings::locale_name.set(*config, std::string("de-DE"));
    ASSERT_TRUE(wait_until([&] { return actions[2]->text() == "Beenden"; }, 5s));

    // Exit ends the run at once, whatever the close action.
    QTimer::singleShot(0, actions[2], &QAction::trigger);
    QTimer never;
    never.setSingleShot(true);
    QObject::connect(&never, &QTimer::timeout, [] { QCoreApplication::exit(2); });
    never.start(10000);
    EXPECT_EQ(QApplication::exec(), 0);
}

// A start at login that goes to the icon leaves the window hidden until the icon opens it.
TEST_F(WindowStatus, StartAtLoginToTheIconKeepsTheWindowHiddenUntilOpened) {
    settings::ui::startup_window.set(*config, std::string("tray"));
    swarmkeep::log::Capture log;
    open(tray_without_desktop_check(), true);
    EXPECT_FALSE(window()->isVisible());
    EXPECT_TRUE(log.contains(swarmkeep::log::Level::info, "started at login: in the notification area only"));
    ASSERT_NE(controller->tray(), nullptr);
    EXPECT_TRUE(controller->tray()->visible());
    controller->tray()->menu()->actions().front()->trigger();
    EXPECT_TRUE(window()->isVisible());
}

// Without an icon the same start shows the window, so that it can be reached.
TEST_F(WindowStatus, StartAtLoginToTheIconWithoutOneShowsTheWindow) {
    settings::ui::startup_window.set(*config, std::string("tray"));
    open({}, true);
    EXPECT_FALSE(controller->tray_available());
    EXPECT_TRUE(window()->isVisible());
}

}  // namespace
