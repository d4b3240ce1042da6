// The start-up sequence of a full run: fix the profile, claim it against a
// second launch, start logging, let a new portable copy take over the
// installed profile, open the settings database and load the language.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "cli/command.hpp"
#include "core/app_error.hpp"
#include "core/i18n.hpp"

namespace core {
class Profile;
}
namespace bittorrent::session {
class Session;
}

namespace app {

// Asks whether to copy the installed profile into this portable one (true: copy),
// worded in the installed profile's language.
using PortableCopyQuestion =
    std::function<bool(const i18n::Translations& translations, const std::filesystem::path& this_profile,
                       const std::filesystem::path& installed)>;

enum class CopyStep : unsigned char {
    go_on,   // copied, declined, or nothing to copy
    failed,  // the copy failed and was reported: the run ends with exit code 1
};

// The first run of a new portable copy. Headless it only tells on `out` how to
// take the installed profile over; with a window it asks and copies on yes. A
// failed copy is reported on `err`.
CopyStep offer_portable_copy(const core::Profile& profile, bool headless, const std::filesystem::path& lang_dir,
                             const PortableCopyQuestion& ask, std::ostream& out, std::ostream& err);

// The full run with the arguments the front left. The value is the exit code
// (0 when the arguments went to the running instance, 1 after a failed profile
// copy); an error is a start failure.
core::Result<int> full_run(const cli::ArgumentList& remaining, const std::optional<std::string>& log_filter);

// Test seam: `seam` runs with the service of every later full run as soon as
// the service runs, before the rest of the start.
void set_service_seam(std::function<void(bittorrent::session::Session&)> seam);

}  // namespace app
