// The text of an HTTP status as logs and messages show it: the code and its
// canonical reason phrase ("404 Not Found").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace swarmkeep_http {

// The registered reason phrase of the code, or none for an unregistered one.
[[nodiscard]] std::optional<std::string_view> canonical_reason(int status);

// "404 Not Found"; an unregistered code reads "599 <unknown status code>".
[[nodiscard]] std::string status_text(int status);

}  // namespace swarmkeep_http
