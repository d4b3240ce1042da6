// Plugin text escaped for the log, one line per record whatever it holds.
#include "plugins/log_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace plugins {

namespace {

void append_hex_byte(std::string& out, unsigned char byte) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", byte);
    out += buf;
}

// Length of the well-formed UTF-8 sequence at the start of text, and its code
// point; 0 when it is ill-formed (overlong, surrogate, past U+10FFFF, cut short).
std::size_t decode(std::string_view text, std::uint32_t& cp) {
    const auto b0 = static_cast<unsigned char>(text[0]);
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    if ((b0 & 0xe0) == 0xc0) {
        len = 2;
        cp = b0 & 0x1f;
        min = 0x80;
    } else if ((b0 & 0xf0) == 0xe0) {
        len = 3;
        cp = b0 & 0x0f;
        min = 0x800;
    } else if ((b0 & 0xf8) == 0xf0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < len) {
        return 0;
    }
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xc0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (b & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        return 0;
    }
    return len;
}

// Characters that end a line or change the direction of what follows.
bool breaks_the_line(std::uint32_t cp) {
    return (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || cp == 0x200e || cp == 0x200f ||
           (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x061c;
}

}  // namespace

std::string log_text(std::string_view text) {
    const std::size_t total = text.size();
    std::string out;
    out.reserve(std::min(total, max_log_text_bytes));
    while (!text.empty()) {
        if (out.size() >= max_log_text_bytes) {
            out += " [... " + std::to_string(total) + " bytes in all]";
            break;
        }
        std::uint32_t cp = 0;
        const std::size_t len = decode(text, cp);
        if (len == 0) {
            append_hex_byte(out, static_cast<unsigned char>(text[0]));
            text.remove_prefix(1);
            continue;
        }
        if (cp < 0x20 || cp == 0x7f) {
            switch (cp) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                append_hex_byte(out, static_cast<unsigned char>(cp));
            }
        } else if (breaks_the_line(cp)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
            out += buf;
        } else {
            out.append(text.substr(0, len));
        }
        text.remove_prefix(len);
    }
    return out;
}

std::string script_log_line(std::string_view plugin, std::string_view text) {
    return log_text(plugin) + ": " + log_text(text);
}

}  // namespace plugins
