// The records of other modules that the session options carry: the byte rates
// of the rate limiter and the listener options.
#pragma once

#include "swarmkeep/byte_rates.hpp"
#include "swarmkeep/listen/listener_options.hpp"
