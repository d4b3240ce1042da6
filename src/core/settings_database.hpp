// The profile's settings database made ready for use by a command or a run:
// opened (created when missing) and brought to the current schema.
#pragma once

#include "core/database.hpp"

namespace core {
class Profile;
}

namespace core::database {

// Opens the profile's database and applies the pending migrations.
// Errors: "cannot open the settings database" or "cannot migrate the settings
// database", each with its cause; the handle is released on a failed migration.
Result<DatabaseHandle> open_settings_database(const Profile& profile);

}  // namespace core::database
