// The About dialog's answers.
#include "ui/dialogs/about_dialog.hpp"

#include <QString>

#include "core/version.hpp"
#include "swarmkeep/base/log.hpp"
#include "ui/controller/controller.hpp"

namespace ui {

namespace log = swarmkeep::log;

namespace {

constexpr std::string_view k_target = "ferrowisp_gui::ui";

QString text_of(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

}  // namespace

AboutDialogController::AboutDialogController(UiController& owner) : m_owner(owner), m_slot(owner, "AboutDialog") {}

void AboutDialogController::open() {
    if (m_slot.show_again()) {
        return;
    }
    auto made = m_slot.make();
    if (!made) {
        log::error(k_target, "cannot create the about dialog: {}", made.error());
        return;
    }
    QQuickWindow* dialog = *made;
    dialog->setProperty("version_text", text_of(core::version));
    dialog->setProperty("build_text", text_of(core::build_stamp()));
    dialog->setProperty("website_text", QString::fromLatin1(k_product_site));
    dialog->setProperty("maker_name", QString::fromLatin1(k_maker_name));
    connect(dialog, SIGNAL(maker_clicked()), this, SLOT(on_maker_clicked()));
    connect(dialog, SIGNAL(website_clicked()), this, SLOT(on_website_clicked()));
    connect(dialog, SIGNAL(close_clicked()), this, SLOT(on_close_clicked()));
    m_slot.show(dialog);
}

// The links leave the dialog open; a page the desktop cannot open is its handler's to log.
void AboutDialogController::on_website_clicked() { m_owner.shell().open(k_product_site); }
void AboutDialogController::on_maker_clicked() { m_owner.shell().open(k_maker_site); }

void AboutDialogController::on_close_clicked() {
    if (sender() == m_slot.window()) {
        m_slot.close();
    }
}

}  // namespace ui
