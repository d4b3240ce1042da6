// The rename dialog's unit: makes the dialog (dialogs/RenameDialog.qml) for one
// torrent with the name the list shows and whether it has a folder of its own,
// and on OK gives the torrent the new display name and, when asked, renames its
// folder on disk. A refused name keeps the dialog open and says why, and so
// does a folder that could not be renamed: the torrent then keeps its old name,
// and the dialog closes only once the rename is done. UI thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <QObject>
#include <QQuickWindow>

#include "core/i18n.hpp"
#include "ui/dialogs/dialog_slot.hpp"

namespace ui {

class UiController;

// Why a typed name cannot be a torrent's name (and so its folder's), in the
// language of `tr`, or none. The name is taken as trimmed.
[[nodiscard]] std::optional<std::string> refused_name(std::string_view name, const i18n::Translations& tr);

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
    UiController& m_owner;
    DialogSlot m_slot;
    // The torrent the open dialog is for.
    std::string m_info_hash;
    // A confirmed rename is under way; further OKs wait for its outcome.
    bool m_pending = false;
};

}  // namespace ui
