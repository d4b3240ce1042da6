// The built-in flag table: one PNG per country code, generated into the build
// from res/flags.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace ui::flags::detail {

struct FlagEntry {
    std::string_view code;              // two lower-case letters
    std::span<const std::uint8_t> png;  // the file's bytes
};

// Every flag, sorted by code.
std::span<const FlagEntry> builtin_flags();

}  // namespace ui::flags::detail
