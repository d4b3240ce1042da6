// Page rendering, byte ranges and media types.
#include "webui/remote/page.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <vector>

#include "webui/server/http.hpp"
#include "webui/server/json_write.hpp"

namespace webui {

namespace {

bool is_key_char(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

void append_html_escaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        case '\r':
            out += "&#13;";
            break;
        default:
            out += c;
        }
    }
}

std::string_view trim_space(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

std::string index_page(std::string_view page, const i18n::Translations& translations) {
    std::vector<std::string> keys;
    std::set<std::string, std::less<>> seen;
    const auto collect = [&](std::string_view key) {
        if (seen.insert(std::string(key)).second) {
            keys.emplace_back(key);
        }
    };
    for (std::size_t at = page.find("{{"); at != std::string_view::npos;) {
        const auto close = page.find("}}", at + 2);
        if (close == std::string_view::npos) {
            break;
        }
        const std::string_view key = page.substr(at + 2, close - at - 2);
        if (key != "__T__") {
            collect(key);
        }
        at = page.find("{{", close + 2);
    }
    for (std::size_t at = page.find("T."); at != std::string_view::npos; at = page.find("T.", at + 1)) {
        std::size_t end = at + 2;
        while (end < page.size() && is_key_char(page[end])) {
            ++end;
        }
        if (end > at + 2) {
            collect(page.substr(at + 2, end - at - 2));
        }
    }
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    json::Object object;
    for (const std::string& key : sorted) {
        object.string(key, i18n::translate(translations, key));
    }
    // "<" never reaches the script as itself, so no text can close the script
    // element ("</script>") or open a comment in it; JSON reads \u003c back as "<".
    std::string script_object;
    for (const char c : object.text()) {
        if (c == '<') {
            script_object += "\\u003c";
        } else {
            script_object += c;
        }
    }

    std::string out;
    out.reserve(page.size() + 512 + script_object.size());
    std::size_t pos = 0;
    for (;;) {
        const auto open = page.find("{{", pos);
        if (open == std::string_view::npos) {
            break;
        }
        const auto close = page.find("}}", open + 2);
        if (close == std::string_view::npos) {
            break;
        }
        out.append(page.substr(pos, open - pos));
        const std::string_view key = page.substr(open + 2, close - open - 2);
        if (key == "__T__") {
            out += script_object;
        } else {
            append_html_escaped(out, i18n::translate(translations, key));
        }
        pos = close + 2;
    }
    out.append(page.substr(pos));
    return out;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view value, std::uint64_t length) {
    value = trim_space(value);
    if (value.size() < 6 || !value.starts_with("bytes=")) {
        return std::nullopt;
    }
    const std::string_view set = trim_space(value.substr(6));
    if (set.find(',') != std::string_view::npos) {
        return std::nullopt;
    }
    const auto dash = set.find('-');
    if (dash == std::string_view::npos || length == 0) {
        return std::nullopt;
    }
    const std::string_view first = set.substr(0, dash);
    const std::string_view second = set.substr(dash + 1);
    if (!first.empty()) {
        const auto start = parse_unsigned(first);
        if (!start || *start > length - 1) {
            return std::nullopt;
        }
        std::uint64_t last = length - 1;
        if (!second.empty()) {
            const auto end = parse_unsigned(second);
            if (!end) {
                return std::nullopt;
            }
            last = std::min(*end, length - 1);
        }
        if (last < *start) {
            return std::nullopt;
        }
        return std::pair{*start, last};
    }
    const auto suffix = parse_unsigned(second);
    if (!suffix || *suffix == 0) {
        return std::nullopt;
    }
    return std::pair{*suffix >= length ? 0 : length - *suffix, length - 1};
}

std::string_view mime_for_extension(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 25> k_types = {{
        {"mp4", "video/mp4"},
        {"m4v", "video/mp4"},
        {"mkv", "video/x-matroska"},
        {"webm", "video/webm"},
        {"avi", "video/x-msvideo"},
        {"mov", "video/quicktime"},
        {"wmv", "video/x-ms-wmv"},
        {"flv", "video/x-flv"},
        {"mpg", "video/mpeg"},
        {"mpeg", "video/mpeg"},
        {"ts", "video/mp2t"},
        {"mts", "video/mp2t"},
        {"m2ts", "video/mp2t"},
        {"ogv", "video/ogg"},
        {"mp3", "audio/mpeg"},
        {"m4a", "audio/mp4"},
        {"aac", "audio/aac"},
        {"flac", "audio/flac"},
        {"ogg", "audio/ogg"},
        {"oga", "audio/ogg"},
        {"opus", "audio/opus"},
        {"wav", "audio/wav"},
        {"srt", "application/x-subrip"},
        {"vtt", "text/vtt"},
        {"", "application/octet-stream"},
    }};
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) {
        return "application/octet-stream";
    }
    std::string extension(name.substr(dot + 1));
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    for (const auto& [ext, type] : k_types) {
        if (!ext.empty() && ext == extension) {
            return type;
        }
    }
    return "application/octet-stream";
}

}  // namespace webui
