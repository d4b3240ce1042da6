// The rename dialog's answers and the question after a folder that kept its name.
#include "ui/dialogs/rename_dialog.hpp"

#include <QMetaObject>
#include <QPointer>
#include <QString>

#include "core/detail/database_text.hpp"
#include "swarmkeep/base/log.hpp"
#include "ui/controller/controller.hpp"
#include "ui/controller/service_worker.hpp"
#include "ui/dialogs/dialogs.hpp"
#include "ui/main/torrent_list_model.hpp"

namespace ui {

namespace log = swarmkeep::log;

namespace {

constexpr std::string_view k_target = "ferrowisp_gui::ui";

}  // namespace

std::optional<std::string> refused_name(std::string_view name, const i18n::Translations& tr) {
    // The name is also the folder's when the folder is renamed: it must stay one
    // entry of the folder the torrent's folder sits in.
    if (name.empty()) {
        return i18n::translate(tr, "rename_refused_empty");
    }
    if (name.find('\0') != std::string_view::npos) {
        return i18n::translate(tr, "rename_refused_nul");
    }
    if (name.find_first_of("/\\") != std::string_view::npos) {
        return i18n::translate(tr, "rename_refused_separator");
    }
    if (name == "." || name == "..") {
        return i18n::translate(tr, "rename_refused_dots");
    }
    return std::nullopt;
}

RenameDialogController::RenameDialogController(UiController& owner) : m_owner(owner), m_slot(owner, "RenameDialog") {}

void RenameDialogController::open(const std::string& info_hash) {
    const TorrentListModel* model = m_owner.model();
    std::optional<QString> listed;
    for (std::size_t i = 0; model && i < model->row_count(); ++i) {
        if (model->info_hash(i) == info_hash) {
            listed = model->row(i).name;
            break;
        }
    }
    if (!listed) {
        return;
    }
    auto made = m_slot.make();
    if (!made) {
        log::error(k_target, "cannot create the rename dialog: {}", made.error());
        return;
    }
    QQuickWindow* dialog = *made;
    m_info_hash = info_hash;
    dialog->setProperty("name", *listed);
    dialog->setProperty("has_own_folder", m_owner.start().session->own_folder(info_hash).has_value());
    connect(dialog, SIGNAL(confirmed()), this, SLOT(on_confirmed()));
    connect(dialog, SIGNAL(cancelled()), this, SLOT(on_cancelled()));
    m_slot.show(dialog);
}

void RenameDialogController::on_confirmed() {
    QQuickWindow* dialog = m_slot.window();
    if (!dialog || sender() != dialog || !dialog->isVisible()) {
        return;
    }
    const std::string typed = dialog->property("name").toString().toStdString();
    const std::string name(core::detail::trim_whitespace(typed));
    if (const auto refused = refused_name(name, m_owner.translations())) {
        // Nothing is changed: the user mends the name or cancels.
        dialog->setProperty("problem_text", QString::fromStdString(*refused));
        return;
    }
    const bool rename_folder = dialog->property("rename_folder").toBool();
    if (m_pending) {
        return;
    }
    m_pending = true;
    dialog->setProperty("problem_text", QString());
    const auto session = m_owner.start().session;
    m_owner.worker().post(
        [this, session, shown = QPointer<QQuickWindow>(dialog), hash = m_info_hash, name, rename_folder] {
            // The folder first: one that cannot take the name leaves the torrent its
            // old name too, so the list never names a folder that is not there.
            std::optional<std::string> folder_error;
            if (rename_folder) {
                if (auto renamed = session->rename_folder(hash, name); !renamed) {
                    folder_error = std::move(renamed.error());
                }
            }
            if (!folder_error) {
                (void)session->set_display_name(hash, name);
            }
            QMetaObject::invokeMethod(
                this,
                [this, shown, hash, error = std::move(folder_error)] {
                    m_pending = false;
                    // Only the dialog that asked: the user may have closed it and opened another.
                    const bool still_open = shown && shown == m_slot.window() && shown->isVisible();
                    if (!error) {
                        if (still_open) {
                            m_slot.close();
                        }
                        return;
                    }
                    log::warn(k_target, "renaming the folder of {} failed: {}", hash, *error);
                    const QString text = QString::fromStdString(
                        i18n::translate(m_owner.translations(), "rename_folder_failed") + ": " + *error);
                    if (still_open) {
                        // It stays with the typed name: the user picks another or cancels.
                        shown->setProperty("problem_text", text);
                    } else {
                        m_owner.show_status_message(text, true);
                    }
                },
                Qt::QueuedConnection);
        });
}

void RenameDialogController::on_cancelled() {
    if (sender() == m_slot.window()) {
        m_slot.close();
    }
}

}  // namespace ui
