// The first run of a new portable copy may take over the installed profile:
// find it, read its language to word the question, and copy its folder tree
// and a readable copy of its database. The installed profile is only read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/app_error.hpp"
#include "core/sealed.hpp"

namespace core {
class Profile;
}

namespace core::portable {

// The installed profile folder a new portable copy may take over: only for a
// portable profile without a database file yet, when the installed folder has
// a "Ferrowisp.sqlite" and is not this profile's own folder. Never fails.
[[nodiscard]] std::optional<std::filesystem::path> installed_profile_for_copy(const Profile& profile);
// The same with the installed folder given (none: no installed profile is known).
[[nodiscard]] std::optional<std::filesystem::path> installed_profile_for_copy(
    const Profile& profile, const std::optional<std::filesystem::path>& installed);

// The `locale_name` of the other profile's readable copy, when it is a
// non-empty JSON string; every failure gives none.
[[nodiscard]] std::optional<std::string> profile_locale(const database::ForeignProfileCopy& copy);

// Whether a top-level entry of a profile is left out of a copy: the database and
// its side files, the key file, the logs, temporary files, the portable markers
// and the running instance's hand-off token.
[[nodiscard]] bool skipped_at_top_level(const std::string& name);

// Copies the folder tree from `source` into `target`: symbolic links are
// neither copied nor followed, an existing target entry is never replaced, and
// each copied file adds one to `copied`. Stops at the first failure with the
// context "creating ", "reading " or "copying " and the path.
Status copy_tree(const std::filesystem::path& source, const std::filesystem::path& target, bool top_level,
                 std::size_t& copied);

// Copies the installed profile into this portable one: the folder tree, then the
// readable database copy as this profile's database (never half written: a
// failure leaves no database file). Returns the files copied, the database
// counted. Error: the first failure with its context; files copied before it stay.
Result<std::size_t> copy_installed_profile(database::ForeignProfileCopy copy, const Profile& profile);

}  // namespace core::portable
