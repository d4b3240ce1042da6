// Strict base64.
#include "webui/server/detail/base64.hpp"

#include <array>
#include <cstdint>

namespace webui::detail {

namespace {

constexpr std::string_view k_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) {
        v = -1;
    }
    for (std::size_t n = 0; n < k_alphabet.size(); ++n) {
        t[static_cast<unsigned char>(k_alphabet[n])] = static_cast<std::int8_t>(n);
    }
    return t;
}
constexpr auto k_table = make_table();

std::string symbol_error(std::string_view what, char symbol, std::size_t offset) {
    return std::string(what) + " " + std::to_string(static_cast<unsigned>(static_cast<unsigned char>(symbol))) +
           ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) {
        // A stray symbol is the clearer report when there is one.
        for (std::size_t n = 0; n < text.size(); ++n) {
            if (text[n] != '=' && k_table[static_cast<unsigned char>(text[n])] < 0) {
                return std::unexpected(symbol_error("invalid symbol", text[n], n));
            }
        }
        return std::unexpected("invalid input length");
    }
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    const std::size_t data_end = text.size() - padding;
    for (std::size_t n = 0; n < data_end; ++n) {
        const char c = text[n];
        if (c == '=') {
            return std::unexpected("invalid padding");
        }
        if (k_table[static_cast<unsigned char>(c)] < 0) {
            return std::unexpected(symbol_error("invalid symbol", c, n));
        }
    }
    for (std::size_t n = 0; n < text.size(); n += 4) {
        std::uint32_t group = 0;
        std::size_t symbols = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[n + k];
            if (n + k >= data_end) {
                break;
            }
            group = (group << 6) | static_cast<std::uint32_t>(k_table[static_cast<unsigned char>(c)]);
            ++symbols;
        }
        if (symbols == 4) {
            out += static_cast<char>(group >> 16);
            out += static_cast<char>((group >> 8) & 0xff);
            out += static_cast<char>(group & 0xff);
        } else if (symbols == 3) {
            if ((group & 0x3) != 0) {
                return std::unexpected(symbol_error("invalid last symbol", text[n + 2], n + 2));
            }
            group >>= 2;
            out += static_cast<char>(group >> 8);
            out += static_cast<char>(group & 0xff);
        } else if (symbols == 2) {
            if ((group & 0xf) != 0) {
                return std::unexpected(symbol_error("invalid last symbol", text[n + 1], n + 1));
            }
            group >>= 4;
            out += static_cast<char>(group);
        } else {
            return std::unexpected("invalid padding");
        }
    }
    return out;
}

std::string encode_base64(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t n = 0;
    for (; n + 3 <= bytes.size(); n += 3) {
        const std::uint32_t g = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[n])) << 16) |
                                (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[n + 1])) << 8) |
                                static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[n + 2]));
        out += k_alphabet[g >> 18];
        out += k_alphabet[(g >> 12) & 0x3f];
        out += k_alphabet[(g >> 6) & 0x3f];
        out += k_alphabet[g & 0x3f];
    }
    const std::size_t rest = bytes.size() - n;
    if (rest == 1) {
        const std::uint32_t g = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[n])) << 16;
        out += k_alphabet[g >> 18];
        out += k_alphabet[(g >> 12) & 0x3f];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t g = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[n])) << 16) |
                                (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[n + 1])) << 8);
        out += k_alphabet[g >> 18];
        out += k_alphabet[(g >> 12) & 0x3f];
        out += k_alphabet[(g >> 6) & 0x3f];
        out += '=';
    }
    return out;
}

}  // namespace webui::detail
