// The Add magnet links dialog's unit of the window controller: opens the
// dialog (AddMagnetDialog, dialogs/AddMagnetDialog.qml) for the main window's
// "add-magnet", filled with the magnet links the clipboard holds, and hands
// the links and bare info hashes typed or pasted into it to the add flow
// (UiController::open_add_torrent_dialog). UI thread only.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>

namespace ui {

class UiController;

// The magnet links a text names, one per line, in order (duplicates kept): a
// line that, trimmed of white space, begins with "magnet:" is taken as it is,
// one of exactly 40 hexadecimal digits becomes "magnet:?xt=urn:btih:" and the
// digits as typed; every other line is skipped.
[[nodiscard]] std::vector<std::string> magnet_links_of(const QString& text);
// The clipboard's lines, trimmed, that are magnet links naming a v1 or a v2
// info hash, joined with line feeds; bare info hashes are not taken over.
[[nodiscard]] QString magnet_links_in_clipboard(const QString& clipboard);

class AddMagnetController : public QObject {
    Q_OBJECT

public:
    explicit AddMagnetController(UiController& owner);
    ~AddMagnetController() override;
    AddMagnetController(const AddMagnetController&) = delete;
    AddMagnetController& operator=(const AddMagnetController&) = delete;

    // The main window's "add-magnet": shows the dialog still held as it is
    // (the clipboard is not read again), or makes one filled from the
    // clipboard. Error (nothing shown): why the dialog could not be made.
    std::expected<void, std::string> open();

    // The dialog, shown or hidden, for tests: none before the first opening.
    [[nodiscard]] QQuickWindow* dialog() const { return m_dialog; }
    // Whether the dialog is visible (a hidden one is kept). The modal watch's.
    [[nodiscard]] bool any_open();

    bool eventFilter(QObject* watched, QEvent* event) override;

Q_SIGNALS:
    // The dialog was closed: the main window is unblocked.
    void closed();

private Q_SLOTS:
    void on_accepted();
    void on_cancelled();

private:
    void close();

    UiController& m_owner;
    QPointer<QQuickWindow> m_dialog;
};

}  // namespace ui
