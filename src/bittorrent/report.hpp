// How the service's operations hand a failure to the user: a translation key and
// its arguments (mostly one, the error with its causes). The service facade turns
// it into an `Error` event for its subscribers.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace bittorrent::session {

using ReportError = std::function<void(std::string_view key, std::vector<std::string> arguments)>;

}  // namespace bittorrent::session
