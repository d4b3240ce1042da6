// What the plugin window tests share: the window controller over a quiet
// torrent service with a desktop shell of the test's own, the events that
// reach the plugin host's hook, and finding, clicking and typing into a
// plugin window's elements by the text they show.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "plugins/ui_registry.hpp"
#include "support/quiet_service.hpp"
#include "ui/controller/controller.hpp"
#include "ui/main/main_window.hpp"
#include "ui/plugins/plugin_windows.hpp"
#include "window_test.hpp"

namespace ui::testing {

// The visible item of the scene that shows this text as its `text` (a Text, a
// button, a menu row's `label`); none when nothing does.
inline QQuickItem* find_shown(QQuickItem* item, const QString& text) {
    if (!item->isVisible()) {
        return nullptr;
    }
    for (const char* name : {"text", "label"}) {
        const QVariant shown = item->property(name);
        if (shown.isValid() && shown.toString() == text && item->width() > 0 && item->height() > 0) {
            return item;
        }
    }
    for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = find_shown(child, text)) {
            return found;
        }
    }
    return nullptr;
}

// The first item of the scene with this object name, shown or not.
inline QQuickItem* find_named(QQuickItem* item, const QString& name) {
    if (item->objectName() == name) {
        return item;
    }
    for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = find_named(child, name)) {
            return found;
        }
    }
    return nullptr;
}

// Every item of the scene with this object name.
inline void find_all_named(QQuickItem* item, const QString& name, std::vector<QQuickItem*>& out) {
    if (item->objectName() == name) {
        out.push_back(item);
    }
    for (QQuickItem* child : item->childItems()) {
        find_all_named(child, name, out);
    }
}

inline QPoint centre_of(QQuickItem* item) {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

// Saves the window's picture for people to look at (FW_SCREENSHOT_DIR).
inline void save_screenshot(QQuickWindow* shown, const QString& name) {
    QTest::qWait(250);
    const QByteArray folder = qgetenv("FW_SCREENSHOT_DIR");
    if (folder.isEmpty()) {
        return;
    }
    QDir().mkpath(QString::fromUtf8(folder));
    const QImage image = shown->grabWindow();
    ASSERT_FALSE(image.isNull());
    ASSERT_TRUE(image.save(QString::fromUtf8(folder) + "/" + name + ".png"));
}

// The events the plugin host would have been handed, in order.
class EventLog {
public:
    void install() {
        plugins::install_ui_event_hook([this](bool, plugins::UiEvent event) {
            const std::lock_guard lock(m_lock);
            m_events.push_back(std::move(event));
            return true;
        });
    }
    [[nodiscard]] std::vector<plugins::UiEvent> events() const {
        const std::lock_guard lock(m_lock);
        return m_events;
    }
    void clear() {
        const std::lock_guard lock(m_lock);
        m_events.clear();
    }

private:
    mutable std::mutex m_lock;
    std::vector<plugins::UiEvent> m_events;
};

class PluginWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        application();
        plugins::ui_shutdown();
        service = quiet.start();
        ASSERT_TRUE(service);
    }
    void TearDown() override {
        controller.reset();
        plugins::remove_ui_event_hook();
        plugins::ui_clear();
    }

    void open_controller(std::shared_ptr<const core::Profile> profile = nullptr) {
        // The one-time offer to encrypt the database would sit over the main window.
        core::settings::database::encryption_prompted.set(*config, true);
        ui::UiStartContext context{.forwarded_args = {},
                                   .translations = i18n::load_translations(i18n::default_lang_dir(), "en-US"),
                                   .command_line_items = {},
                                   .profile = std::move(profile),
                                   .database = quiet.store().database(),
                                   .config = config,
                                   .session = service};
        controller = std::make_unique<ui::UiController>(std::move(context));
        ui::ShellHooks hooks;
        hooks.pick_file = [this](const QString& title, const QString&, const std::vector<std::string>&) {
            picker_titles.push_back(title);
            return file_to_pick;
        };
        hooks.open = [](const std::string&) { return true; };
        hooks.copy = [](const QString&) { return true; };
        controller->set_shell_hooks(std::move(hooks));
        const auto opened = controller->open_main_window();
        ASSERT_TRUE(opened) << opened.error().chain();
        controller->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(controller->window()));
        QSignalSpy refreshed(controller.get(), &ui::UiController::refreshed);
        ASSERT_TRUE(refreshed.wait(10000));
    }

    [[nodiscard]] ui::PluginWindowController& plugin_windows() const { return *controller->plugin_windows(); }
    [[nodiscard]] QQuickWindow* plugin_window(const std::string& plugin) const {
        return plugin_windows().window(plugin);
    }
    // Opens the plugin's window as Preferences would and waits until it shows.
    QQuickWindow* open_window(const std::string& plugin) {
        plugin_windows().open(plugin);
        QQuickWindow* w = plugin_window(plugin);
        if (w == nullptr || !QTest::qWaitForWindowExposed(w)) {
            ADD_FAILURE() << "the window of " << plugin << " did not show";
            return nullptr;
        }
        return w;
    }
    // Runs the event loop until the posted refreshes have reached the windows.
    void settle() {
        QTest::qWait(100);
        QCoreApplication::processEvents();
    }

    static bool shows(QQuickWindow* w, const QString& text) { return find_shown(w->contentItem(), text) != nullptr; }
    static void click(QQuickWindow* w, const QString& text) {
        QQuickItem* item = find_shown(w->contentItem(), text);
        ASSERT_NE(item, nullptr) << text.toStdString();
        QTest::mouseClick(w, Qt::LeftButton, {}, centre_of(item));
        QTest::qWait(50);
    }
    static QQuickItem* named(QQuickWindow* w, const char* name) {
        return find_named(w->contentItem(), QString::fromLatin1(name));
    }
    static std::vector<QQuickItem*> all_named(QQuickWindow* w, const char* name) {
        std::vector<QQuickItem*> out;
        find_all_named(w->contentItem(), QString::fromLatin1(name), out);
        return out;
    }
    static void click_named(QQuickWindow* w, const char* name) {
        QQuickItem* item = named(w, name);
        ASSERT_NE(item, nullptr) << name;
        QTest::mouseClick(w, Qt::LeftButton, {}, centre_of(item));
        QTest::qWait(50);
    }
    // Clicks into the item and types the text after what it holds.
    static void type_into(QQuickWindow* w, QQuickItem* item, const QString& text) {
        ASSERT_NE(item, nullptr);
        QTest::mouseClick(w, Qt::LeftButton, {}, centre_of(item));
        item->forceActiveFocus();
        QTest::keyClick(w, Qt::Key_End);
        // One key press per character, each carrying its text (any script).
        for (const QChar c : text) {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
            QCoreApplication::sendEvent(w, &press);
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
            QCoreApplication::sendEvent(w, &release);
        }
        QTest::qWait(50);
    }
    // As the View menu's theme entries choose it.
    void theme(const char* id) {
        controller->main_window()->on_theme_chosen(QString::fromLatin1(id));
        QTest::qWait(50);
    }

    bittorrent::testing::QuietService quiet;
    std::shared_ptr<const core::Configuration> config =
        std::make_shared<const core::Configuration>(quiet.store().config());
    std::shared_ptr<bittorrent::session::Session> service;
    std::unique_ptr<ui::UiController> controller;
    EventLog log;
    std::vector<QString> picker_titles;
    std::optional<std::string> file_to_pick;
};

}  // namespace ui::testing
