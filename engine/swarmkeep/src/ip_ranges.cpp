// Range lists and the line reader of the P2P format.
#include "swarmkeep/ip_ranges.hpp"

#include <algorithm>

namespace swarmkeep::ip_ranges {

namespace {

// The byte length of the Unicode White_Space character at the start of `text`
// (UTF-8), or 0.
std::size_t white_space_at(std::string_view text) noexcept {
    if (text.empty()) {
        return 0;
    }
    const auto b = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    const unsigned c0 = b(0);
    if ((c0 >= 0x09 && c0 <= 0x0D) || c0 == 0x20) {
        return 1;
    }
    if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) {
        return 2;
    }
    if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) {
        return 3;  // U+1680
    }
    if (c0 == 0xE2 && b(1) == 0x80 &&
        ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
        return 3;  // U+2000..200A, U+2028, U+2029, U+202F
    }
    if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) {
        return 3;  // U+205F
    }
    if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) {
        return 3;  // U+3000
    }
    return 0;
}

// The same at the end of `text`.
std::size_t white_space_before_end(std::string_view text) noexcept {
    for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
        if (white_space_at(text.substr(text.size() - len)) == len) {
            return len;
        }
    }
    return 0;
}

std::string_view trim(std::string_view text) noexcept {
    while (const std::size_t n = white_space_at(text)) {
        text.remove_prefix(n);
    }
    while (const std::size_t n = white_space_before_end(text)) {
        text.remove_suffix(n);
    }
    return text;
}

}  // namespace

IpRanges::IpRanges(std::vector<IpRange> ranges) {
    std::vector<IpRange> v4;
    std::vector<IpRange> v6;
    for (IpRange& r : ranges) {
        if (r.first.family() != r.last.family()) {
            continue;
        }
        (r.first.is_v4() ? v4 : v6).push_back(r);
    }
    m_v4 = build(std::move(v4));
    m_v6 = build(std::move(v6));
}

IpRanges::Family IpRanges::build(std::vector<IpRange> ranges) {
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const IpRange& a, const IpRange& b) { return a.first < b.first; });
    Family f;
    f.starts.reserve(ranges.size());
    f.max_last.reserve(ranges.size());
    for (const IpRange& r : ranges) {
        f.starts.push_back(r.first);
        f.max_last.push_back(f.max_last.empty() ? r.last : std::max(f.max_last.back(), r.last));
    }
    return f;
}

bool IpRanges::Family::contains(const IpAddr& address) const noexcept {
    // Ranges starting at or below the address are the prefix [0, k); one of them
    // covers it exactly when the largest last address among them reaches it.
    const auto it = std::upper_bound(starts.begin(), starts.end(), address);
    if (it == starts.begin()) {
        return false;
    }
    const auto k = static_cast<std::size_t>(it - starts.begin());
    return !(max_last[k - 1] < address);
}

bool IpRanges::contains(const IpAddr& address) const noexcept {
    const IpAddr canonical = swarmkeep_dualstack_sockets::canonical_socket_addr({address, 0}).ip();
    return canonical.is_v4() ? m_v4.contains(canonical) : m_v6.contains(canonical);
}

std::optional<IpRange> parse_line(std::string_view line) {
    line = trim(line);
    if (line.empty() || line.front() == '#') {
        return std::nullopt;
    }
    const auto colons = std::count(line.begin(), line.end(), ':');
    if (colons == 0) {
        return std::nullopt;
    }
    const std::size_t separator = colons > 2 ? line.find(':') : line.rfind(':');
    const std::string_view range = line.substr(separator + 1);
    const std::size_t dash = range.find('-');
    if (dash == std::string_view::npos) {
        return std::nullopt;
    }
    if (range.find('\0') != std::string_view::npos) {
        return std::nullopt;  // the address parser would stop there and accept a prefix
    }
    const auto first = IpAddr::parse(range.substr(0, dash));
    const auto last = IpAddr::parse(range.substr(dash + 1));
    if (!first || !last || first->family() != last->family()) {
        return std::nullopt;
    }
    return IpRange{*first, *last};
}

}  // namespace swarmkeep::ip_ranges
