// Reading compatibility API parameters from the query string, forms and
// multipart bodies.
#include "webui/qbt/qbt_params.hpp"

#include <charconv>
#include <limits>

#include "core/utils.hpp"
#include "swarmkeep/base/hex.hpp"

namespace webui::qbt {

namespace {

// Turns a request's query string and body into one Params: names mapped to texts, plus the raw
// bytes of uploaded files. parse_multipart runs the sequence: it reads the query first, then uses
// the Content-Type to send the body either to parse_form or to parse_parts. Both end in store,
// which repairs the text, keeps the not-UTF-8 set in step and replaces an earlier value of the
// same name, so a body value wins over a query value. The small text helpers work on views into
// the caller's buffer and know ASCII only, so the result doesn't depend on the locale.
bool blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Form decoding: "+" is a blank and an escape that is not two hex digits stays
// as written, as browsers decode forms. The bytes as decoded, not yet read as
// UTF-8.
std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t n = 0; n < text.size(); ++n) {
        const char c = text[n];
        if (c == '+') {
            out += ' ';
            continue;
        }
        // Both digits must lie inside the text: in "%4" the test 0 + 2 < 2 fails and the percent
        // sign is copied as it stands. For "%41" the digits 4 and 1 give 4 * 16 + 1 = 65, and n
        // moves by two here and once more in the loop header.
        if (c == '%' && n + 2 < text.size()) {
            const int hi = swarmkeep::base::hex_digit_value(text[n + 1]);
            const int lo = swarmkeep::base::hex_digit_value(text[n + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                n += 2;
                continue;
            }
        }
        out += c;
    }
    return out;
}

// Stores a value read as UTF-8 (ill-formed sequences replaced), noting the
// name when the value was not UTF-8.
void store(std::unordered_map<std::string, std::string>& map, std::unordered_set<std::string>* not_utf8,
           std::string name, std::string_view bytes) {
    std::string text = core::utils::lossy_text(bytes);
    if (not_utf8 != nullptr) {
        // The repaired text differs from the bytes only when something had to be replaced. The
        // erase in the other branch matters for a repeated name: the mark must describe the value
        // that is kept, so a later well-formed value clears what an earlier ill-formed one set.
        // The name is moved away below, so this has to come first.
        if (text != bytes) {
            not_utf8->insert(name);
        } else {
            not_utf8->erase(name);
        }
    }
    map.insert_or_assign(std::move(name), std::move(text));
}

// Folds ASCII letters only; bytes of multi-byte characters must match exactly.
bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t n = 0; n < a.size(); ++n) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[n]) != lower(b[n])) {
            return false;
        }
    }
    return true;
}

bool istarts_with(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// Removes every quote at both ends, paired or not, so a text of nothing but quotes becomes empty.
std::string_view strip_quotes(std::string_view text) noexcept {
    while (!text.empty() && text.front() == '"') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == '"') {
        text.remove_suffix(1);
    }
    return text;
}

// Reads the parts of a multipart body into params; false when it is malformed.
bool parse_parts(std::string_view body, std::string_view boundary, Params& params) {
    const std::string delimiter = "--" + std::string(boundary);
    // The line break before a delimiter belongs to the delimiter. Searching for both together
    // keeps those two bytes out of the part's data.
    const std::string separator = "\r\n" + delimiter;
    auto at = body.find(delimiter);
    if (at == std::string_view::npos) {
        return false;
    }
    // At the top of each round pos is just past a delimiter. It never exceeds the body's size, so
    // the subtraction below cannot wrap.
    std::size_t pos = at + delimiter.size();
    for (;;) {
        if (body.size() - pos < 2) {
            return false;
        }
        // Two dashes after a delimiter close the body, and whatever follows them is ignored. This
        // is the only successful way out: a body that ends without them is malformed.
        if (body[pos] == '-') {
            return body[pos + 1] == '-';
        }
        if (body.substr(pos, 2) != "\r\n") {
            return false;
        }
        const std::size_t head_start = pos + 2;
        const auto head_end = body.find("\r\n\r\n", head_start);
        if (head_end == std::string_view::npos) {
            return false;
        }
        const std::string_view head = body.substr(head_start, head_end - head_start);
        // The field name is taken from this header block without any repair, so a block that is
        // not valid UTF-8 fails the whole body.
        if (core::utils::lossy_text(head) != head) {
            return false;
        }
        const std::size_t data_start = head_end + 4;
        const auto next = body.find(separator, data_start);
        if (next == std::string_view::npos) {
            return false;
        }
        const std::string_view data = body.substr(data_start, next - data_start);

        std::optional<std::string_view> disposition;
        std::size_t line_start = 0;
        // line_start may equal head.size(), where substr gives an empty view instead of throwing.
        while (line_start <= head.size()) {
            const auto lf = head.find('\n', line_start);
            std::string_view line = head.substr(line_start, lf == std::string_view::npos ? lf : lf - line_start);
            if (line.ends_with('\r')) {
                line.remove_suffix(1);
            }
            if (line.size() >= 20 && istarts_with(line, "content-disposition:")) {
                disposition = line;
                break;
            }
            if (lf == std::string_view::npos) {
                break;
            }
            line_start = lf + 1;
        }
        if (!disposition) {
            return false;
        }
        std::optional<std::string> name;
        bool file = false;
        std::size_t piece_start = 0;
        for (;;) {
            const auto semi = disposition->find(';', piece_start);
            const std::string_view piece =
                trim(disposition->substr(piece_start, semi == std::string_view::npos ? semi : semi - piece_start));
            // The match is case-sensitive, and a later "name=" piece replaces an earlier one.
            if (piece.starts_with("name=")) {
                name = std::string(strip_quotes(piece.substr(5)));
            } else if (piece.size() >= 8 && piece.starts_with("filename")) {
                file = true;
            }
            if (semi == std::string_view::npos) {
                break;
            }
            piece_start = semi + 1;
        }
        if (!name) {
            return false;
        }
        // File bytes are stored untouched, and the field name of a file part is dropped, though
        // the part must have one. Other parts go through store as text.
        if (file) {
            params.files.emplace_back(data);
        } else {
            store(params.values, &params.not_utf8, std::move(*name), data);
        }
        // The separator ends with the delimiter, so pos is again just past one, as the next round
        // expects.
        pos = next + separator.size();
    }
}

}  // namespace

const std::string& Params::get(const std::string& name) const {
    // The shared empty string lets a missing name return a reference that stays valid after the
    // call. A reference to a found value lasts only as long as its map entry.
    static const std::string empty;
    const auto it = values.find(name);
    return it == values.end() ? empty : it->second;
}

std::string_view trim(std::string_view text) noexcept {
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
        }
    }
    return out;
}

bool is_true(std::string_view value) noexcept { return iequals(value, "true"); }

void parse_form(std::unordered_map<std::string, std::string>& map, std::string_view text,
                std::unordered_set<std::string>* not_utf8) {
    std::size_t start = 0;
    // With "a=1&" the last round starts at 4, the text's size; the pair is then empty and skipped,
    // and the loop ends.
    while (start <= text.size()) {
        const auto amp = text.find('&', start);
        const std::string_view pair = text.substr(start, amp == std::string_view::npos ? amp : amp - start);
        if (!pair.empty()) {
            const auto eq = pair.find('=');
            // Splitting comes before decoding, so "%26" and "%3D" stay data and do not act as
            // separators. Without "=", eq is npos, the whole pair is the name and the value is
            // empty.
            std::string name = core::utils::lossy_text(form_decode(pair.substr(0, eq)));
            const std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
            store(map, not_utf8, std::move(name), value);
        }
        if (amp == std::string_view::npos) {
            break;
        }
        start = amp + 1;
    }
}

std::optional<Params> parse_multipart(const Request& request, Sources sources) {
    Params params;
    if (sources == Sources::query_and_body && !request.query.empty()) {
        parse_form(params.values, request.query, &params.not_utf8);
    }
    std::string_view type;
    if (const std::string* header = request.headers.find("Content-Type")) {
        // A header with control characters other than tab, or with non-ASCII bytes, is treated as
        // missing, which leaves type empty and the body read as a form.
        bool clean = true;
        for (const char c : *header) {
            const auto u = static_cast<unsigned char>(c);
            if (c != '\t' && (u < 0x20 || u > 0x7e)) {
                clean = false;
            }
        }
        if (clean) {
            type = *header;
        }
    }
    // The boundary can only follow a semicolon, so a bare "multipart/form-data" is read as a form
    // too.
    const auto semi = type.find(';');
    if (semi == std::string_view::npos || !iequals(trim(type.substr(0, semi)), "multipart/form-data")) {
        parse_form(params.values, request.body, &params.not_utf8);
        return params;
    }
    std::string_view boundary;
    std::size_t start = semi + 1;
    for (;;) {
        const auto next = type.find(';', start);
        const std::string_view piece = trim(type.substr(start, next == std::string_view::npos ? next : next - start));
        const auto eq = piece.find('=');
        // The first boundary parameter wins. The view points into the request's header, which
        // outlives the parsing.
        if (eq != std::string_view::npos && iequals(piece.substr(0, eq), "boundary")) {
            boundary = strip_quotes(piece.substr(eq + 1));
            break;
        }
        if (next == std::string_view::npos) {
            break;
        }
        start = next + 1;
    }
    if (boundary.empty()) {
        parse_form(params.values, request.body, &params.not_utf8);
        return params;
    }
    // Failure discards the whole Params, including what the query string and earlier parts had
    // already stored.
    if (!parse_parts(request.body, boundary, params)) {
        return std::nullopt;
    }
    return params;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
    bool negative = false;
    if (text.starts_with('+') || text.starts_with('-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // The one permitted sign is already gone, so "+-5" and a lone "-" both give none.
    if (text.empty() || text.front() == '+' || text.front() == '-') {
        return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // Parsing must use up the whole text: "12x" stops at the "x" and gives none. The error code
    // covers magnitudes beyond the unsigned 64-bit range.
    if (r.ec != std::errc{} || r.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    if (negative) {
        // The negative range reaches one further than the positive, so 9223372036854775808 is
        // accepted with a minus and refused without. Negating while still unsigned is well defined
        // even for that value, where negating a signed one would overflow.
        if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(0 - magnitude);
    }
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(magnitude);
}

std::vector<std::string> split_list(std::string_view text, char separator) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Order and duplicates are kept: "b| |a|b" split at "|" gives "b", "a", "b". An empty text
    // gives an empty list.
    for (;;) {
        const auto next = text.find(separator, start);
        const std::string_view piece = trim(text.substr(start, next == std::string_view::npos ? next : next - start));
        if (!piece.empty()) {
            out.emplace_back(piece);
        }
        if (next == std::string_view::npos) {
            break;
        }
        start = next + 1;
    }
    return out;
}

}  // namespace webui::qbt
