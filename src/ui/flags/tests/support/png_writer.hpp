// Writes small PNG files chunk by chunk, so that tests can make every colour
// type, bit depth and interlacing the decoder must handle, and broken files too.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace test_png {

using Bytes = std::vector<std::uint8_t>;

struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t bit_depth = 8;
    std::uint8_t colour_type = 0;  // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
    bool interlaced = false;
    // One row after another, each already packed at the bit depth (no filter byte).
    std::vector<Bytes> rows{};
    Bytes palette{};       // PLTE: RGB triples
    Bytes transparency{};  // tRNS
};

// A complete PNG file. Interlaced images are written with all seven Adam7
// passes taken from `rows` (bit depth 8 only).
Bytes encode(const Image& image);

// One chunk: length, type, data and CRC.
Bytes chunk(std::string_view type, const Bytes& data);

}  // namespace test_png
