// The update check's unit: starts a check that the user asks for from the Help
// menu, takes each check's outcome on the controller's tick, and either opens
// the dialog that offers the release (dialogs/UpdateDialog.qml) or says in the
// banner that there is none or that the check failed. Download opens the
// release page (https only), Ignore remembers the version for the automatic
// checks, Close closes. UI thread only.
#pragma once

#include <memory>
#include <string>

#include <QObject>
#include <QQuickWindow>

#include "ui/dialogs/dialog_slot.hpp"

namespace updatechecker {
class UpdateSlot;
}

namespace ui {

class UiController;

class UpdateDialogController : public QObject {
    Q_OBJECT

public:
    explicit UpdateDialogController(UiController& owner);

    // The Help menu's "check-update": a manual check on the service's runtime.
    void check_now();
    // The tick: takes the outcome the last check left, if any, and shows it.
    void tick();
    [[nodiscard]] QQuickWindow* window() const { return m_slot.window(); }
    [[nodiscard]] DialogSlot& slot() { return m_slot; }

private Q_SLOTS:
    void on_download();
    void on_ignore_update();
    void on_close_clicked();

private:
    void offer(const std::string& version, const std::string& link);

    UiController& m_owner;
    DialogSlot m_slot;
    // What the open dialog offers.
    std::string m_version;
    std::string m_link;
};

}  // namespace ui
