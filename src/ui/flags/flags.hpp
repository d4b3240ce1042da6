// Country flags for the peers list: the built-in PNG of a two-letter country
// code, decoded once to RGBA and shared by every row that shows it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ui/flags/detail/flag_table.hpp"

namespace ui::flags {

// 8-bit RGBA pixels, row after row from the top.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
};

using SharedImage = std::shared_ptr<const RgbaImage>;

// Decoded flags by lower-cased code. A null image marks a code that has no
// usable flag, so that it is looked for only once. Entries are never removed.
// Owned by the window controller; used on the UI thread only.
struct FlagCache {
    std::unordered_map<std::string, SharedImage> entries;
};

// The flag of a country code (any letter case), decoded on first use and cached.
// None for an empty code (nothing cached), for a code without a flag and for a
// flag that does not decode to 8-bit RGBA.
[[nodiscard]] SharedImage flag_image(FlagCache& cache, std::string_view code);

namespace detail {

// flag_image over another table (tests use broken ones).
[[nodiscard]] SharedImage flag_image(std::span<const FlagEntry> table, FlagCache& cache, std::string_view code);

// Decodes a PNG with palette and low bit depths expanded to 8 bits per sample and
// an alpha channel added where there is none. None on any decoder error or when
// the result is not 8-bit RGBA (grey and 16-bit images).
[[nodiscard]] std::optional<RgbaImage> decode_rgba(std::span<const std::uint8_t> png);

}  // namespace detail

}  // namespace ui::flags
