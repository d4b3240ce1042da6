// The controller's dialogs: each one a window of its own with globals of its
// own, shown over the main window, which stays blocked while one is visible.
// Closing a dialog only hides it; the modal watch releases it.
#include <QEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>

#include "core/settings.hpp"
#include "ui/controller.hpp"
#include "ui/runtime/shared_globals.hpp"
#include "ui/system_theme.hpp"
#include "ui/window_text.hpp"

namespace ui {

namespace {

int color_scheme_of(const std::string& theme) { return theme == "dark" ? 1 : (theme == "light" ? 2 : 0); }

}  // namespace

QQuickWindow* UiController::create_dialog(const char* name, std::string& error) {
    if (!m_engine) {
        error = "the main window is not open";
        return nullptr;
    }
    auto* globals = new SharedGlobals();
    QQmlComponent component(m_engine, QUrl(m_dialog_location + QString::fromLatin1(name) + ".qml"));
    QObject* made =
        component.isReady()
            ? component.createWithInitialProperties({{QStringLiteral("globals"), QVariant::fromValue(globals)}})
            : nullptr;
    auto* dialog = qobject_cast<QQuickWindow*>(made);
    if (!dialog) {
        delete made;
        delete globals;
        error = component.errorString().trimmed().toStdString();
        if (error.empty()) {
            error = "the markup made no window";
        }
        return nullptr;
    }
    globals->setParent(dialog);
    globals->translator()->set_handler(
        [this](const QString& key) { return ui_text(*m_translations, key.toStdString()); });
    globals->palette()->set_system_dark(m_system_theme->dark());
    connect(m_system_theme, &SystemTheme::dark_changed, globals->palette(), &WindowPalette::set_system_dark);
    return dialog;
}

void UiController::setup_dialog(QPointer<QQuickWindow>& slot, QQuickWindow* dialog) {
    auto* globals = dialog->findChild<SharedGlobals*>(QString(), Qt::FindDirectChildrenOnly);
    if (globals) {
        globals->translator()->bump_revision();
    }
    dialog->installEventFilter(this);
    // Over the main window, and centred on it by the window system.
    dialog->setTransientParent(m_window);
    dialog->show();
    dialog->requestActivate();
    if (globals) {
        globals->palette()->set_color_scheme(color_scheme_of(core::settings::theme_id.get(*m_context.config)));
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
    if (slot && slot != dialog) {
        slot->removeEventFilter(this);
        delete slot.data();
    }
    slot = dialog;
}

void UiController::close_dialog(QQuickWindow* dialog) {
    set_main_window_blocked(false);
    if (dialog) {
        dialog->hide();
    }
    // The keys go back to the list the question interrupted.
    if (m_window && m_window->isVisible()) {
        m_window->requestActivate();
    }
}

bool UiController::any_dialog_open() {
    bool open = false;
    for (QPointer<QQuickWindow>* slot : {&m_confirm_dialog, &m_question_dialog}) {
        if (!*slot) {
            continue;
        }
        if ((*slot)->isVisible()) {
            open = true;
        } else {
            (*slot)->removeEventFilter(this);
            (*slot)->deleteLater();
            *slot = nullptr;
        }
    }
    return open;
}

void UiController::set_main_window_blocked(bool blocked) {
    if (m_main_window_blocked == blocked) {
        return;
    }
    m_main_window_blocked = blocked;
    set_window("window_blocked", blocked);
}

bool UiController::dialog_close_filter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Close) {
        return false;
    }
    for (QPointer<QQuickWindow>* slot : {&m_confirm_dialog, &m_question_dialog}) {
        if (*slot && watched == static_cast<QObject*>(slot->get())) {
            // Closed from its frame: no answer, the dialog only hides.
            event->ignore();
            close_dialog(*slot);
            return true;
        }
    }
    return false;
}

}  // namespace ui
