// The dialogs' unit of the window controller: makes each dialog, a window of
// this module with globals of its own, shows it over the main window, and hands
// its answer back once to the flow that asked. Closing a dialog only hides it;
// the modal watch releases hidden ones. Today: the confirmation dialog
// (ConfirmDialog, dialogs/ConfirmDialog.qml) and the yes-or-no question
// (QuestionDialog); the other dialogs' units make theirs here too. UI thread only.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>

namespace ui {

class SharedGlobals;
class UiController;

// What ConfirmDialog shows: a heading, the message, a note, the confirming
// button's text and, when not empty, a second confirming button's.
struct ConfirmTexts {
    QString heading;
    QString message;
    QString note;
    QString confirm_text;
    QString alternative_text;
    // The window title's translation key.
    QString title_key = QStringLiteral("remove_torrent");
};

// What QuestionDialog asks: translation keys of its title, heading, body and
// buttons, and a detail shown as it is (outside text).
struct QuestionTexts {
    QString title_key;
    QString heading_key;
    QString body_key;
    QString detail_text;
    QString decline_key;
    QString accept_key;
};

class DialogsController : public QObject {
    Q_OBJECT

public:
    // A confirmation: which button (the alternative one or not), and whether
    // "do not ask again" was ticked.
    using Confirmed = std::function<void(bool alternative, bool dont_ask_again)>;

    explicit DialogsController(UiController& owner);
    ~DialogsController() override;
    DialogsController(const DialogsController&) = delete;
    DialogsController& operator=(const DialogsController&) = delete;

    // Shows the confirmation dialog; `confirmed` runs once if it is confirmed,
    // not on a cancel. A dialog still open is replaced, and its question
    // forgotten. Error (nothing shown): why the dialog could not be made.
    std::expected<void, std::string> confirm(const ConfirmTexts& texts, Confirmed confirmed);
    // Shows the question; `accepted` runs once on a yes, not on a no.
    std::expected<void, std::string> ask(const QuestionTexts& texts, std::function<void()> accepted);
    // Shows the question; `answered` runs once with the answer, yes or no (not
    // when the question is closed from its frame or replaced by another).
    std::expected<void, std::string> ask_yes_or_no(const QuestionTexts& texts, std::function<void(bool)> answered);

    // A window of this module made with globals of its own, not shown yet; none
    // (error says why) when the markup does not load or makes no window.
    QQuickWindow* create(const char* name, std::string& error);

    // Whether a dialog is visible; releases the hidden ones. The modal watch's.
    [[nodiscard]] bool any_open();

    // For the units of the other dialogs: shows a dialog over the main window in the colour scheme of the setting
    // "theme_id", its texts looked up afresh, and fits it to its screen once shown.
    void present(QQuickWindow* dialog);

    // Where the markup is loaded from (tests point it elsewhere).
    void set_location(QString location) { m_location = std::move(location); }
    // The open dialogs, for tests: none while the slot is empty.
    [[nodiscard]] QQuickWindow* confirm_dialog() const { return m_confirm_dialog; }
    [[nodiscard]] QQuickWindow* question_dialog() const { return m_question_dialog; }

    bool eventFilter(QObject* watched, QEvent* event) override;

Q_SIGNALS:
    // A dialog was answered or closed from its frame.
    void closed();

private Q_SLOTS:
    void on_confirmed(bool alternative, bool dont_ask_again);
    void on_cancelled();
    void on_answered(bool accepted);

private:
    // Over the main window, in its slot (a dialog held there before goes).
    void show_in(QPointer<QQuickWindow>& slot, QQuickWindow* dialog);
    void close(QQuickWindow* dialog);

    UiController& m_owner;
    QString m_location = QStringLiteral("qrc:/Ferrowisp/Ui/dialogs/");
    QPointer<QQuickWindow> m_confirm_dialog;
    QPointer<QQuickWindow> m_question_dialog;
    // The answers the open dialogs were opened for.
    Confirmed m_confirmed;
    std::function<void(bool)> m_answered;
};

}  // namespace ui
