// Test PNG writer: zlib for the image data and the CRCs.
#include "support/png_writer.hpp"

#include <zlib.h>

#include <array>
#include <stdexcept>

namespace test_png {

namespace {

void put32(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

Bytes deflate(const Bytes& raw) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(size);
    if (compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK) {
        throw std::runtime_error("compress2 failed");
    }
    out.resize(size);
    return out;
}

std::size_t channels(std::uint8_t colour_type) {
    switch (colour_type) {
    case 2:
        return 3;
    case 4:
        return 2;
    case 6:
        return 4;
    default:
        return 1;
    }
}

// The filtered scan lines (filter type 0) of the whole image or of each pass.
Bytes scan_lines(const Image& image) {
    Bytes raw;
    if (!image.interlaced) {
        for (const auto& row : image.rows) {
            raw.push_back(0);
            raw.insert(raw.end(), row.begin(), row.end());
        }
        return raw;
    }
    if (image.bit_depth != 8) {
        throw std::invalid_argument("interlaced test images are 8-bit");
    }
    const std::size_t pixel = channels(image.colour_type);
    constexpr std::array<std::array<std::uint32_t, 4>, 7> passes = {
        {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}};
    for (const auto& [x0, y0, dx, dy] : passes) {
        if (x0 >= image.width || y0 >= image.height) {
            continue;
        }
        for (std::uint32_t y = y0; y < image.height; y += dy) {
            raw.push_back(0);
            for (std::uint32_t x = x0; x < image.width; x += dx) {
                const auto* p = image.rows[y].data() + x * pixel;
                raw.insert(raw.end(), p, p + pixel);
            }
        }
    }
    return raw;
}

}  // namespace

Bytes chunk(std::string_view type, const Bytes& data) {
    Bytes out;
    put32(out, static_cast<std::uint32_t>(data.size()));
    Bytes body(type.begin(), type.end());
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
    return out;
}

Bytes encode(const Image& image) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes header;
    put32(header, image.width);
    put32(header, image.height);
    header.push_back(image.bit_depth);
    header.push_back(image.colour_type);
    header.push_back(0);  // deflate
    header.push_back(0);  // adaptive filtering
    header.push_back(image.interlaced ? 1 : 0);
    auto append = [&out](const Bytes& c) { out.insert(out.end(), c.begin(), c.end()); };
    append(chunk("IHDR", header));
    if (!image.palette.empty()) {
        append(chunk("PLTE", image.palette));
    }
    if (!image.transparency.empty()) {
        append(chunk("tRNS", image.transparency));
    }
    append(chunk("IDAT", deflate(scan_lines(image))));
    append(chunk("IEND", {}));
    return out;
}

}  // namespace test_png
