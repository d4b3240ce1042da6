// The text of an HTTP status as logs and messages show it: the code and its
// canonical reason phrase ("404 Not Found"). One table serves the engine and the
// program.
#pragma once

#include "swarmkeep/http/status.hpp"

namespace core {

using swarmkeep_http::canonical_reason;
using swarmkeep_http::status_text;

}  // namespace core
