// UTF-8 checks and decoding, by the Unicode table of well-formed byte sequences.
#include "swarmkeep/base/utf8.hpp"

namespace swarmkeep::base {

namespace {

// How many bytes of a well-formed sequence start at text[i]: the full length
// when it is complete, else the negated length of its longest valid prefix (the
// maximal ill-formed subsequence, at least one byte).
std::ptrdiff_t utf8_sequence(std::string_view text, std::size_t i) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        return 1;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) {
            lo = 0xA0;  // no overlong forms
        } else if (b0 == 0xED) {
            hi = 0x9F;  // no surrogates
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) {
            lo = 0x90;
        } else if (b0 == 0xF4) {
            hi = 0x8F;  // nothing above U+10FFFF
        }
    } else {
        return -1;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= text.size()) {
            return -static_cast<std::ptrdiff_t>(k);
        }
        const unsigned char b = byte(i + k);
        if (b < lo || b > hi) {
            return -static_cast<std::ptrdiff_t>(k);
        }
        lo = 0x80;
        hi = 0xBF;
    }
    return static_cast<std::ptrdiff_t>(len);
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const std::ptrdiff_t len = utf8_sequence(text, i);
        if (len < 0) {
            return false;
        }
        i += static_cast<std::size_t>(len);
    }
    return true;
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::ptrdiff_t len = utf8_sequence(text, i);
        if (len < 0) {
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-len);
            continue;
        }
        out.append(text.substr(i, static_cast<std::size_t>(len)));
        i += static_cast<std::size_t>(len);
    }
    return out;
}

std::optional<std::string> decode_utf8(std::string_view bytes, BadUtf8 bad) {
    if (bad == BadUtf8::replace) {
        return utf8_lossy(bytes);
    }
    if (!is_valid_utf8(bytes)) {
        return std::nullopt;
    }
    return std::string(bytes);
}

void append_utf8(std::string& out, char32_t cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        cp = 0xFFFD;
    }
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace swarmkeep::base
