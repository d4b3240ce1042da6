// The database encryption offer and switch.
#include "ui/dialogs/database_prompt.hpp"

#include "core/database.hpp"
#include "core/i18n.hpp"
#include "core/profile.hpp"
#include "core/sealed.hpp"
#include "core/settings.hpp"
#include "swarmkeep/base/log.hpp"
#include "ui/controller/controller.hpp"
#include "ui/dialogs/dialogs.hpp"

namespace ui {

namespace log = swarmkeep::log;
namespace settings = core::settings;

namespace {

constexpr std::string_view k_target = "ferrowisp_gui::ui";

}  // namespace

bool database_encryption_offered(const UiStartContext& start) {
    return start.profile && !start.profile->portable() && !core::database::is_sealed(start.database) &&
           !settings::database::encryption_prompted.get(*start.config);
}

void ask_database_encryption(UiController& owner) {
    DialogsController* dialogs = owner.dialogs();
    if (!dialogs) {
        return;
    }
    const QuestionTexts texts{.title_key = QStringLiteral("database_encryption"),
                              .heading_key = QStringLiteral("database_prompt_title"),
                              .body_key = QStringLiteral("database_prompt_body"),
                              .detail_text = {},
                              .decline_key = QStringLiteral("database_not_now"),
                              .accept_key = QStringLiteral("database_encrypt")};
    auto asked = dialogs->ask_yes_or_no(texts, [&owner](bool accepted) {
        // Asked once: a no is an answer too. Closing the question from its frame is not.
        settings::database::encryption_prompted.set(*owner.start().config, true);
        if (!accepted) {
            return;
        }
        if (const auto failed = set_database_encryption(owner, true)) {
            owner.show_status_message(*failed, true);
        }
    });
    if (!asked) {
        // Not asked, so asked again at the next start.
        log::error(k_target, "cannot create the database prompt: {}", asked.error());
    }
}

std::optional<QString> set_database_encryption(UiController& owner, bool on) {
    const UiStartContext& start = owner.start();
    if (!start.profile) {
        return QString::fromStdString(i18n::translate(owner.translations(), "database_failed") +
                                      ": the profile folder is not known");
    }
    auto switched = core::database::set_encryption(start.database, start.profile->folder(), on);
    if (switched) {
        return std::nullopt;
    }
    const std::string chain = switched.error().chain();
    log::error(k_target, "the database conversion failed: {}", chain);
    return QString::fromStdString(i18n::translate(owner.translations(), "database_failed") + ": " + chain);
}

}  // namespace ui
