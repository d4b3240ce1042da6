// The XML event reader.
#include "plugins/xml_reader.hpp"

#include <charconv>

namespace plugins::xml {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Longest reference name looked at; beyond it an "&" is plain text.
constexpr std::size_t k_max_reference = 64;

bool reference_char(char c) {
    return !is_space(c) && c != '<' && c != '>' && c != '&' && c != '"' && c != '\'' && c != ';';
}

// The length of the reference "&name;" at `at` (which holds "&"), or 0 when none stands there.
std::size_t reference_length(std::string_view doc, std::size_t at) {
    std::size_t i = at + 1;
    while (i < doc.size() && i - at <= k_max_reference && reference_char(doc[i])) {
        ++i;
    }
    if (i == at + 1 || i >= doc.size() || doc[i] != ';') {
        return 0;
    }
    return i + 1 - at;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

std::expected<Event, std::string> Reader::next() {
    // Skipped constructs (comments and the like) loop here rather than recurse.
    while (m_pos < m_doc.size()) {
        if (m_doc[m_pos] != '<') {
            return text();
        }
        auto e = markup();
        if (!e || e->has_value()) {
            return e ? std::expected<Event, std::string>(**e) : std::unexpected(std::move(e.error()));
        }
    }
    return Event{};
}

Event Reader::text() {
    const std::size_t start = m_pos;
    std::size_t i = m_pos;
    while (i < m_doc.size() && m_doc[i] != '<') {
        if (m_doc[i] == '&') {
            const std::size_t length = reference_length(m_doc, i);
            if (length != 0) {
                if (i > start) {
                    break;
                }
                m_pos = i + length;
                Event e;
                e.kind = Event::Kind::reference;
                e.name = m_doc.substr(i + 1, length - 2);
                return e;
            }
        }
        ++i;
    }
    m_pos = i;
    Event e;
    e.kind = Event::Kind::text;
    e.text = m_doc.substr(start, i - start);
    return e;
}

std::expected<std::optional<Event>, std::string> Reader::markup() {
    const std::string_view rest = m_doc.substr(m_pos);
    auto skip_to = [&](std::string_view terminator, std::string_view what) -> std::expected<std::size_t, std::string> {
        const std::size_t end = rest.find(terminator);
        if (end == std::string_view::npos) {
            return std::unexpected("unterminated " + std::string(what));
        }
        return end;
    };
    if (rest.starts_with("<?")) {
        auto end = skip_to("?>", "processing instruction");
        if (!end) {
            return std::unexpected(end.error());
        }
        m_pos += *end + 2;
        return std::nullopt;
    }
    if (rest.starts_with("<!--")) {
        auto end = skip_to("-->", "comment");
        if (!end) {
            return std::unexpected(end.error());
        }
        m_pos += *end + 3;
        return std::nullopt;
    }
    if (rest.starts_with("<![CDATA[")) {
        auto end = skip_to("]]>", "CDATA section");
        if (!end) {
            return std::unexpected(end.error());
        }
        Event e;
        e.kind = Event::Kind::cdata;
        e.text = rest.substr(9, *end - 9);
        m_pos += *end + 3;
        return e;
    }
    if (rest.starts_with("<!DOCTYPE")) {
        // Up to the ">" that closes it, past quoted texts and an internal subset.
        std::size_t i = 9;
        int brackets = 0;
        char quote = 0;
        for (; i < rest.size(); ++i) {
            const char c = rest[i];
            if (quote != 0) {
                quote = c == quote ? 0 : quote;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '[') {
                ++brackets;
            } else if (c == ']') {
                --brackets;
            } else if (c == '>' && brackets <= 0) {
                break;
            }
        }
        if (i >= rest.size()) {
            return std::unexpected(std::string("unterminated document type"));
        }
        m_pos += i + 1;
        return std::nullopt;
    }
    if (rest.starts_with("<!")) {
        return std::unexpected(std::string("unknown markup declaration"));
    }
    const bool closing = rest.starts_with("</");
    std::size_t i = closing ? 2 : 1;
    const std::size_t name_start = i;
    while (i < rest.size() && !is_space(rest[i]) && rest[i] != '>' && rest[i] != '/' && rest[i] != '<') {
        ++i;
    }
    const std::string_view name = rest.substr(name_start, i - name_start);
    if (name.empty()) {
        return std::unexpected(std::string("a tag without a name"));
    }
    // The end of the tag, past quoted attribute values.
    const std::size_t attrs_start = i;
    char quote = 0;
    for (; i < rest.size(); ++i) {
        const char c = rest[i];
        if (quote != 0) {
            quote = c == quote ? 0 : quote;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            break;
        } else if (c == '<') {
            return std::unexpected("unterminated tag " + std::string(name));
        }
    }
    if (i >= rest.size()) {
        return std::unexpected("unterminated tag " + std::string(name));
    }
    std::string_view inside = rest.substr(attrs_start, i - attrs_start);
    m_pos += i + 1;
    Event e;
    e.name = name;
    if (closing) {
        for (const char c : inside) {
            if (!is_space(c)) {
                return std::unexpected("unexpected text in end tag " + std::string(name));
            }
        }
        if (m_open.empty()) {
            return std::unexpected("end tag " + std::string(name) + " without a start tag");
        }
        if (m_open.back() != name) {
            return std::unexpected("end tag " + std::string(name) + " does not match " + std::string(m_open.back()));
        }
        m_open.pop_back();
        e.kind = Event::Kind::end;
        return e;
    }
    if (inside.ends_with('/')) {
        inside.remove_suffix(1);
        e.kind = Event::Kind::empty;
    } else {
        e.kind = Event::Kind::start;
        m_open.push_back(name);
    }
    e.attributes = inside;
    return e;
}

std::vector<Attribute> attributes(std::string_view raw) {
    std::vector<Attribute> out;
    std::size_t i = 0;
    while (i < raw.size()) {
        while (i < raw.size() && is_space(raw[i])) {
            ++i;
        }
        const std::size_t name_start = i;
        while (i < raw.size() && !is_space(raw[i]) && raw[i] != '=' && raw[i] != '"' && raw[i] != '\'') {
            ++i;
        }
        const std::string_view name = raw.substr(name_start, i - name_start);
        while (i < raw.size() && is_space(raw[i])) {
            ++i;
        }
        if (i >= raw.size() || raw[i] != '=') {
            // No value: this word is skipped (and so is a stray quote).
            if (i < raw.size() && name.empty()) {
                ++i;
            }
            continue;
        }
        ++i;
        while (i < raw.size() && is_space(raw[i])) {
            ++i;
        }
        if (i >= raw.size() || (raw[i] != '"' && raw[i] != '\'')) {
            // An unquoted value cannot be read; skip to the next blank.
            while (i < raw.size() && !is_space(raw[i])) {
                ++i;
            }
            continue;
        }
        const char quote = raw[i++];
        const std::size_t value_start = i;
        const std::size_t end = raw.find(quote, i);
        if (end == std::string_view::npos) {
            break;
        }
        if (!name.empty()) {
            out.push_back({name, raw.substr(value_start, end - value_start)});
        }
        i = end + 1;
    }
    return out;
}

std::optional<std::string> resolve_reference(std::string_view name) {
    if (name == "lt") {
        return "<";
    }
    if (name == "gt") {
        return ">";
    }
    if (name == "amp") {
        return "&";
    }
    if (name == "apos") {
        return "'";
    }
    if (name == "quot") {
        return "\"";
    }
    if (!name.starts_with('#') || name.size() < 2) {
        return std::nullopt;
    }
    std::string_view digits = name.substr(1);
    int base = 10;
    if (digits.front() == 'x' || digits.front() == 'X') {
        digits.remove_prefix(1);
        base = 16;
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    std::uint32_t code = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, base);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return std::nullopt;
    }
    std::string out;
    append_utf8(out, static_cast<char32_t>(code));
    return out;
}

std::optional<std::string> unescape(std::string_view raw) {
    std::string out;
    std::size_t i = 0;
    while (i < raw.size()) {
        const std::size_t amp = raw.find('&', i);
        out.append(raw.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i));
        if (amp == std::string_view::npos) {
            break;
        }
        const std::size_t semi = raw.find(';', amp);
        if (semi == std::string_view::npos) {
            return std::nullopt;
        }
        auto text = resolve_reference(raw.substr(amp + 1, semi - amp - 1));
        if (!text) {
            return std::nullopt;
        }
        out += *text;
        i = semi + 1;
    }
    return out;
}

}  // namespace plugins::xml
