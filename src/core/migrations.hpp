// The schema of the settings database: the fixed, ordered list of named
// migrations and the run that applies the ones a database has not recorded.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "core/database.hpp"

namespace core::database {

struct Migration {
    // A 14-digit timestamp, an underscore and a description; recorded in
    // migration_history once applied. A migration that has run is never changed.
    std::string_view name;
    // One or more statements, run as a batch.
    std::string_view sql;
};

extern const std::array<Migration, 53> MIGRATIONS;

// Applies every migration of MIGRATIONS whose name (compared case-insensitively)
// migration_history does not hold, in order and in one transaction: a failure
// rolls the whole run back. A sealed database is written back once afterwards.
Status migrate(const DatabaseHandle& handle);

// The same run over another list; lets tests build old databases and inject a
// failing migration.
Status migrate(const DatabaseHandle& handle, std::span<const Migration> migrations);

}  // namespace core::database
