// URLs as log lines and status texts may show them: tracker and web-seed URLs often
// carry passkeys in their query or user information.
#pragma once

#include <string>
#include <string_view>

namespace swarmkeep_http {

// The URL with its query and user information replaced by "***"
// ("http://***@host/announce?***"); scheme, host, port, path and fragment stay.
// Text that is not a URL is treated the same way, so nothing after a "?" survives.
[[nodiscard]] std::string redact_url(std::string_view url);

}  // namespace swarmkeep_http
