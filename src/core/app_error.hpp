// The program-wide error value: a message, a kind and the cause it wraps.
#pragma once

#include "swarmkeep/base/error.hpp"

namespace core {

using AppError = swarmkeep::base::Error;
using swarmkeep::base::ErrorKind;
using swarmkeep::base::fail;
using swarmkeep::base::Result;
using swarmkeep::base::Status;
using swarmkeep::base::with_context;

}  // namespace core
