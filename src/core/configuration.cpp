// Typed settings: JSON texts of the setting table to values and back.
#include "core/configuration.hpp"

#include <array>
#include <cstdint>

#include <arpa/inet.h>

#include <fmt/core.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/detail/database_text.hpp"
#include "swarmkeep/base/hex.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/base/quote.hpp"

namespace core::configuration {

namespace log = swarmkeep::log;
namespace json = boost::json;

namespace {

using swarmkeep::base::hex_digit_value;

// How a parsed value that is not the wanted type is described in the warning.
std::string describe(const json::value& v) {
    // The cases cover what Boost.JSON can hold, and each `get_` call reads the member that matches
    // the kind just tested, so a new case must keep the two in step.
    switch (v.kind()) {
    case json::kind::null:
        return "null";
    case json::kind::bool_:
        return fmt::format("boolean `{}`", v.get_bool());
    case json::kind::int64:
        return fmt::format("integer `{}`", v.get_int64());
    case json::kind::uint64:
        return fmt::format("integer `{}`", v.get_uint64());
    case json::kind::double_:
        return fmt::format("floating point `{}`", v.get_double());
    case json::kind::string:
        return fmt::format("string {}", swarmkeep::base::json_quoted(v.get_string()));
    case json::kind::array:
        return "sequence";
    case json::kind::object:
        return "map";
    }
    return "value";
}

// Only the specialisations below exist, so `get_typed` works for string, `std::int64_t` and bool
// alone. Their shared contract is that an empty result comes with `error` filled in, which
// `get_typed` then logs.
template <class T>
std::optional<T> convert(const json::value& v, std::string& error);

template <>
std::optional<std::string> convert(const json::value& v, std::string& error) {
    if (v.is_string()) {
        return std::string(v.get_string());
    }
    error = "invalid type: " + describe(v) + ", expected a string";
    return std::nullopt;
}

template <>
std::optional<std::int64_t> convert(const json::value& v, std::string& error) {
    // Boost.JSON parses an integer that fits into a signed 64-bit value as int64, so this covers
    // the whole accepted range. `5.0` or `1e3` is parsed as a double and refused, even though its
    // value is whole.
    if (v.is_int64()) {
        return v.get_int64();
    }
    // An unsigned kind from the parser means the number is too large for int64, such as
    // 9223372036854775808. The type is right and the value is not, hence the different wording.
    if (v.is_uint64()) {
        error = "invalid value: " + describe(v) + ", expected i64";
    } else {
        error = "invalid type: " + describe(v) + ", expected i64";
    }
    return std::nullopt;
}

template <>
std::optional<bool> convert(const json::value& v, std::string& error) {
    if (v.is_bool()) {
        return v.get_bool();
    }
    error = "invalid type: " + describe(v) + ", expected a boolean";
    return std::nullopt;
}

// Common body of the three getters: read the stored text, parse it as JSON, then convert it
// strictly to T. Nothing is coerced, so the text `"1"` with its quotes is no integer and `1` is no
// boolean.
template <class T>
std::optional<T> get_typed(const Configuration& config, std::string_view key) {
    auto read = database::get_setting(config.database(), key);
    // A database error, a missing row, NULL and an empty text all end here without a warning. An
    // empty string that was stored on purpose does not, because its JSON text is the two quote
    // characters.
    if (!read || !read->text || read->text->empty()) {
        return std::nullopt;
    }
    const std::string& text = *read->text;
    std::string error;
    std::optional<T> value;
    boost::system::error_code ec;
    const json::value parsed = json::parse(text, ec);
    // With an error code passed in, a syntax error does not throw but leaves `parsed` as null.
    // Converting that null would replace the parser's message with a misleading one about a null
    // value.
    if (ec) {
        error = ec.message();
    } else {
        value = convert<T>(parsed, error);
    }
    // Both kinds of failure, bad JSON and a wrong type, leave `value` empty and meet here, with
    // `error` saying which it was.
    if (!value) {
        log::warn(log_target, "Failed to parse setting {}: {} ({})", key,
                  is_secret_setting(key) ? std::string_view("<hidden>") : std::string_view(text), error);
    }
    return value;
}

// Every setter in this unit ends here, and the text must already be valid JSON, since `get_typed`
// parses it on the next read. A failure is logged here, so callers need not log it again.
bool write_json(const Configuration& config, std::string_view key, const std::string& json_text) {
    const auto written = database::set_setting(config.database(), key, json_text);
    log_write_failure("setting", key, written);
    // A statement that succeeds but touches no row counts as not written: that is a key without a
    // row, and it leaves no log record.
    return written && *written > 0;
}

void set_json(const Configuration& config, std::string_view key, const std::string& json_text) {
    // A failed write or a key without a row is not reported to the caller:
    // callers keep their own value and the next write tries again.
    (void)write_json(config, key, json_text);
}

// WHATWG's forbidden host code points; domains also forbid C0 controls, % and DEL.
bool forbidden_host_char(unsigned char c, bool domain) {
    switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        break;
    }
    // For a domain this test runs after percent-decoding, so a `%` still present comes from a
    // broken or doubled escape. `%2541` decodes once to `%41` and is refused here.
    return domain && (c <= 0x1f || c == '%' || c == 0x7f);
}

// Decodes one level of escapes, never the result again. A `%` without two hex digits after it is
// copied as it stands, which leaves the refusal to `forbidden_host_char`.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The bound keeps both digits inside the text: in `%41` the size is 3 and i + 2 is 2, so
        // it decodes to 4 * 16 + 1 = 65, the letter A. `%4` fails the test and stays literal.
        if (s[i] == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 && hex_digit_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// One part of an IPv4 address in decimal, 0x-hexadecimal or 0-octal; none when invalid.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) {
        return std::nullopt;
    }
    int radix = 10;
    // The hexadecimal prefix has to be tested before the bare leading zero, or `0x1f` would be
    // read as octal and fail at the x. `010` gives 8, a lone `0` stays decimal, and `0x` with no
    // digits gives 0.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (const char c : part) {
        const int d = hex_digit_value(c);
        if (d < 0 || d >= radix) {
            return std::nullopt;
        }
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        // The cap sits far above any limit used by `valid_ipv4`, yet low enough that the next
        // multiplication by at most 16 cannot overflow 64 bits. Without it a long run of digits
        // could wrap round to a small, valid-looking number.
        if (value > 0xffffffffULL * 256) {
            return std::nullopt;
        }
    }
    return value;
}

// Whether a host whose last label is a number is a valid IPv4 address.
bool valid_ipv4(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (true) {
        const std::size_t dot = host.find('.', pos);
        parts.push_back(host.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
        if (dot == std::string_view::npos)
            break;
        pos = dot + 1;
    }
    // One trailing dot is allowed and dropped. An empty part anywhere else stays in the list and
    // makes `ipv4_number` fail.
    if (parts.size() > 1 && parts.back().empty()) {
        parts.pop_back();
    }
    if (parts.size() > 4) {
        return false;
    }
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) {
            return false;
        }
        numbers.push_back(*n);
    }
    // Every part but the last stands for exactly one byte; the last one fills all the bytes that
    // remain.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) {
            return false;
        }
    }
    // With four parts the shift is 8, so the last must be below 256; with three it is 16, below
    // 65536; with a single part it is 32, the whole address. The list holds one to four numbers
    // here, so the shift stays between 8 and 32.
    const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
    return numbers.back() < limit;
}

// Decides whether `host_present` must treat a host as IPv4. Only the last label counts, after one
// trailing dot is removed, so `7.tracker` is an ordinary name while `tracker.7` has to pass
// `valid_ipv4`, and fails.
bool ends_in_number(std::string_view host) {
    if (host.ends_with('.')) {
        host.remove_suffix(1);
    }
    const std::size_t dot = host.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (last.empty()) {
        return false;
    }
    // All digits is enough, whatever the radix. `08` counts as a number here and is then refused
    // by `ipv4_number`, because 8 is no octal digit, instead of passing as a name.
    if (last.find_first_not_of("0123456789") == std::string_view::npos) {
        return true;
    }
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        return last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
    }
    return false;
}

// Takes the text between the brackets. `inet_pton` needs a terminated string, which a view does
// not promise, hence the copy; the parsed bytes are thrown away.
bool valid_ipv6(std::string_view inner) {
    const std::string text(inner);
    unsigned char buffer[16];
    return ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// Validates host and port of an authority; true when the host is not empty.
bool host_present(std::string_view authority, bool special) {
    // User name and password go first, since they may contain colons that would be taken for the
    // port separator. Cutting at the last `@` turns `a:b@c@host:80` into `host:80`.
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    // A bracketed host is split off before any search for a port, because the colons inside an
    // IPv6 address would mislead the `rfind` used for other hosts.
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        host = authority.substr(0, close + 1);
        const std::string_view rest = authority.substr(close + 1);
        // Only a colon and a port may follow the closing bracket.
        if (!rest.empty()) {
            if (!rest.starts_with(':')) {
                return false;
            }
            port = rest.substr(1);
        }
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    // An empty port passes, both when there is no colon and when nothing follows it.
    if (port.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    if (!port.empty()) {
        // Leading zeros do not count towards the length, so `00080` is checked as `80`. For a port
        // of zeros only, the search finds nothing and `min` turns that into the size, giving an
        // empty view where `substr` would otherwise throw.
        const std::string_view digits = port.substr(std::min(port.find_first_not_of('0'), port.size()));
        // Two texts of five digits compare as text in the same order as their numbers, so `65536`
        // is refused without any conversion.
        if (digits.size() > 5 || (digits.size() == 5 && digits > "65535")) {
            return false;
        }
    }
    if (host.empty()) {
        return false;
    }
    if (host.starts_with('[')) {
        return host.ends_with(']') && valid_ipv6(host.substr(1, host.size() - 2));
    }
    // For udp the host is opaque: it is neither decoded nor tested as an IPv4 number, and a `%` in
    // it is allowed.
    if (!special) {
        for (const char c : host) {
            if (forbidden_host_char(static_cast<unsigned char>(c), false)) {
                return false;
            }
        }
        return true;
    }
    // Decoding comes before the character and number tests, so an escaped character is judged like
    // a plain one: `%2F` is refused as a slash.
    const std::string decoded = percent_decode(host);
    if (decoded.empty()) {
        return false;
    }
    for (const char c : decoded) {
        if (forbidden_host_char(static_cast<unsigned char>(c), true)) {
            return false;
        }
    }
    // Once the last label is a number there is no falling back to a domain name: the host is a
    // valid IPv4 address or the URL is refused.
    if (ends_in_number(decoded)) {
        return valid_ipv4(decoded);
    }
    return true;
}

}  // namespace

bool is_secret_setting(std::string_view key) {
    if (const auto* entry = settings::find(key)) {
        return entry->secret();
    }
    // A key of a newer version, say: judged by its name.
    const std::size_t dot = key.rfind('.');
    // Only the part after the last dot is judged, and case matters. `password` and `secret` match
    // anywhere in it, `token` only at its end, so `a.api_token` is secret and `a.token_count` is
    // not.
    const std::string_view last = dot == std::string_view::npos ? key : key.substr(dot + 1);
    return last.find("password") != std::string_view::npos || last.find("secret") != std::string_view::npos ||
           last.ends_with("token");
}

std::optional<std::string> get_string(const Configuration& config, std::string_view key) {
    return get_typed<std::string>(config, key);
}

std::optional<std::int64_t> get_i64(const Configuration& config, std::string_view key) {
    return get_typed<std::int64_t>(config, key);
}

std::optional<bool> get_bool(const Configuration& config, std::string_view key) { return get_typed<bool>(config, key); }

// The quoting makes the text valid JSON, so `get_string` reads back the same value, even an empty
// one.
void set_string(const Configuration& config, std::string_view key, std::string_view value) {
    set_json(config, key, swarmkeep::base::json_quoted(value));
}

void set_bool(const Configuration& config, std::string_view key, bool value) {
    set_json(config, key, value ? "true" : "false");
}

void set_i64(const Configuration& config, std::string_view key, std::int64_t value) {
    set_json(config, key, std::to_string(value));
}

// Stores the same text as `set_bool`, but passes on the result of `write_json` for callers that
// must know whether the value was kept.
bool write_bool(const Configuration& config, std::string_view key, bool value) {
    return write_json(config, key, value ? "true" : "false");
}

bool write_i64(const Configuration& config, std::string_view key, std::int64_t value) {
    return write_json(config, key, std::to_string(value));
}

bool write_string(const Configuration& config, std::string_view key, std::string_view value) {
    return write_json(config, key, swarmkeep::base::json_quoted(value));
}

namespace {

// Rows in tier order into tiers.
database::TrackerTiers tiers_of(std::vector<database::TrackerRow> rows) {
    database::TrackerTiers tiers;
    std::optional<std::int64_t> current;
    // A new tier starts whenever the number differs from the row before, so the rows must come
    // sorted by tier. Tiers 0, 0, 2 give two groups, the gap vanishing; 0, 1, 0 would give three.
    for (auto& row : rows) {
        if (!current || *current != row.tier) {
            tiers.emplace_back();
            current = row.tier;
        }
        tiers.back().push_back(std::move(row.url));
    }
    return tiers;
}

}  // namespace

// The original tier numbers are lost in the result: only the order and the grouping remain.
database::TrackerTiers trackers_of(const Configuration& config, std::string_view info_hash) {
    auto rows = database::torrent_trackers(config.database(), info_hash);
    return rows ? tiers_of(std::move(*rows)) : database::TrackerTiers{};
}

std::map<std::string, database::TrackerTiers> all_trackers(const Configuration& config) {
    auto rows = database::all_torrent_trackers(config.database());
    std::map<std::string, database::TrackerTiers> out;
    if (rows) {
        for (auto& [hash, torrent_rows] : *rows) {
            out.emplace(hash, tiers_of(std::move(torrent_rows)));
        }
    }
    return out;
}

bool is_tracker_url(std::string_view text) {
    std::string_view s = core::detail::trim_whitespace(text);
    // The URL parser's own trimming of C0 controls and blanks.
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20)
        s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20)
        s.remove_suffix(1);
    // Tabs and line breaks are dropped even in the middle of the text, as URL parsers do, so a URL
    // wrapped over two lines is still accepted.
    std::string url;
    for (const char c : s) {
        if (c != '\t' && c != '\n' && c != '\r') {
            url.push_back(c);
        }
    }
    const std::size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    std::string scheme = url.substr(0, colon);
    // The first character must be a letter; digits, `+`, `-` and `.` are allowed after it. Letters
    // are lowered in place, so `HTTP` and `Udp` match the comparisons below.
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        const auto c = static_cast<unsigned char>(scheme[i]);
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) {
            return false;
        }
        if (c >= 'A' && c <= 'Z') {
            scheme[i] = static_cast<char>(c - 'A' + 'a');
        }
    }
    const bool special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
    if (!special && scheme != "udp") {
        return false;
    }
    std::string_view rest = std::string_view(url).substr(colon + 1);
    if (special) {
        // Special schemes take any run of slashes or backslashes before the host.
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
            rest.remove_prefix(1);
        // The authority ends at the first slash, backslash, `?` or `#`; if there is none, `substr`
        // takes the whole rest.
        return host_present(rest.substr(0, rest.find_first_of("/\\?#")), true);
    }
    // Unlike the special schemes, udp needs exactly two slashes. A third would end the authority
    // at once and leave an empty host, which `host_present` refuses.
    if (!rest.starts_with("//")) {
        return false;
    }
    rest.remove_prefix(2);
    // A backslash does not end the authority here, so one inside the host reaches
    // `forbidden_host_char` and is refused.
    return host_present(rest.substr(0, rest.find_first_of("/?#")), false);
}

// A log record names the label by its id, since nothing else is known of it here; `save_label`
// uses the name, as a new label has no id of its own yet.
void delete_label(const Configuration& config, std::int32_t id) {
    log_write_failure("label", std::to_string(id), database::delete_label(config.database(), id));
}

void save_label(const Configuration& config, const Label& label) {
    log_write_failure("label", label.name, database::upsert_label(config.database(), label));
}

// An empty list may mean no tags or a failed read, and the failure is not logged here, so callers
// must not take it as proof that there are none.
std::vector<Tag> list_tags(const Configuration& config) {
    auto tags = database::list_tags(config.database());
    return tags ? std::move(*tags) : std::vector<Tag>();
}

std::vector<Tag> torrent_tags(const Configuration& config, std::string_view info_hash) {
    auto tags = database::torrent_tags(config.database(), info_hash);
    return tags ? std::move(*tags) : std::vector<Tag>();
}

}  // namespace core::configuration

namespace core {

// The temporary Configuration copies the handle, and the copy shares the database and mutex of the
// original, so the flag lands in the same database.
void mark_encryption_prompted(const DatabaseHandle& handle) {
    settings::database::encryption_prompted.set(configuration::Configuration(handle), true);
}

}  // namespace core
