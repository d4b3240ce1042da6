// The rename dialog's unit: makes the dialog (dialogs/RenameDialog.qml) for one
// torrent with the name the list shows and whether it has a folder of its own,
// and on OK gives the torrent the new display name and, when asked, renames its
// folder on disk. An empty name keeps the dialog open. A folder that could not
// be renamed (a name taken, or one that is no folder name) leaves the torrent
// its new name and asks through the question dialog whether to keep it or go
// back to the old one. UI thread only.
#pragma once

#include <string>

#include <QObject>
#include <QQuickWindow>

#include "ui/dialogs/dialog_slot.hpp"

namespace ui {

class UiController;

class RenameDialogController : public QObject {
    Q_OBJECT

public:
    explicit RenameDialogController(UiController& owner);

    // For the torrent listed under this info hash; nothing when it is not listed.
    void open(const std::string& info_hash);
    [[nodiscard]] QQuickWindow* window() const { return m_slot.window(); }
    [[nodiscard]] DialogSlot& slot() { return m_slot; }

private Q_SLOTS:
    void on_confirmed();
    void on_cancelled();

private:
    // The folder kept its name: keep the new display name, or go back to the old one.
    void ask_rename_folder(const std::string& info_hash, const std::string& old_name, const std::string& error);

    UiController& m_owner;
    DialogSlot m_slot;
    // What the open dialog is for: the torrent and the name the list showed.
    std::string m_info_hash;
    std::string m_old_name;
};

}  // namespace ui
