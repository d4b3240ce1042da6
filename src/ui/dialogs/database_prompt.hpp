// The settings database's two questions of the window run: the one-time offer,
// a moment after the main window opened, to seal (encrypt) the database; and
// the switch between plain and sealed that the offer's yes and the Preferences
// database page share. UI thread only.
#pragma once

#include <optional>

#include <QString>

namespace ui {

class UiController;
struct UiStartContext;

// Whether the offer is made in this run: it was never answered, the database is
// not sealed, and the profile is known and not a portable one (whose copies
// move to machines the key does not).
[[nodiscard]] bool database_encryption_offered(const UiStartContext& start);

// Asks through the question dialog. Either answer records that the offer was
// made; yes seals the database at once, and a failure shows in the banner.
void ask_database_encryption(UiController& owner);

// Seals the database (`on`) or writes it back plain. None on success (also when
// it already was in that form); else the text to show: "database_failed", ": "
// and the error with its causes, which is logged as well.
[[nodiscard]] std::optional<QString> set_database_encryption(UiController& owner, bool on);

}  // namespace ui
