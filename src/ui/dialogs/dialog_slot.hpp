// One dialog window held as a window's unit holds it: made from the dialogs'
// markup by the dialogs' unit (globals of its own, the run's language), shown
// over the main window in the theme of the settings and fitted to the screen,
// hidden (never destroyed) by an answer or by its frame's close button, and
// released by the modal watch once it is hidden. UI thread only.
#pragma once

#include <expected>
#include <string>

#include <QObject>
#include <QPointer>
#include <QQuickWindow>

namespace ui {

class SharedGlobals;
class UiController;

// Shows a dialog of the module over the main window: the texts looked up anew,
// the program's icon, the colour scheme of `theme_id`, and, on the next turn of
// the event loop, the screen limit (FERROWISP_SCREEN_LIMIT, else the usable
// height of its screen less 56). The dialog's globals: its direct child when none is given.
void show_dialog_window(UiController& owner, QQuickWindow* dialog, SharedGlobals* globals = nullptr);

class DialogSlot : public QObject {
    Q_OBJECT

public:
    // `name`: the markup's file name without ".qml" ("AboutDialog").
    DialogSlot(UiController& owner, const char* name);
    ~DialogSlot() override;
    DialogSlot(const DialogSlot&) = delete;
    DialogSlot& operator=(const DialogSlot&) = delete;

    // The window held, none while the slot is empty.
    [[nodiscard]] QQuickWindow* window() const { return m_window; }
    // Shows the held window again, as it was; false when the slot is empty.
    bool show_again();
    // A new window of the markup, not shown and not held yet; the error says
    // why it could not be made.
    [[nodiscard]] std::expected<QQuickWindow*, std::string> make();
    // Shows a window that `make` gave and holds it; the one held before goes.
    void show(QQuickWindow* dialog);
    // Hides the held window (it stays held until the watch): the main window
    // is unblocked at once.
    void close();
    // The modal watch: whether the held window is visible; a hidden one is released.
    bool watch();

    bool eventFilter(QObject* watched, QEvent* event) override;

Q_SIGNALS:
    // The held window was hidden, by an answer or from its frame.
    void closed();

private:
    UiController& m_owner;
    const char* m_name;
    QPointer<QQuickWindow> m_window;
};

}  // namespace ui
