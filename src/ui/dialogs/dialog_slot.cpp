// One held dialog window, and how every dialog is shown over the main window.
#include "ui/dialogs/dialog_slot.hpp"

#include <algorithm>
#include <memory>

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

QPoint inside_area(QPoint at, const QSize& size, const QMargins& frame, const QRect& available) {
    if (available.isEmpty()) {
        return at;
    }
    // Right and bottom edges first, then left and top, which win where the dialog is larger.
    int x = std::min(at.x(), available.x() + available.width() - frame.right() - size.width());
    int y = std::min(at.y(), available.y() + available.height() - frame.bottom() - size.height());
    x = std::max(x, available.x() + frame.left());
    y = std::max(y, available.y() + frame.top());
    return {x, y};
}

QPoint dialog_position(const QRect& owner, const QSize& size, const QMargins& frame, const QRect& available) {
    return inside_area(
        {owner.x() + (owner.width() - size.width()) / 2, owner.y() + (owner.height() - size.height()) / 2}, size, frame,
        available);
}

namespace {

// Before a window is mapped its frame is not known yet: a title bar's height is a fair guess.
QMargins frame_of(const QWindow* window) {
    const QMargins frame = window->frameMargins();
    return frame.isNull() ? QMargins(0, 30, 0, 0) : frame;
}

// A shown dialog whose content sets its height and that grows (a taller
// page) stays where it is while it fits, and is otherwise moved only as far
// as its screen's area needs. Re-centring it would move it under the pointer
// at every page.
void keep_inside_when_resized(QWindow* dialog) {
    if (dialog->property("fw_kept_inside").toBool()) {
        return;
    }
    dialog->setProperty("fw_kept_inside", true);
    const auto keep = [dialog] {
        QScreen* screen = dialog->screen();
        // Only a height its content sets: one the user drags is left to the user and the window manager.
        if (!dialog->isVisible() || !screen || dialog->minimumHeight() != dialog->maximumHeight()) {
            return;
        }
        const QPoint at =
            inside_area(dialog->position(), dialog->size(), frame_of(dialog), screen->availableGeometry());
        if (at != dialog->position()) {
            dialog->setPosition(at);
        }
    };
    // After the turn that changed it: the bound height and its limits change in no set order.
    const auto later = [dialog, keep] { QMetaObject::invokeMethod(dialog, keep, Qt::QueuedConnection); };
    QObject::connect(dialog, &QWindow::heightChanged, dialog, later);
    QObject::connect(dialog, &QWindow::widthChanged, dialog, later);
}

}  // namespace

void place_over(QWindow* dialog, QWindow* owner) {
    if (!dialog) {
        return;
    }
    // A window of type Window gets no WM_TRANSIENT_FOR from the toolkit and is
    // stacked and placed as a window of its own; a Dialog is kept over its owner.
    if ((dialog->flags() & Qt::WindowType_Mask) != Qt::Dialog) {
        dialog->setFlags((dialog->flags() & ~Qt::WindowType_Mask) | Qt::Dialog);
    }
    // Modal for its owner: the window system refuses the owner input while the
    // dialog is shown (_NET_WM_STATE_MODAL on X11), so that a click on the
    // dimmed main window leaves the keyboard with the dialog.
    if (dialog->modality() != Qt::WindowModal && !dialog->isVisible()) {
        dialog->setModality(Qt::WindowModal);
    }
    if (!owner) {
        return;
    }
    if (dialog->transientParent() != owner) {
        dialog->setTransientParent(owner);
    }
    keep_inside_when_resized(dialog);
    QScreen* screen = owner->screen();
    dialog->setPosition(dialog_position(owner->geometry(), dialog->size(), frame_of(owner),
                                        screen ? screen->availableGeometry() : QRect()));
}

void show_over(QWindow* dialog, QWindow* owner) {
    place_over(dialog, owner);
    dialog->show();
    dialog->raise();
    dialog->requestActivate();
}

void show_dialog_window(UiController& owner, QQuickWindow* dialog, SharedGlobals* globals) {
    if (!globals) {
        globals = dialog->findChild<SharedGlobals*>(QString(), Qt::FindDirectChildrenOnly);
    }
    if (globals) {
        globals->translator()->bump_revision();
    }
    static const QIcon icon(QPixmap::fromImage(application_icon_image()));
    dialog->setIcon(icon);
    // A dialog of the main window: kept over it, centred on it, inside its screen.
    place_over(dialog, owner.window());
    // Its height follows its content, which is laid out for the first frame:
    // centred again once that frame is drawn.
    auto placed = std::make_shared<QMetaObject::Connection>();
    *placed = QObject::connect(dialog, &QQuickWindow::frameSwapped, dialog, [dialog, placed] {
        QObject::disconnect(*placed);
        place_over(dialog, dialog->transientParent());
    });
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
        // The fitted height moves the dialog back inside the screen.
        place_over(dialog, dialog->transientParent());
    });
}

DialogSlot::DialogSlot(UiController& owner, const char* name) : m_owner(owner), m_name(name) {}

DialogSlot::~DialogSlot() { delete m_window.data(); }

bool DialogSlot::show_again() {
    if (!m_window) {
        return false;
    }
    show_over(m_window, m_owner.window());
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
