// The quoted forms of outside text.
#include "swarmkeep/base/quote.hpp"

#include <cstdint>

#include <fmt/core.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace swarmkeep::base {

namespace {

// Whether the debug form shows the character as it is.
bool prints(UChar32 c) {
    if (c == ' ') {
        return true;
    }
    switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
        return false;
    default:
        // A combining mark shown bare would join the quote or backslash before it.
        return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) == 0;
    }
}

}  // namespace

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            for (std::int32_t b = start; b < i; ++b) {
                out += fmt::format("\\x{:02X}", bytes[b]);
            }
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case 0:
            out += "\\0";
            break;
        default:
            if (prints(c)) {
                out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
            } else {
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
            }
        }
    }
    out += '"';
    return out;
}

std::string debug_quoted_path(const std::filesystem::path& path) { return debug_quoted(path.native()); }

void append_json_quoted(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;  // the start of the run not yet written
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
}

std::string json_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_json_quoted(out, text);
    return out;
}

std::string escaped_bytes(std::span<const std::byte> bytes, std::size_t max_bytes) {
    const std::size_t shown = bytes.size() < max_bytes ? bytes.size() : max_bytes;
    std::string out;
    out.reserve(shown + 3);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("\\x{:02x}", c);
        }
    }
    if (shown < bytes.size()) {
        out += "...";
    }
    return out;
}

}  // namespace swarmkeep::base
