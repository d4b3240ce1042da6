// Opening and migrating the profile's settings database.
#include "core/settings_database.hpp"

#include "core/migrations.hpp"
#include "core/profile.hpp"

namespace core::database {

Result<DatabaseHandle> open_settings_database(const Profile& profile) {
    // A failure to narrow the modes does not stop a command; the database still opens.
    (void)secure_profile(profile);
    auto db = open(profile.folder());
    if (!db) {
        return fail(std::move(db.error()).context("cannot open the settings database"));
    }
    DatabaseHandle handle(std::move(*db));
    if (auto migrated = migrate(handle); !migrated) {
        return fail(std::move(migrated.error()).context("cannot migrate the settings database"));
    }
    return handle;
}

}  // namespace core::database
