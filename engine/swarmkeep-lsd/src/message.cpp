// Writing and reading BT-SEARCH announces.
#include "swarmkeep/lsd/message.hpp"

#include <charconv>

#include "swarmkeep/base/hex.hpp"

namespace swarmkeep::lsd {

namespace {

// Converts between an announce and its text, keeping no state between calls. parse_announce cuts
// lines off the front of a view, splits each at its first colon and hands the values to parse_port
// and parse_hex_hash. A bad port, a bad hash or a line without a colon rejects the whole datagram,
// not just that header. Both directions use this request line, and reading compares it exactly,
// case included.
constexpr std::string_view k_request_line = "BT-SEARCH * HTTP/1.1";

// Folds ASCII letters alone, independent of locale. The size check comes first because the loop
// indexes both views by the length of a.
bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The length check keeps index 2 * i + 1 within the text, at most 39. Each pair forms one byte:
// "1f" gives 1 * 16 + 15 = 31.
std::optional<InfoHash20> parse_hex_hash(std::string_view text) noexcept {
    if (text.size() != 40) {
        return std::nullopt;
    }
    InfoHash20 out{};
    for (std::size_t i = 0; i < 20; ++i) {
        const int hi = swarmkeep::base::hex_digit_value(text[2 * i]);
        const int lo = swarmkeep::base::hex_digit_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out[i] = static_cast<std::byte>(hi * 16 + lo);
    }
    return out;
}

// from_chars stops at the first non-digit, so "68x1" yields 68 with end short of the text, and the
// end check refuses it. Parsing into a wider type lets 65536 be seen and refused instead of
// wrapping to 0.
std::optional<std::uint16_t> parse_port(std::string_view text) noexcept {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty() || value == 0 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

// Host and cookie are copied as they are, so they must hold no line breaks. A port of 0 would be
// written, but parse_announce refuses it.
std::string format_announce(std::string_view host, std::uint16_t port, const InfoHash20& info_hash,
                            std::string_view cookie) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::byte b : info_hash) {
        hex += digits[std::to_integer<unsigned>(b) >> 4];
        hex += digits[std::to_integer<unsigned>(b) & 0xF];
    }
    std::string out;
    out += k_request_line;
    out += "\r\nHost: ";
    out += host;
    out += "\r\nPort: ";
    out += std::to_string(port);
    out += "\r\nInfohash: ";
    out += hex;
    out += "\r\ncookie: ";
    out += cookie;
    out += "\r\n\r\n\r\n";
    return out;
}

std::optional<Announce> parse_announce(std::span<const std::byte> datagram) {
    if (datagram.size() > k_max_announce_bytes) {
        return std::nullopt;
    }
    std::string_view text(reinterpret_cast<const char*>(datagram.data()), datagram.size());
    // Without a further LF the whole remainder is the line and text becomes empty, so each call on
    // non-empty text shortens it and the loop below ends. Empty text yields an empty line.
    const auto next_line = [&text]() {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        return line;
    };
    if (next_line() != k_request_line) {
        return std::nullopt;
    }
    Announce announce;
    bool have_port = false;
    // Running out of text ends the headers just as a blank line does, so an announce cut off after
    // its last header is still accepted.
    while (!text.empty()) {
        const std::string_view line = next_line();
        if (line.empty()) {
            break;  // end of the headers
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view name = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (iequals(name, "port")) {
            const auto port = parse_port(value);
            // A second port header rejects the announce even if it repeats the same number.
            if (!port || have_port) {
                return std::nullopt;
            }
            announce.port = *port;
            have_port = true;
        } else if (iequals(name, "infohash")) {
            const auto hash = parse_hex_hash(value);
            if (!hash) {
                return std::nullopt;
            }
            // Hashes past the limit are parsed before being dropped, so a malformed 17th still
            // rejects the announce.
            if (announce.info_hashes.size() < k_max_info_hashes) {
                announce.info_hashes.push_back(*hash);
            }
        } else if (iequals(name, "cookie")) {
            // Copied, so the result does not point into the datagram; a later cookie header
            // replaces an earlier one.
            announce.cookie = std::string(value);
        }
    }
    if (!have_port || announce.info_hashes.empty()) {
        return std::nullopt;
    }
    return announce;
}

}  // namespace swarmkeep::lsd
