// One dialog window held as a window's unit holds it: made from the dialogs'
// markup by the dialogs' unit (globals of its own, the run's language), shown
// over the main window in the theme of the settings and fitted to the screen,
// hidden (never destroyed) by an answer or by its frame's close button, and
// released by the modal watch once it is hidden. UI thread only.
#pragma once

#include <expected>
#include <string>

#include <QMargins>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QQuickWindow>
#include <QRect>

namespace ui {

class SharedGlobals;
class UiController;

// Shows a dialog of the module over the main window: the texts looked up anew,
// the program's icon, the colour scheme of `theme_id`, and, on the next turn of
// the event loop, the screen limit (FERROWISP_SCREEN_LIMIT, else the usable
// height of its screen less 56). The dialog's globals: its direct child when none is given.
void show_dialog_window(UiController& owner, QQuickWindow* dialog, SharedGlobals* globals = nullptr);

// The place nearest `at` (a dialog's content's top left corner) where the
// dialog of `size` with its frame lies inside `available`, its top left corner
// first where it cannot fit whole; `at` itself when it fits there.
[[nodiscard]] QPoint inside_area(QPoint at, const QSize& size, const QMargins& frame, const QRect& available);
// Where a dialog of `size` goes over its owner's content `owner`: centred on
// it, then moved so that the dialog with its frame (`frame`, the owner's own
// as the window manager draws it) lies inside `available`, its top left
// corner first where it cannot fit whole. The dialog's content's top left corner.
[[nodiscard]] QPoint dialog_position(const QRect& owner, const QSize& size, const QMargins& frame,
                                     const QRect& available);
// Makes a window a modal dialog of `owner`: a dialog window transient for it
// (the window manager's WM_TRANSIENT_FOR on X11, the parent surface on Wayland),
// placed by dialog_position on the owner's screen. Before the first show, and
// again when it is shown again or its height was fitted to the screen. Once
// shown, a change of its size moves it only where it would leave its screen's area.
void place_over(QWindow* dialog, QWindow* owner);
// A dialog already made, shown again: placed over `owner`, raised and given the focus.
void show_over(QWindow* dialog, QWindow* owner);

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
