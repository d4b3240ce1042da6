// The command-line help dialog's unit: makes the dialog
// (dialogs/CliHelpDialog.qml) with the help that --help prints, in the language
// shown now, and closes it. A request while the dialog is still held shows that
// dialog again with the text it was made with. UI thread only.
#pragma once

#include <QObject>
#include <QQuickWindow>

#include "ui/dialogs/dialog_slot.hpp"

namespace ui {

class UiController;

class CliHelpDialogController : public QObject {
    Q_OBJECT

public:
    explicit CliHelpDialogController(UiController& owner);

    void open();
    [[nodiscard]] QQuickWindow* window() const { return m_slot.window(); }
    [[nodiscard]] DialogSlot& slot() { return m_slot; }

private Q_SLOTS:
    void on_close_clicked();

private:
    UiController& m_owner;
    DialogSlot m_slot;
};

}  // namespace ui
