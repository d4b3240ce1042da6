// Magnet link reading and writing. The query is split by hand rather than by a
// strict URI parser: links pasted by users often carry raw brackets (IPv6 peers),
// spaces or non-ASCII names, which every client accepts.
#include "swarmkeep/bencode/magnet.hpp"

#include <charconv>

#include <fmt/core.h>
#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "detail/escape.hpp"
#include "swarmkeep/bencode/errc.hpp"

namespace swarmkeep_bencode {

using swarmkeep::base::Error;
using swarmkeep::base::Result;

namespace {

Error magnet_error(std::string message) { return make_error(Errc::invalid_magnet, std::move(message)); }

Error not_a_url() { return magnet_error("magnet link must be a valid URL"); }

bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool all_hex(std::string_view s) noexcept {
    for (const char c : s) {
        if (!is_digit(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

bool valid_scheme(std::string_view s) noexcept {
    if (s.empty() || !is_alpha(s.front())) {
        return false;
    }
    for (const char c : s) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) noexcept {
    if (s.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

Result<std::string> percent_decode(std::string_view s, bool plus_as_space) {
    auto pct = boost::urls::make_pct_string_view(s);
    if (!pct) {
        return std::unexpected(not_a_url());
    }
    boost::urls::encoding_opts opt;
    opt.space_as_plus = plus_as_space;
    return pct->decode(opt);
}

// Each malformed sequence becomes U+FFFD, so a name is always valid text.
std::string valid_utf8(const std::string& s) {
    const ByteView bytes = as_bytes(s);
    if (detail::is_valid_utf8(bytes)) {
        return s;
    }
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        // Find the longest valid sequence starting here (1 to 4 bytes).
        std::size_t taken = 0;
        for (std::size_t n = 1; n <= 4 && i + n <= s.size(); ++n) {
            if (detail::is_valid_utf8(bytes.subspan(i, n))) {
                taken = n;
                break;
            }
        }
        if (taken == 0) {
            out += "\xef\xbf\xbd";
            // Skip the lead byte and any continuation bytes that belong to it.
            ++i;
            while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) {
                ++i;
            }
        } else {
            out.append(s, i, taken);
            i += taken;
        }
    }
    return out;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) noexcept {
    if (s.empty() || s.size() > 10) {
        return std::nullopt;
    }
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}

std::optional<PeerAddress> parse_peer(std::string_view s) {
    std::string_view host;
    std::string_view port;
    if (!s.empty() && s.front() == '[') {
        const std::size_t close = s.find(']');
        if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
            return std::nullopt;
        }
        host = s.substr(1, close - 1);
        port = s.substr(close + 2);
        if (host.find(':') == std::string_view::npos) {
            return std::nullopt;  // brackets are for IPv6 only
        }
    } else {
        const std::size_t colon = s.rfind(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        host = s.substr(0, colon);
        port = s.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) {
            return std::nullopt;  // an IPv6 address must be bracketed
        }
    }
    const auto p = parse_u32(port);
    if (host.empty() || !p || *p == 0 || *p > 65535) {
        return std::nullopt;
    }
    return PeerAddress{std::string(host), static_cast<std::uint16_t>(*p)};
}

// BEP 53: "0,2,4-6". Entries that do not read are skipped.
void parse_select_only(std::string_view s, std::vector<std::uint32_t>& out) {
    while (!s.empty()) {
        const std::size_t comma = s.find(',');
        const std::string_view item = s.substr(0, comma);
        s = comma == std::string_view::npos ? std::string_view{} : s.substr(comma + 1);
        const std::size_t dash = item.find('-');
        if (dash == std::string_view::npos) {
            if (const auto v = parse_u32(item); v && out.size() < max_select_only) {
                out.push_back(*v);
            }
            continue;
        }
        const auto first = parse_u32(item.substr(0, dash));
        const auto last = parse_u32(item.substr(dash + 1));
        if (!first || !last || *first > *last) {
            continue;
        }
        for (std::uint64_t v = *first; v <= *last && out.size() < max_select_only; ++v) {
            out.push_back(static_cast<std::uint32_t>(v));
        }
    }
}

bool is_topic_key(std::string_view key) noexcept {
    if (key == "xt") {
        return true;
    }
    if (key.size() < 4 || key.substr(0, 3) != "xt.") {
        return false;
    }
    for (const char c : key.substr(3)) {
        if (!is_digit(c)) {
            return false;
        }
    }
    return true;
}

Error bad_topic(Error cause) { return Error("did not find infohash", std::move(cause)); }

}  // namespace

Result<Magnet> parse_magnet(std::string_view text) {
    Magnet magnet;
    if (text.size() == 40 && all_hex(text)) {
        magnet.info_hash_v1 = *Id20::from_hex(text);
        return magnet;
    }

    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || !valid_scheme(text.substr(0, colon))) {
        return std::unexpected(not_a_url());
    }
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            return std::unexpected(not_a_url());
        }
    }
    if (text.substr(0, colon) != "magnet") {
        return std::unexpected(magnet_error("expected scheme magnet"));
    }
    std::string_view rest = text.substr(colon + 1);
    if (rest.empty() || rest.front() != '?') {
        return std::unexpected(magnet_error("did not find infohash"));
    }
    rest.remove_prefix(1);
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        rest = rest.substr(0, hash);
    }

    bool other_topic = false;
    std::vector<std::uint32_t> select;
    bool has_select = false;
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view param = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (param.empty()) {
            continue;
        }
        const std::size_t eq = param.find('=');
        auto key = percent_decode(param.substr(0, eq), false);
        if (!key) {
            return std::unexpected(std::move(key.error()));
        }
        const std::string_view raw_value = eq == std::string_view::npos ? std::string_view{} : param.substr(eq + 1);
        auto value = percent_decode(raw_value, *key == "dn");
        if (!value) {
            return std::unexpected(std::move(value.error()));
        }

        if (is_topic_key(*key)) {
            const std::string_view topic = *value;
            if (starts_with_nocase(topic, "urn:btih:")) {
                const std::string_view hash = topic.substr(9);
                auto id = hash.size() == 32 ? id20_from_base32(hash) : Id20::from_hex(hash);
                if (!id) {
                    return std::unexpected(bad_topic(std::move(id.error())));
                }
                if (!magnet.info_hash_v1) {
                    magnet.info_hash_v1 = *id;
                }
            } else if (starts_with_nocase(topic, "urn:btmh:")) {
                const std::string_view hash = topic.substr(9);
                // SHA2-256 multihash: code 0x12, digest length 0x20, then the digest.
                if (hash.size() != 68 || !starts_with_nocase(hash, "1220")) {
                    return std::unexpected(bad_topic(magnet_error(
                        fmt::format("unsupported multihash \"{}\"", detail::escape_bytes(as_bytes(hash))))));
                }
                auto id = Id32::from_hex(hash.substr(4));
                if (!id) {
                    return std::unexpected(bad_topic(std::move(id.error())));
                }
                if (!magnet.info_hash_v2) {
                    magnet.info_hash_v2 = *id;
                }
            } else {
                other_topic = true;
            }
        } else if (*key == "dn") {
            if (!magnet.name) {
                magnet.name = valid_utf8(*value);
            }
        } else if (*key == "tr") {
            magnet.trackers.push_back(std::move(*value));
        } else if (*key == "ws") {
            magnet.web_seeds.push_back(std::move(*value));
        } else if (*key == "x.pe") {
            if (auto peer = parse_peer(*value)) {
                magnet.peers.push_back(std::move(*peer));
            }
        } else if (*key == "so") {
            has_select = true;
            parse_select_only(*value, select);
        }
    }

    if (!magnet.info_hash_v1 && !magnet.info_hash_v2) {
        return std::unexpected(
            magnet_error(other_topic ? "expected xt to start with btih or btmh" : "did not find infohash"));
    }
    if (has_select && !select.empty()) {
        magnet.select_only = std::move(select);
    }
    return magnet;
}

std::string to_magnet_link(const Magnet& magnet) {
    const auto enc = [](std::string_view s) { return boost::urls::encode(s, boost::urls::unreserved_chars); };
    std::string out = "magnet:?";
    std::string_view sep;
    const auto add = [&](std::string_view key, std::string_view encoded_value) {
        out += sep;
        out += key;
        out += '=';
        out += encoded_value;
        sep = "&";
    };
    if (magnet.info_hash_v1) {
        add("xt", "urn:btih:" + magnet.info_hash_v1->to_hex());
    }
    if (magnet.info_hash_v2) {
        add("xt", "urn:btmh:1220" + magnet.info_hash_v2->to_hex());
    }
    if (magnet.name) {
        add("dn", enc(*magnet.name));
    }
    for (const std::string& tr : magnet.trackers) {
        add("tr", enc(tr));
    }
    for (const std::string& ws : magnet.web_seeds) {
        add("ws", enc(ws));
    }
    for (const PeerAddress& peer : magnet.peers) {
        const bool v6 = peer.host.find(':') != std::string::npos;
        add("x.pe",
            enc(v6 ? fmt::format("[{}]:{}", peer.host, peer.port) : fmt::format("{}:{}", peer.host, peer.port)));
    }
    if (magnet.select_only && !magnet.select_only->empty()) {
        std::string list;
        for (const std::uint32_t i : *magnet.select_only) {
            if (!list.empty()) {
                list += ',';
            }
            list += std::to_string(i);
        }
        add("so", list);
    }
    return out;
}

}  // namespace swarmkeep_bencode
