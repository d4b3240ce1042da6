// Flag lookup, caching and PNG decoding (libpng).
#include "ui/flags/flags.hpp"

#include <png.h>

#include <csetjmp>
#include <cstring>

namespace ui::flags {

namespace detail {

namespace {

// Larger images are refused before anything is allocated; flags are 32 x 24.
constexpr png_uint_32 max_side = 4096;

struct MemoryReader {
    std::span<const std::uint8_t> data;
    std::size_t position = 0;
};

// libpng reports errors by calling this and expects it not to return: the jump
// goes back to the setjmp of the step that is running. Nothing is printed.
[[noreturn]] void on_error(png_structp png, png_const_charp /*message*/) { png_longjmp(png, 1); }
void on_warning(png_structp /*png*/, png_const_charp /*message*/) {}

void read_memory(png_structp png, png_bytep out, std::size_t count) {
    auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
    if (count > reader->data.size() - reader->position) {
        png_error(png, "unexpected end of the image data");
    }
    std::memcpy(out, reader->data.data() + reader->position, count);
    reader->position += count;
}

class ReadStruct {
public:
    ReadStruct() {
        m_png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
        if (m_png != nullptr) {
            m_info = png_create_info_struct(m_png);
        }
    }
    ~ReadStruct() {
        if (m_png != nullptr) {
            png_destroy_read_struct(&m_png, m_info != nullptr ? &m_info : nullptr, nullptr);
        }
    }
    ReadStruct(const ReadStruct&) = delete;
    ReadStruct& operator=(const ReadStruct&) = delete;

    [[nodiscard]] bool ok() const { return m_png != nullptr && m_info != nullptr; }
    [[nodiscard]] png_structp png() const { return m_png; }
    [[nodiscard]] png_infop info() const { return m_info; }

private:
    png_structp m_png = nullptr;
    png_infop m_info = nullptr;
};

struct Layout {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bit_depth = 0;
    int colour_type = 0;
    std::size_t row_bytes = 0;
};

// The two steps that may jump back hold no C++ objects of their own, so the jump
// skips no destructor.

// Reads the header and sets up the output transformations. False on an error.
bool read_header(png_structp png, png_infop info, Layout& layout) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_user_limits(png, max_side, max_side);
    png_read_info(png, info);
    png_set_expand(png);                             // palette to RGB, grey below 8 bits to 8, tRNS to alpha
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);  // opaque alpha where none is left
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    layout.width = png_get_image_width(png, info);
    layout.height = png_get_image_height(png, info);
    layout.bit_depth = png_get_bit_depth(png, info);
    layout.colour_type = png_get_color_type(png, info);
    layout.row_bytes = png_get_rowbytes(png, info);
    return true;
}

bool read_rows(png_structp png, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_read_image(png, rows);
    return true;
}

}  // namespace

std::optional<RgbaImage> decode_rgba(std::span<const std::uint8_t> data) {
    if (data.size() < 8 || png_sig_cmp(data.data(), 0, 8) != 0) {
        return std::nullopt;
    }
    ReadStruct read;
    if (!read.ok()) {
        return std::nullopt;
    }
    MemoryReader reader{data, 0};
    png_set_read_fn(read.png(), &reader, read_memory);

    Layout layout;
    if (!read_header(read.png(), read.info(), layout)) {
        return std::nullopt;
    }
    if (layout.bit_depth != 8 || layout.colour_type != PNG_COLOR_TYPE_RGB_ALPHA || layout.width == 0 ||
        layout.height == 0 || layout.row_bytes != std::size_t{layout.width} * 4) {
        return std::nullopt;
    }

    RgbaImage image;
    image.width = layout.width;
    image.height = layout.height;
    image.pixels.resize(layout.row_bytes * layout.height);
    std::vector<png_bytep> rows(layout.height);
    for (png_uint_32 y = 0; y < layout.height; ++y) {
        rows[y] = image.pixels.data() + std::size_t{y} * layout.row_bytes;
    }
    if (!read_rows(read.png(), rows.data())) {
        return std::nullopt;
    }
    return image;
}

SharedImage flag_image(std::span<const FlagEntry> table, FlagCache& cache, std::string_view code) {
    if (code.empty()) {
        return nullptr;
    }
    std::string key(code);
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (auto found = cache.entries.find(key); found != cache.entries.end()) {
        return found->second;
    }

    SharedImage image;
    for (const auto& entry : table) {
        if (entry.code == key) {
            if (auto decoded = decode_rgba(entry.png)) {
                image = std::make_shared<const RgbaImage>(std::move(*decoded));
            }
            break;
        }
    }
    cache.entries.emplace(std::move(key), image);
    return image;
}

}  // namespace detail

SharedImage flag_image(FlagCache& cache, std::string_view code) {
    return detail::flag_image(detail::builtin_flags(), cache, code);
}

}  // namespace ui::flags
