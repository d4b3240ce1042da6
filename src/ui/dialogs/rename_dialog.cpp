// The rename dialog's answers and the question after a folder that kept its name.
#include "ui/dialogs/rename_dialog.hpp"

#include <QMetaObject>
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
    m_old_name = listed->toStdString();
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
    // Only an empty name keeps the dialog open. A name that cannot be a folder's
    // is still the torrent's name: the service refuses it for the folder, and
    // the question that follows says so.
    if (name.empty()) {
        return;
    }
    const bool rename_folder = dialog->property("rename_folder").toBool();
    m_slot.close();
    const auto session = m_owner.start().session;
    m_owner.worker().post([this, session, hash = m_info_hash, old_name = m_old_name, name, rename_folder] {
        std::optional<std::string> folder_error;
        if (rename_folder) {
            if (auto renamed = session->rename_folder(hash, name); !renamed) {
                folder_error = std::move(renamed.error());
            }
        }
        // The name is the user's in every case, also when the folder kept its own:
        // the question that follows lets the user go back to the old one.
        (void)session->set_display_name(hash, name);
        if (!folder_error) {
            return;
        }
        QMetaObject::invokeMethod(
            this,
            [this, hash, old_name, error = std::move(*folder_error)] {
                log::warn(k_target, "renaming the folder of {} failed: {}", hash, error);
                ask_rename_folder(hash, old_name, error);
            },
            Qt::QueuedConnection);
    });
}

void RenameDialogController::on_cancelled() {
    if (sender() == m_slot.window()) {
        m_slot.close();
    }
}

void RenameDialogController::ask_rename_folder(const std::string& info_hash, const std::string& old_name,
                                               const std::string& error) {
    DialogsController* dialogs = m_owner.dialogs();
    if (!dialogs) {
        return;
    }
    const QuestionTexts texts{.title_key = QStringLiteral("rename_torrent"),
                              .heading_key = QStringLiteral("rename_folder_failed"),
                              .body_key = QStringLiteral("rename_folder_failed_body"),
                              .detail_text = QString::fromStdString(error),
                              .decline_key = QStringLiteral("rename_revert"),
                              .accept_key = QStringLiteral("rename_keep")};
    const auto session = m_owner.start().session;
    auto asked = dialogs->ask_yes_or_no(texts, [this, session, info_hash, old_name](bool keep) {
        if (!keep) {
            m_owner.worker().post(
                [session, info_hash, old_name] { (void)session->set_display_name(info_hash, old_name); });
        }
    });
    if (!asked) {
        log::error(k_target, "cannot create the rename question: {}", asked.error());
    }
}

}  // namespace ui
