// The update dialog's answers and the banners of a manual check.
#include "ui/dialogs/update_dialog.hpp"

#include <QString>

#include "core/settings.hpp"
#include "core/updatechecker.hpp"
#include "core/version.hpp"
#include "swarmkeep/base/log.hpp"
#include "ui/controller/controller.hpp"
#include "ui/controller/window_text.hpp"

namespace ui {

namespace log = swarmkeep::log;

namespace {

constexpr std::string_view k_target = "ferrowisp_gui::ui";

// A release page the window may hand to the desktop: an https address, or the
// store's page that the check itself builds for a packaged install.
bool openable_page(const std::string& link) {
    return updatechecker::is_https_address(link) || link.starts_with(updatechecker::store_link_prefix);
}

}  // namespace

UpdateDialogController::UpdateDialogController(UiController& owner) : m_owner(owner), m_slot(owner, "UpdateDialog") {}

void UpdateDialogController::check_now() {
    const UiStartContext& start = m_owner.start();
    if (!start.update_slot) {
        return;
    }
    updatechecker::start(start.session->runtime(), *start.config, start.update_slot, true, start.build_client);
}

void UpdateDialogController::tick() {
    const UiStartContext& start = m_owner.start();
    if (!start.update_slot) {
        return;
    }
    auto outcome = start.update_slot->take();
    if (!outcome) {
        return;
    }
    if (outcome->found) {
        offer(outcome->found->version, outcome->found->link);
        return;
    }
    if (outcome->error) {
        log::warn(k_target, "update check failed: {}", *outcome->error);
        m_owner.show_status_message(ui_text(m_owner.translations(), "update_check_failed"), true);
        return;
    }
    m_owner.show_status_message(ui_text(m_owner.translations(), "no_update_available"), false);
}

void UpdateDialogController::offer(const std::string& version, const std::string& link) {
    auto made = m_slot.make();
    if (!made) {
        log::error(k_target, "cannot create the update dialog: {}", made.error());
        return;
    }
    QQuickWindow* dialog = *made;
    m_version = version;
    m_link = link;
    dialog->setProperty("latest_version", QString::fromStdString(version));
    dialog->setProperty("current_version", QString::fromUtf8(core::version.data(), qsizetype(core::version.size())));
    connect(dialog, SIGNAL(download()), this, SLOT(on_download()));
    connect(dialog, SIGNAL(ignore_update()), this, SLOT(on_ignore_update()));
    connect(dialog, SIGNAL(close_clicked()), this, SLOT(on_close_clicked()));
    m_slot.show(dialog);
}

void UpdateDialogController::on_download() {
    if (sender() != m_slot.window()) {
        return;
    }
    if (openable_page(m_link)) {
        m_owner.shell().open(m_link);
    } else {
        // Only a page over https leaves the program; anything else the answer
        // named is refused, and said so.
        log::warn(k_target, "refusing to open the release page {:?}, which is not an https address", m_link);
        m_owner.show_status_message(ui_text(m_owner.translations(), "update_check_failed"), true);
    }
    m_slot.close();
}

void UpdateDialogController::on_ignore_update() {
    if (sender() != m_slot.window()) {
        return;
    }
    core::settings::update_checks::ignored_version.set(*m_owner.start().config, m_version);
    m_slot.close();
}

void UpdateDialogController::on_close_clicked() {
    if (sender() == m_slot.window()) {
        m_slot.close();
    }
}

}  // namespace ui
