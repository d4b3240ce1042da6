// One held dialog window, and how every dialog is shown over the main window.
#include "ui/dialogs/dialog_slot.hpp"

#include <QEvent>
#include <QIcon>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include "core/settings.hpp"
#include "ui/controller/controller.hpp"
#include "ui/controller/tray_icon.hpp"
#include "ui/controller/window_text.hpp"
#include "ui/dialogs/dialogs.hpp"
#include "ui/runtime/shared_globals.hpp"

namespace ui {

namespace {

int color_scheme_of(const std::string& theme) { return theme == "dark" ? 1 : (theme == "light" ? 2 : 0); }

}  // namespace

void show_dialog_window(UiController& owner, QQuickWindow* dialog, SharedGlobals* globals) {
    if (!globals) {
        globals = dialog->findChild<SharedGlobals*>(QString(), Qt::FindDirectChildrenOnly);
    }
    if (globals) {
        globals->translator()->bump_revision();
    }
    static const QIcon icon(QPixmap::fromImage(application_icon_image()));
    dialog->setIcon(icon);
    // Over the main window, and centred on it by the window system.
    dialog->setTransientParent(owner.window());
    dialog->show();
    dialog->requestActivate();
    if (globals) {
        globals->palette()->set_color_scheme(color_scheme_of(core::settings::theme_id.get(*owner.start().config)));
    }
    QTimer::singleShot(0, dialog, [dialog, globals] {
        if (!globals) {
            return;
        }
        if (const auto limit = qEnvironmentVariable("FERROWISP_SCREEN_LIMIT"); !limit.isEmpty()) {
            if (const auto value = screen_limit_from(limit.toStdString())) {
                globals->screen_limit()->set_max_height(*value);
                return;
            }
        }
        if (QScreen* screen = dialog->screen()) {
            const double usable = screen->availableGeometry().height() - 56.0;
            if (usable > 200) {
                globals->screen_limit()->set_max_height(usable);
            }
        }
    });
}

DialogSlot::DialogSlot(UiController& owner, const char* name) : m_owner(owner), m_name(name) {}

DialogSlot::~DialogSlot() { delete m_window.data(); }

bool DialogSlot::show_again() {
    if (!m_window) {
        return false;
    }
    m_window->show();
    m_window->raise();
    m_window->requestActivate();
    return true;
}

std::expected<QQuickWindow*, std::string> DialogSlot::make() {
    DialogsController* dialogs = m_owner.dialogs();
    if (!dialogs) {
        return std::unexpected(std::string("the main window is not open"));
    }
    std::string error;
    QQuickWindow* dialog = dialogs->create(m_name, error);
    if (!dialog) {
        return std::unexpected(std::move(error));
    }
    return dialog;
}

void DialogSlot::show(QQuickWindow* dialog) {
    if (m_window && m_window != dialog) {
        m_window->removeEventFilter(this);
        delete m_window.data();
    }
    m_window = dialog;
    dialog->installEventFilter(this);
    show_dialog_window(m_owner, dialog);
}

void DialogSlot::close() {
    if (m_window) {
        m_window->hide();
    }
    Q_EMIT closed();
}

bool DialogSlot::watch() {
    if (!m_window) {
        return false;
    }
    if (m_window->isVisible()) {
        return true;
    }
    m_window->removeEventFilter(this);
    m_window->deleteLater();
    m_window = nullptr;
    return false;
}

bool DialogSlot::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close && m_window && watched == static_cast<QObject*>(m_window.get())) {
        // Closed from its frame: it only hides, and answers nothing.
        event->ignore();
        close();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace ui
