// The close prompt's answers.
#include "ui/dialogs/close_prompt.hpp"

#include <QCoreApplication>

#include "core/database.hpp"
#include "swarmkeep/base/log.hpp"
#include "ui/controller/controller.hpp"

namespace ui {

namespace log = swarmkeep::log;

namespace {

constexpr std::string_view k_target = "ferrowisp_gui::ui";

}  // namespace

ClosePromptController::ClosePromptController(UiController& owner)
    : m_owner(owner), m_slot(owner, "ClosePromptDialog") {}

void ClosePromptController::open() {
    if (m_slot.show_again()) {
        return;
    }
    auto made = m_slot.make();
    if (!made) {
        log::error(k_target, "cannot create the close prompt: {}", made.error());
        return;
    }
    QQuickWindow* prompt = *made;
    connect(prompt, SIGNAL(choice_made(bool)), this, SLOT(on_choice_made(bool)));
    connect(prompt, SIGNAL(cancel_clicked()), this, SLOT(on_cancel_clicked()));
    m_slot.show(prompt);
}

void ClosePromptController::on_choice_made(bool exit) {
    QQuickWindow* prompt = m_slot.window();
    if (!prompt || sender() != prompt) {
        return;
    }
    if (prompt->property("remember_choice").toBool()) {
        // A failed write only means the prompt comes again at the next close.
        (void)core::database::put_persistent_object(m_owner.start().database, "ui.close_action",
                                                    exit ? "exit" : "minimize");
    }
    m_slot.close();
    if (exit) {
        QCoreApplication::quit();
    } else if (QQuickWindow* main = m_owner.window()) {
        // Without a notification area yet, a hidden window could not be brought
        // back: it goes to the task bar instead.
        if (m_owner.tray_available()) {
            main->hide();
        } else {
            main->showMinimized();
        }
    }
}

void ClosePromptController::on_cancel_clicked() {
    if (sender() == m_slot.window()) {
        m_slot.close();
    }
}

}  // namespace ui
