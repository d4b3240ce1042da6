// The records of other modules that the session options carry: the byte rates
// of the rate limiter and the listener options.
#pragma once

#include "swarmkeep/limits.hpp"
#include "swarmkeep/listen/listener_options.hpp"
