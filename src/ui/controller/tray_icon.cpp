// The notification-area icon.
#include "ui/controller/tray_icon.hpp"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>

#include "ui/runtime/path_shape.hpp"
#include "ui/runtime/shared_globals.hpp"

namespace ui {

namespace {

// Menu texts are the translator's; a "&" in one is a character, not an access key.
QString menu_text(const QString& text) {
    QString out = text;
    return out.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

}  // namespace

QImage application_icon_image() {
    constexpr int side = 256;
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x00, 0x5f, 0xb8));
    painter.drawRoundedRect(QRectF(8, 8, side - 16, side - 16), 48, 48);
    // The status bar's download arrow, in its 20-unit box, scaled into the square.
    if (const auto arrow = parse_path_commands("M 7.5 2 L 12.5 2 L 12.5 10 L 17 10 L 10 18 L 3 10 L 7.5 10 Z")) {
        painter.translate(48, 40);
        painter.scale(8, 8.8);
        painter.fillPath(*arrow, Qt::white);
    }
    return image;
}

QString tray_tooltip(const QString& status_text) {
    return status_text.isEmpty() ? QStringLiteral("Ferrowisp") : QStringLiteral("Ferrowisp - ") + status_text;
}

std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create() {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        return std::unexpected(std::string("the program runs without the widgets' application object"));
    }
    return std::make_unique<TrayIcon>(true);
}

TrayIcon::TrayIcon(bool ask_desktop)
    : m_globals(new SharedGlobals(this)), m_menu(std::make_unique<QMenu>()), m_ask_desktop(ask_desktop) {
    m_open = m_menu->addAction(QString());
    m_menu->addSeparator();
    m_exit = m_menu->addAction(QString());
    connect(m_open, &QAction::triggered, this, &TrayIcon::open_requested);
    connect(m_exit, &QAction::triggered, this, &TrayIcon::exit_requested);

    m_icon = new QSystemTrayIcon(QIcon(QPixmap::fromImage(application_icon_image())), this);
    m_icon->setContextMenu(m_menu.get());
    m_icon->setToolTip(tooltip());
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
            Q_EMIT open_requested();
        }
    });
    connect(m_globals->translator(), &Translator::revision_changed, this, &TrayIcon::retranslate);
    connect(m_globals->palette(), &WindowPalette::palette_changed, this, &TrayIcon::apply_palette);
    retranslate();
    apply_palette();
}

TrayIcon::~TrayIcon() {
    // The icon refers to the menu; it goes first.
    delete m_icon;
    m_icon = nullptr;
}

void TrayIcon::set_visible(bool visible) {
    m_visible = visible;
    m_docked = visible && available();
    m_icon->setVisible(visible);
}

bool TrayIcon::available() const { return !m_ask_desktop || QSystemTrayIcon::isSystemTrayAvailable(); }

void TrayIcon::watch_desktop() {
    // Only while shown and not docked yet: once docked the toolkit follows the
    // notification area itself, and a look costs a round trip to the desktop.
    if (!m_visible || m_docked || !available()) {
        return;
    }
    m_docked = true;
    m_icon->hide();
    m_icon->show();
}

void TrayIcon::set_status_text(const QString& text) {
    if (text == m_status_text) {
        return;
    }
    m_status_text = text;
    m_icon->setToolTip(tooltip());
}

QString TrayIcon::tooltip() const { return tray_tooltip(m_status_text); }

QString TrayIcon::open_text() const {
    const Translator* tr = m_globals->translator();
    return tr->translate(tr->revision(), QStringLiteral("tray_open"));
}

QString TrayIcon::exit_text() const {
    const Translator* tr = m_globals->translator();
    return tr->translate(tr->revision(), QStringLiteral("amp_exit"));
}

void TrayIcon::retranslate() {
    m_open->setText(menu_text(open_text()));
    m_exit->setText(menu_text(exit_text()));
}

void TrayIcon::apply_palette() {
    // The menu looks like the windows' menus in the system's scheme: their
    // background, border and 13 px text, the accent under the pointer.
    const WindowPalette* colours = m_globals->palette();
    const auto css = [](const QColor& c) { return c.name(QColor::HexArgb); };
    m_menu->setStyleSheet(
        QStringLiteral("QMenu { background: %1; color: %2; border: 1px solid %3; padding: 4px; font-size: 13px; }"
                       "QMenu::item { padding: 4px 32px 4px 12px; min-height: 16px; }"
                       "QMenu::item:selected { background: %4; color: %5; }"
                       "QMenu::separator { height: 1px; background: %3; margin: 3px 4px; }")
            .arg(css(colours->control()), css(colours->foreground()), css(colours->border()), css(colours->accent()),
                 css(colours->accent_foreground())));
    m_menu->setMinimumWidth(160);
}

}  // namespace ui
