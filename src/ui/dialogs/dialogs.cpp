// The dialogs' unit: each dialog a window of its own with globals of its own,
// shown over the main window, which stays blocked while one is visible.
// Closing a dialog only hides it; the modal watch releases it.
#include "ui/dialogs/dialogs.hpp"

#include <QEvent>
#include <QQmlComponent>
#include <QQmlEngine>

#include "ui/controller/controller.hpp"
#include "ui/dialogs/dialog_slot.hpp"
#include "ui/main/main_window.hpp"
#include "ui/runtime/shared_globals.hpp"

namespace ui {

DialogsController::DialogsController(UiController& owner) : m_owner(owner) {}

DialogsController::~DialogsController() {
    delete m_confirm_dialog.data();
    delete m_question_dialog.data();
}

QQuickWindow* DialogsController::create(const char* name, std::string& error) {
    QQmlEngine* engine = m_owner.engine();
    if (!engine) {
        error = "the main window is not open";
        return nullptr;
    }
    auto* globals = new SharedGlobals();
    QQmlComponent component(engine, QUrl(m_location + QString::fromLatin1(name) + ".qml"));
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
    m_owner.follow_language_and_theme(*globals);
    return dialog;
}

void DialogsController::present(QQuickWindow* dialog) { show_dialog_window(m_owner, dialog); }

void DialogsController::show_in(QPointer<QQuickWindow>& slot, QQuickWindow* dialog) {
    dialog->installEventFilter(this);
    show_dialog_window(m_owner, dialog);
    if (slot && slot != dialog) {
        slot->removeEventFilter(this);
        delete slot.data();
    }
    slot = dialog;
}

void DialogsController::close(QQuickWindow* dialog) {
    if (dialog) {
        dialog->hide();
    }
    Q_EMIT closed();
}

std::expected<void, std::string> DialogsController::confirm(const ConfirmTexts& texts, Confirmed confirmed) {
    std::string error;
    QQuickWindow* dialog = create("ConfirmDialog", error);
    if (!dialog) {
        return std::unexpected(std::move(error));
    }
    dialog->setProperty("heading", texts.heading);
    dialog->setProperty("message", texts.message);
    dialog->setProperty("note", texts.note);
    dialog->setProperty("confirm_text", texts.confirm_text);
    dialog->setProperty("alternative_text", texts.alternative_text);
    dialog->setProperty("title_key", texts.title_key);
    m_confirmed = std::move(confirmed);
    connect(dialog, SIGNAL(confirmed(bool, bool)), this, SLOT(on_confirmed(bool, bool)));
    connect(dialog, SIGNAL(cancelled()), this, SLOT(on_cancelled()));
    show_in(m_confirm_dialog, dialog);
    return {};
}

std::expected<void, std::string> DialogsController::ask(const QuestionTexts& texts, std::function<void()> accepted) {
    return ask_yes_or_no(texts, [accepted = std::move(accepted)](bool yes) {
        if (yes && accepted) {
            accepted();
        }
    });
}

std::expected<void, std::string> DialogsController::ask_yes_or_no(const QuestionTexts& texts,
                                                                  std::function<void(bool)> answered) {
    std::string error;
    QQuickWindow* dialog = create("QuestionDialog", error);
    if (!dialog) {
        return std::unexpected(std::move(error));
    }
    dialog->setProperty("title_key", texts.title_key);
    dialog->setProperty("heading_key", texts.heading_key);
    dialog->setProperty("body_key", texts.body_key);
    dialog->setProperty("detail_text", texts.detail_text);
    dialog->setProperty("decline_key", texts.decline_key);
    dialog->setProperty("accept_key", texts.accept_key);
    m_answered = std::move(answered);
    connect(dialog, SIGNAL(answered(bool)), this, SLOT(on_answered(bool)));
    show_in(m_question_dialog, dialog);
    return {};
}

void DialogsController::on_confirmed(bool alternative, bool dont_ask_again) {
    // Only the question that is open answers for what it asked.
    auto* dialog = qobject_cast<QQuickWindow*>(sender());
    if (!m_confirmed || dialog != m_confirm_dialog.get()) {
        return;
    }
    const Confirmed confirmed = std::exchange(m_confirmed, nullptr);
    confirmed(alternative, dont_ask_again);
    close(dialog);
}

void DialogsController::on_cancelled() {
    auto* dialog = qobject_cast<QQuickWindow*>(sender());
    if (dialog == m_confirm_dialog.get()) {
        m_confirmed = nullptr;
    }
    close(dialog);
}

void DialogsController::on_answered(bool accepted) {
    auto* dialog = qobject_cast<QQuickWindow*>(sender());
    if (dialog != m_question_dialog.get()) {
        return;
    }
    const auto answer = std::exchange(m_answered, nullptr);
    close(dialog);
    if (answer) {
        answer(accepted);
    }
}

bool DialogsController::any_open() {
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

bool DialogsController::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close) {
        for (QPointer<QQuickWindow>* slot : {&m_confirm_dialog, &m_question_dialog}) {
            if (*slot && watched == static_cast<QObject*>(slot->get())) {
                // Closed from its frame: no answer, the dialog only hides.
                event->ignore();
                close(*slot);
                return true;
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace ui
