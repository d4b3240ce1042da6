// UTF-16 by hand and legacy encodings through ICU, all strict; UTF-8 is the
// engine base's decoder.
#include "detail/text_decode.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

namespace swarmkeep::detail {

namespace {

using swarmkeep_bencode::ByteView;

using swarmkeep::base::append_utf8;

std::optional<std::string> decode_utf16(ByteView bytes, bool little_endian) {
    if (bytes.size() % 2 != 0) {
        return std::nullopt;
    }
    auto unit = [&](std::size_t i) -> std::uint32_t {
        const auto a = static_cast<std::uint32_t>(bytes[i]);
        const auto b = static_cast<std::uint32_t>(bytes[i + 1]);
        return little_endian ? (a | (b << 8)) : ((a << 8) | b);
    };
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        const std::uint32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 4 > bytes.size()) {
                return std::nullopt;
            }
            const std::uint32_t v = unit(i + 2);
            if (v < 0xDC00 || v > 0xDFFF) {
                return std::nullopt;
            }
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

std::optional<std::string> decode_utf8(ByteView bytes) {
    return swarmkeep::base::decode_utf8(swarmkeep_bencode::as_text(bytes), swarmkeep::base::BadUtf8::refuse);
}

std::string lower_trimmed(std::string_view label) {
    constexpr std::string_view space = " \t\n\f\r";
    const std::size_t b = label.find_first_not_of(space);
    if (b == std::string_view::npos) {
        return {};
    }
    const std::size_t e = label.find_last_not_of(space);
    std::string out(label.substr(b, e - b + 1));
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

bool is_utf8_label(std::string_view label) {
    static constexpr std::array<std::string_view, 6> labels{"utf-8",         "utf8",          "unicode-1-1-utf-8",
                                                            "unicode11utf8", "unicode20utf8", "x-unicode20utf8"};
    return std::find(labels.begin(), labels.end(), label) != labels.end();
}

struct ConverterCloser {
    void operator()(UConverter* c) const noexcept { ucnv_close(c); }
};

// Decodes with an ICU converter for the label; a label ICU does not know falls back
// to UTF-8.
std::optional<std::string> decode_legacy(ByteView bytes, const std::string& label) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(label.c_str(), &status));
    if (U_FAILURE(status) || !conv) {
        return decode_utf8(bytes);
    }
    ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX / 2)) {
        return std::nullopt;
    }
    const auto in_len = static_cast<int32_t>(bytes.size());
    std::vector<UChar> utf16(static_cast<std::size_t>(in_len) * 2 + 1);
    const int32_t n = ucnv_toUChars(conv.get(), utf16.data(), static_cast<int32_t>(utf16.size()),
                                    reinterpret_cast<const char*>(bytes.data()), in_len, &status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    std::string out;
    int32_t needed = 0;
    UErrorCode s2 = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &needed, utf16.data(), n, &s2);
    if (s2 != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(s2)) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(needed));
    s2 = U_ZERO_ERROR;
    u_strToUTF8(out.data(), needed, nullptr, utf16.data(), n, &s2);
    if (U_FAILURE(s2)) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

std::optional<std::string> decode_strict(ByteView bytes, std::optional<std::string_view> encoding) {
    const auto starts = [&](std::initializer_list<unsigned> mark) {
        if (bytes.size() < mark.size()) {
            return false;
        }
        std::size_t i = 0;
        for (unsigned b : mark) {
            if (static_cast<unsigned>(bytes[i++]) != b) {
                return false;
            }
        }
        return true;
    };
    if (starts({0xEF, 0xBB, 0xBF})) {
        return decode_utf8(bytes.subspan(3));
    }
    if (starts({0xFF, 0xFE})) {
        return decode_utf16(bytes.subspan(2), true);
    }
    if (starts({0xFE, 0xFF})) {
        return decode_utf16(bytes.subspan(2), false);
    }
    if (!encoding) {
        return decode_utf8(bytes);
    }
    const std::string label = lower_trimmed(*encoding);
    if (label.empty() || is_utf8_label(label)) {
        return decode_utf8(bytes);
    }
    return decode_legacy(bytes, label);
}

}  // namespace swarmkeep::detail
