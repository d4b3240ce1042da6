// How the network tasks of this library get the program's HTTP client: start-up
// hands them a function that builds it (user agent and proxy from the settings),
// called only once a task knows it will send a request.
#pragma once

#include <functional>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/http/http_client.hpp"

namespace core {

// Returns the client, or why it could not be built (a refused proxy address).
using HttpClientFactory = std::function<swarmkeep::base::Result<swarmkeep_http::HttpClient>()>;

}  // namespace core
