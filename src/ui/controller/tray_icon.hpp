// The notification-area icon: the program's icon with a transfer summary as its
// tooltip and a two-entry menu (open the main window, exit). It has globals of
// its own, so that its texts follow the language and its menu the system's
// colours like a window's. UI thread only.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <QObject>
#include <QString>

class QAction;
class QImage;
class QMenu;
class QSystemTrayIcon;

namespace ui {

class SharedGlobals;

// The application icon, drawn once: a down arrow on a rounded square in the accent colour.
[[nodiscard]] QImage application_icon_image();

// "Ferrowisp", or "Ferrowisp - " and the status text when there is one.
[[nodiscard]] QString tray_tooltip(const QString& status_text);

class TrayIcon : public QObject {
    Q_OBJECT

public:
    // The icon, or why there can be none: the widgets' application object is
    // missing. A desktop without a notification area yet still gets one: it
    // docks once a notification area starts (a panel that comes up after the
    // program at login).
    [[nodiscard]] static std::expected<std::unique_ptr<TrayIcon>, std::string> create();

    // Builds the icon and its menu; hidden. `ask_desktop` false: the icon takes
    // the desktop to have a notification area without asking it (tests).
    explicit TrayIcon(bool ask_desktop = false);
    ~TrayIcon() override;

    [[nodiscard]] SharedGlobals* globals() const { return m_globals; }
    [[nodiscard]] QMenu* menu() const { return m_menu.get(); }

    [[nodiscard]] bool visible() const { return m_visible; }
    void set_visible(bool visible);
    // Whether the desktop has a notification area now, so that a window hidden
    // behind the icon can be brought back.
    [[nodiscard]] bool available() const;
    // The 1 s tick: a notification area that came since the last look gets the
    // shown icon docked in it.
    void watch_desktop();
    [[nodiscard]] const QString& status_text() const { return m_status_text; }
    // Written by every refresh; the tooltip follows it.
    void set_status_text(const QString& text);
    [[nodiscard]] QString tooltip() const;

    // The menu entries' texts, in the menu's order: open, exit.
    [[nodiscard]] QString open_text() const;
    [[nodiscard]] QString exit_text() const;

Q_SIGNALS:
    // The icon was activated, or the menu's first entry chosen.
    void open_requested();
    // The menu's last entry was chosen.
    void exit_requested();

private:
    void retranslate();
    void apply_palette();

    SharedGlobals* m_globals = nullptr;
    std::unique_ptr<QMenu> m_menu;
    QAction* m_open = nullptr;
    QAction* m_exit = nullptr;
    QSystemTrayIcon* m_icon = nullptr;
    QString m_status_text;
    bool m_visible = false;
    bool m_ask_desktop = false;
    // Whether the icon was shown into a notification area.
    bool m_docked = false;
};

}  // namespace ui
