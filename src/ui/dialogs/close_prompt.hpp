// The close prompt's unit: asks what closing the main window means when the
// close action is neither "minimize" nor "exit" (dialogs/ClosePromptDialog.qml).
// Exit ends the run, Minimize to tray hides the main window, Cancel leaves it;
// with the box ticked the answer is stored as the close action. A close while
// the prompt is still held shows that prompt again. UI thread only.
#pragma once

#include <QObject>
#include <QQuickWindow>

#include "ui/dialogs/dialog_slot.hpp"

namespace ui {

class UiController;

class ClosePromptController : public QObject {
    Q_OBJECT

public:
    explicit ClosePromptController(UiController& owner);

    void open();
    [[nodiscard]] QQuickWindow* window() const { return m_slot.window(); }
    [[nodiscard]] DialogSlot& slot() { return m_slot; }

private Q_SLOTS:
    void on_choice_made(bool exit);
    void on_cancel_clicked();

private:
    UiController& m_owner;
    DialogSlot m_slot;
};

}  // namespace ui
