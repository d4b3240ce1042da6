// The command-line help dialog's answers.
#include "ui/dialogs/cli_help_dialog.hpp"

#include <QString>

#include "swarmkeep/base/log.hpp"
#include "ui/controller/controller.hpp"

namespace ui {

namespace log = swarmkeep::log;

namespace {

constexpr std::string_view k_target = "ferrowisp_gui::ui";

}  // namespace

CliHelpDialogController::CliHelpDialogController(UiController& owner)
    : m_owner(owner), m_slot(owner, "CliHelpDialog") {}

void CliHelpDialogController::open() {
    if (m_slot.show_again()) {
        return;
    }
    auto made = m_slot.make();
    if (!made) {
        log::error(k_target, "cannot create the command line help dialog: {}", made.error());
        return;
    }
    QQuickWindow* dialog = *made;
    const auto& help_text = m_owner.start().help_text;
    const std::string text = help_text ? help_text(m_owner.translations()) : std::string();
    dialog->setProperty("help_text", QString::fromStdString(text));
    connect(dialog, SIGNAL(close_clicked()), this, SLOT(on_close_clicked()));
    m_slot.show(dialog);
}

void CliHelpDialogController::on_close_clicked() {
    if (sender() == m_slot.window()) {
        m_slot.close();
    }
}

}  // namespace ui
