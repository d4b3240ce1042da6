// Country flags: the built-in table, the cache and the PNG decoding.
#include "ui/flags/flags.hpp"

#include <array>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/png_writer.hpp"

namespace {

using test_png::Bytes;
using ui::flags::FlagCache;
using ui::flags::RgbaImage;
using ui::flags::detail::FlagEntry;

// ISO 3166-1 alpha-2 plus eu, un and xk, as the peers list may need them.
constexpr std::array<std::string_view, 252> all_codes = {
    "ad", "ae", "af", "ag", "ai", "al", "am", "ao", "aq", "ar", "as", "at", "au", "aw", "ax", "az", "ba", "bb",
    "bd", "be", "bf", "bg", "bh", "bi", "bj", "bl", "bm", "bn", "bo", "bq", "br", "bs", "bt", "bv", "bw", "by",
    "bz", "ca", "cc", "cd", "cf", "cg", "ch", "ci", "ck", "cl", "cm", "cn", "co", "cr", "cu", "cv", "cw", "cx",
    "cy", "cz", "de", "dj", "dk", "dm", "do", "dz", "ec", "ee", "eg", "eh", "er", "es", "et", "eu", "fi", "fj",
    "fk", "fm", "fo", "fr", "ga", "gb", "gd", "ge", "gf", "gg", "gh", "gi", "gl", "gm", "gn", "gp", "gq", "gr",
    "gs", "gt", "gu", "gw", "gy", "hk", "hm", "hn", "hr", "ht", "hu", "id", "ie", "il", "im", "in", "io", "iq",
    "ir", "is", "it", "je", "jm", "jo", "jp", "ke", "kg", "kh", "ki", "km", "kn", "kp", "kr", "kw", "ky", "kz",
    "la", "lb", "lc", "li", "lk", "lr", "ls", "lt", "lu", "lv", "ly", "ma", "mc", "md", "me", "mf", "mg", "mh",
    "mk", "ml", "mm", "mn", "mo", "mp", "mq", "mr", "ms", "mt", "mu", "mv", "mw", "mx", "my", "mz", "na", "nc",
    "ne", "nf", "ng", "ni", "nl", "no", "np", "nr", "nu", "nz", "om", "pa", "pe", "pf", "pg", "ph", "pk", "pl",
    "pm", "pn", "pr", "ps", "pt", "pw", "py", "qa", "re", "ro", "rs", "ru", "rw", "sa", "sb", "sc", "sd", "se",
    "sg", "sh", "si", "sj", "sk", "sl", "sm", "sn", "so", "sr", "ss", "st", "sv", "sx", "sy", "sz", "tc", "td",
    "tf", "tg", "th", "tj", "tk", "tl", "tm", "tn", "to", "tr", "tt", "tv", "tw", "tz", "ua", "ug", "um", "un",
    "us", "uy", "uz", "va", "vc", "ve", "vg", "vi", "vn", "vu", "wf", "ws", "xk", "ye", "yt", "za", "zm", "zw"};

std::array<int, 4> pixel_at(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (std::size_t{y} * image.width + x) * 4;
    return {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2], image.pixels[i + 3]};
}

// Within a few steps per channel: the flags are palette-quantised renderings.
void expect_colour(const RgbaImage& image, std::uint32_t x, std::uint32_t y, std::array<int, 4> expected) {
    const auto actual = pixel_at(image, x, y);
    for (std::size_t c = 0; c < 4; ++c) {
        EXPECT_LE(std::abs(actual[c] - expected[c]), 6) << "pixel " << x << "," << y << " channel " << c;
    }
}

// ---- the built-in table

TEST(FlagTable, HoldsOneFlagPerCodeSortedByCode) {
    const auto table = ui::flags::detail::builtin_flags();
    ASSERT_EQ(table.size(), all_codes.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].code, all_codes[i]);
    }
}

TEST(FlagTable, EveryFlagDecodesTo32By24Rgba) {
    FlagCache cache;
    for (auto code : all_codes) {
        auto image = ui::flags::flag_image(cache, code);
        ASSERT_NE(image, nullptr) << code;
        EXPECT_EQ(image->width, 32u) << code;
        EXPECT_EQ(image->height, 24u) << code;
        EXPECT_EQ(image->pixels.size(), 32u * 24u * 4u) << code;
    }
    EXPECT_EQ(cache.entries.size(), all_codes.size());
}

TEST(FlagTable, StripesComeOutInTheirColours) {
    FlagCache cache;
    auto de = ui::flags::flag_image(cache, "de");
    ASSERT_NE(de, nullptr);
    expect_colour(*de, 16, 3, {0, 0, 1, 255});
    expect_colour(*de, 16, 11, {255, 0, 0, 255});
    expect_colour(*de, 16, 20, {255, 204, 0, 255});

    auto fr = ui::flags::flag_image(cache, "fr");
    ASSERT_NE(fr, nullptr);
    expect_colour(*fr, 3, 12, {0, 0, 145, 255});
    expect_colour(*fr, 16, 12, {255, 255, 255, 255});
    expect_colour(*fr, 28, 12, {225, 0, 15, 255});
}

// ---- lookup and cache

TEST(FlagImage, LetterCaseGivesOneImageUnderTheLowerCaseCode) {
    FlagCache cache;
    auto upper = ui::flags::flag_image(cache, "DE");
    auto mixed = ui::flags::flag_image(cache, "De");
    auto lower = ui::flags::flag_image(cache, "de");
    ASSERT_NE(upper, nullptr);
    EXPECT_EQ(mixed, upper);
    EXPECT_EQ(lower, upper);
    ASSERT_EQ(cache.entries.size(), 1u);
    EXPECT_EQ(cache.entries.begin()->first, "de");
}

TEST(FlagImage, RepeatedLookupSharesTheDecodedImage) {
    FlagCache cache;
    auto first = ui::flags::flag_image(cache, "jp");
    auto second = ui::flags::flag_image(cache, "jp");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(first.use_count(), 3);  // the cache and both callers
}

TEST(FlagImage, EmptyCodeGivesNoneAndCachesNothing) {
    FlagCache cache;
    EXPECT_EQ(ui::flags::flag_image(cache, ""), nullptr);
    EXPECT_TRUE(cache.entries.empty());
}

struct UnknownCase {
    std::string name;
    std::string code;
    std::string cached_as;

    friend void PrintTo(const UnknownCase& c, std::ostream* os) { *os << c.name; }
};

class UnknownCode : public ::testing::TestWithParam<UnknownCase> {};

TEST_P(UnknownCode, GivesNoneAndIsRememberedAsNoImage) {
    const auto& c = GetParam();
    FlagCache cache;
    EXPECT_EQ(ui::flags::flag_image(cache, c.code), nullptr);
    ASSERT_EQ(cache.entries.size(), 1u);
    auto entry = cache.entries.find(c.cached_as);
    ASSERT_NE(entry, cache.entries.end());
    EXPECT_EQ(entry->second, nullptr);
    EXPECT_EQ(ui::flags::flag_image(cache, c.code), nullptr);
    EXPECT_EQ(cache.entries.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Flags, UnknownCode,
                         ::testing::Values(UnknownCase{"zz", "zz", "zz"}, UnknownCase{"xx_upper", "XX", "xx"},
                                           UnknownCase{"three_letters", "DEU", "deu"},
                                           UnknownCase{"one_letter", "d", "d"},
                                           UnknownCase{"not_trimmed", "de ", "de "},
                                           UnknownCase{"non_ascii_kept", "D\xc3\x89", "d\xc3\x89"}),
                         [](const auto& p) { return p.param.name; });

TEST(FlagImage, FlagThatDoesNotDecodeIsRememberedAsNoImage) {
    const Bytes garbage = {0x89, 'P', 'N', 'G', 1, 2, 3};
    const Bytes grey = test_png::encode({.width = 1, .height = 1, .bit_depth = 8, .colour_type = 0, .rows = {{7}}});
    const std::array<FlagEntry, 2> table = {FlagEntry{"aa", garbage}, FlagEntry{"bb", grey}};
    FlagCache cache;
    EXPECT_EQ(ui::flags::detail::flag_image(table, cache, "AA"), nullptr);
    EXPECT_EQ(ui::flags::detail::flag_image(table, cache, "bb"), nullptr);
    ASSERT_EQ(cache.entries.size(), 2u);
    EXPECT_EQ(cache.entries.at("aa"), nullptr);
    EXPECT_EQ(cache.entries.at("bb"), nullptr);
}

// ---- decoding

struct DecodeCase {
    std::string name;
    Bytes png;
    std::uint32_t width;
    std::uint32_t height;
    Bytes rgba;  // empty: no image

    friend void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, GivesEightBitRgbaOrNone) {
    const auto& c = GetParam();
    auto image = ui::flags::detail::decode_rgba(c.png);
    if (c.rgba.empty()) {
        EXPECT_FALSE(image.has_value());
        return;
    }
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    EXPECT_EQ(image->pixels, c.rgba);
}

Bytes palette_8bit() {
    return test_png::encode({.width = 2,
                             .height = 1,
                             .bit_depth = 8,
                             .colour_type = 3,
                             .rows = {{0, 1}},
                             .palette = {10, 20, 30, 200, 100, 50}});
}

// Indices 0 1 2 / 3 2 1, two bits each; entries 0 and 1 partly transparent.
Bytes palette_2bit_transparent() {
    return test_png::encode({.width = 3,
                             .height = 2,
                             .bit_depth = 2,
                             .colour_type = 3,
                             .rows = {{0x18}, {0xe4}},
                             .palette = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                             .transparency = {0, 128}});
}

// Indices 1 0 1 1 0 0 1 0 1, one bit each, across a byte boundary.
Bytes palette_1bit() {
    return test_png::encode({.width = 9,
                             .height = 1,
                             .bit_depth = 1,
                             .colour_type = 3,
                             .rows = {{0xb2, 0x80}},
                             .palette = {0, 0, 0, 255, 255, 255}});
}

Bytes rgb_8bit() {
    return test_png::encode(
        {.width = 2, .height = 1, .bit_depth = 8, .colour_type = 2, .rows = {{1, 2, 3, 250, 251, 252}}});
}

// The key colour 10 20 30 of tRNS is the transparent one.
Bytes rgb_key_colour() {
    return test_png::encode({.width = 2,
                             .height = 1,
                             .bit_depth = 8,
                             .colour_type = 2,
                             .rows = {{10, 20, 30, 10, 20, 31}},
                             .transparency = {0, 10, 0, 20, 0, 30}});
}

Bytes rgba_8bit() {
    return test_png::encode(
        {.width = 2, .height = 1, .bit_depth = 8, .colour_type = 6, .rows = {{1, 2, 3, 0, 4, 5, 6, 77}}});
}

test_png::Image gradient_9x9(bool interlaced) {
    test_png::Image image{.width = 9, .height = 9, .bit_depth = 8, .colour_type = 2, .interlaced = interlaced};
    for (std::uint8_t y = 0; y < 9; ++y) {
        Bytes row;
        for (std::uint8_t x = 0; x < 9; ++x) {
            row.insert(row.end(), {x, y, static_cast<std::uint8_t>(x * 9 + y)});
        }
        image.rows.push_back(row);
    }
    return image;
}

Bytes gradient_9x9_rgba() {
    Bytes out;
    for (std::uint8_t y = 0; y < 9; ++y) {
        for (std::uint8_t x = 0; x < 9; ++x) {
            out.insert(out.end(), {x, y, static_cast<std::uint8_t>(x * 9 + y), 255});
        }
    }
    return out;
}

Bytes truncated() {
    Bytes png = rgb_8bit();
    png.resize(png.size() - 20);  // into the image data
    return png;
}

Bytes bad_signature() {
    Bytes png = rgb_8bit();
    png[1] = 'Q';
    return png;
}

Bytes bad_header_crc() {
    Bytes png = rgb_8bit();
    png[8 + 8 + 13] ^= 0xff;  // first byte of the IHDR CRC
    return png;
}

Bytes zero_width() {
    return test_png::encode({.width = 0, .height = 1, .bit_depth = 8, .colour_type = 2, .rows = {{}}});
}

Bytes too_large() {
    // A header that promises a huge image; refused before anything is allocated.
    return test_png::encode({.width = 100000, .height = 100000, .bit_depth = 8, .colour_type = 2, .rows = {}});
}

INSTANTIATE_TEST_SUITE_P(
    Flags, Decode,
    ::testing::Values(
        DecodeCase{"palette_8bit", palette_8bit(), 2, 1, {10, 20, 30, 255, 200, 100, 50, 255}},
        DecodeCase{"palette_2bit_with_transparency", palette_2bit_transparent(), 3, 2, {1, 2, 3, 0,   4,  5,  6,  128,
                                                                                        7, 8, 9, 255, 10, 11, 12, 255,
                                                                                        7, 8, 9, 255, 4,  5,  6,  128}},
        DecodeCase{"palette_1bit", palette_1bit(), 9, 1, {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255,
                                                          255, 255, 255, 255, 0, 0, 0, 255, 0,   0,   0,   255,
                                                          255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
        DecodeCase{"rgb_gets_opaque_alpha", rgb_8bit(), 2, 1, {1, 2, 3, 255, 250, 251, 252, 255}},
        DecodeCase{"rgb_key_colour_becomes_transparent", rgb_key_colour(), 2, 1, {10, 20, 30, 0, 10, 20, 31, 255}},
        DecodeCase{"rgba_unchanged", rgba_8bit(), 2, 1, {1, 2, 3, 0, 4, 5, 6, 77}},
        DecodeCase{"interlaced", test_png::encode(gradient_9x9(true)), 9, 9, gradient_9x9_rgba()},
        DecodeCase{"not_interlaced", test_png::encode(gradient_9x9(false)), 9, 9, gradient_9x9_rgba()},
        DecodeCase{"grey_is_not_rgba",
                   test_png::encode({.width = 1, .height = 1, .bit_depth = 8, .colour_type = 0, .rows = {{9}}}),
                   0,
                   0,
                   {}},
        DecodeCase{"grey_alpha_is_not_rgba",
                   test_png::encode({.width = 1, .height = 1, .bit_depth = 8, .colour_type = 4, .rows = {{9, 9}}}),
                   0,
                   0,
                   {}},
        DecodeCase{"sixteen_bit_is_not_eight",
                   test_png::encode(
                       {.width = 1, .height = 1, .bit_depth = 16, .colour_type = 2, .rows = {{0, 1, 0, 2, 0, 3}}}),
                   0,
                   0,
                   {}},
        DecodeCase{"truncated", truncated(), 0, 0, {}}, DecodeCase{"bad_signature", bad_signature(), 0, 0, {}},
        DecodeCase{"bad_header_crc", bad_header_crc(), 0, 0, {}}, DecodeCase{"zero_width", zero_width(), 0, 0, {}},
        DecodeCase{"too_large", too_large(), 0, 0, {}}, DecodeCase{"empty", {}, 0, 0, {}},
        DecodeCase{"signature_only", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, 0, 0, {}}),
    [](const auto& p) { return p.param.name; });

}  // namespace
