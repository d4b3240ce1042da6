// Taking another program's changes to a sealed database into the copy this
// program holds in memory. A sealed database lives in memory and is written
// over its file as a whole, so a change that another program (the settings
// command line) wrote to the file meanwhile would be lost; before writing back,
// the row changes that turn the image this program last read or wrote into the
// file's image are applied to the memory copy.
#pragma once

#include <cstddef>
#include <span>

#include "core/app_error.hpp"
#include "core/sqlite.hpp"

namespace core::database {

// Applies to the connection's main schema every row change that turns `base`
// into `theirs` (both whole database images of the same schema). A row the
// connection has changed as well keeps the connection's values: its change is
// the newer one, made since the last write. Tables without a primary key are
// left out. Error: SQLite's, with nothing applied.
Status take_in_changes(sqlite::Connection& connection, std::span<const std::byte> base,
                       std::span<const std::byte> theirs);

}  // namespace core::database
