// Writing and strictly reading session.json.
#include "session_persistence/json_database.hpp"

#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "detail/text_decode.hpp"
#include "swarmkeep/base/hex.hpp"
#include "swarmkeep/base/json_tree.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/base/quote.hpp"

namespace swarmkeep::session_persistence {

namespace {

// Turns the torrent records into one compact JSON text and back, without touching the disk.
// Writing makes one text per torrent and then joins them, so a caller can keep the texts and
// rebuild only those that changed. Reading parses the text into a tree, takes members out by name
// and checks their kinds; the first error ends the read and no partial database is returned.
// Nothing is kept between calls. Writer and reader have to change together: a member the writer
// leaves out in some cases must be optional to the reader.
constexpr std::string_view k_target = "swarmkeep::session_persistence::json";

// ---- writing

bool is_kept_raw(unsigned char c) {
    // '%' must stay out of this set: percent_encode then writes it as %25, and percent_decode can
    // take every '%' it meets as the start of an escape.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/';
}

}  // namespace

std::string percent_encode(std::string_view bytes) {
    std::string out;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_kept_raw(c)) {
            out += ch;
        } else {
            // Going through unsigned char keeps this to two digits: byte 0xFF gives %FF, where a
            // negative char widened directly would print as eight.
            out += fmt::format("%{:02X}", static_cast<unsigned>(c));
        }
    }
    return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A digit past the end counts as -1, so a cut-off escape such as "%4" is refused and
        // nothing is read beyond the text. In "%2F" the digits are 2 and 15, and 2 * 16 + 15 = 47
        // is '/'.
        const int hi = i + 1 < text.size() ? base::hex_digit_value(text[i + 1]) : -1;
        const int lo = i + 2 < text.size() ? base::hex_digit_value(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own step passes the '%'.
        i += 2;
    }
    return out;
}

namespace {

// ---- reading

using Node = base::JsonValue;

std::string line_column(std::string_view text, std::size_t offset) {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return fmt::format("line {} column {}", line, column);
}

base::Result<Node> parse_tree(std::string_view text) {
    auto tree = base::parse_json_tree(text, base::JsonInfinity::keep);
    if (!tree) {
        return base::fail(fmt::format("{} at {}", tree.error().message, line_column(text, tree.error().offset)));
    }
    return std::move(*tree);
}

// The one member of that name; none when absent; an error when repeated.
base::Result<const Node*> member(const Node& object, std::string_view name, std::string_view where) {
    const Node* found = nullptr;
    for (std::size_t i = 0; i < object.keys.size(); ++i) {
        if (object.keys[i] == name) {
            // The search goes on after a match, so that a repeat is an error and not a silent
            // choice between two values.
            if (found != nullptr) {
                return base::fail(fmt::format("{}duplicate field `{}`", where, name));
            }
            found = &object.items[i];
        }
    }
    // Null here means absent, which differs from a member whose value is JSON null. The pointer
    // leads into object, so the tree must outlive it.
    return found;
}

base::Result<const Node*> required(const Node& object, std::string_view name, std::string_view where) {
    auto m = member(object, name, where);
    // Only absence is turned into an error here; a duplicate has failed in member already and
    // keeps its own message.
    if (m && *m == nullptr) {
        return base::fail(fmt::format("{}missing field `{}`", where, name));
    }
    return m;
}

std::optional<TorrentId> parse_id(std::string_view name) {
    // Leading zeros are refused so that "7" and "07" cannot both name one torrent; "0" itself
    // passes.
    if (name.empty() || (name.size() > 1 && name.front() == '0')) {
        return std::nullopt;
    }
    TorrentId id = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
    // from_chars stops at the first character it cannot use, so "12x" yields 12 with end before
    // the 'x', and the end test refuses it. A number too large for TorrentId shows in ec.
    if (ec != std::errc() || end != name.data() + name.size()) {
        return std::nullopt;
    }
    return id;
}

// The tree may hold a non-negative integer as int64 or as uint64, so both are taken; a negative
// number or any other kind gives none.
std::optional<std::size_t> as_index(const Node& n) {
    if (n.kind == Node::Kind::int64 && n.int64 >= 0) {
        return static_cast<std::size_t>(n.int64);
    }
    if (n.kind == Node::Kind::uint64 && n.uint64 <= std::numeric_limits<std::size_t>::max()) {
        return static_cast<std::size_t>(n.uint64);
    }
    return std::nullopt;
}

// Members are taken in a fixed sequence, so of several errors the first in that sequence is
// reported, prefixed with the torrent's id. Members not asked for are ignored.
base::Result<SerializedTorrent> parse_torrent(const Node& node, TorrentId id) {
    const std::string where = fmt::format("torrent {}: ", id);
    if (node.kind != Node::Kind::object) {
        return base::fail(where + "expected an object");
    }
    SerializedTorrent t;

    auto info_hash = required(node, "info_hash", where);
    if (!info_hash) {
        return std::unexpected(std::move(info_hash.error()));
    }
    if ((*info_hash)->kind != Node::Kind::string) {
        return base::fail(where + "`info_hash` must be a string");
    }
    auto hash = swarmkeep_bencode::Id20::from_hex((*info_hash)->string);
    if ((*info_hash)->string.size() != 40 || !hash) {
        return base::fail(where + "invalid info_hash " + fmt::format("\"{}\"", (*info_hash)->string));
    }
    t.info_hash = *hash;

    auto trackers = required(node, "trackers", where);
    if (!trackers) {
        return std::unexpected(std::move(trackers.error()));
    }
    if ((*trackers)->kind != Node::Kind::array) {
        return base::fail(where + "`trackers` must be an array of strings");
    }
    // The set drops repeated URLs and sorts the rest, so the order in the file is not kept.
    std::set<std::string> urls;
    for (const Node& tr : (*trackers)->items) {
        if (tr.kind != Node::Kind::string) {
            return base::fail(where + "`trackers` must be an array of strings");
        }
        urls.insert(tr.string);
    }
    t.trackers = SharedTrackers(std::move(urls));

    auto folder = required(node, "output_folder", where);
    if (!folder) {
        return std::unexpected(std::move(folder.error()));
    }
    if ((*folder)->kind != Node::Kind::string) {
        return base::fail(where + "`output_folder` must be a string");
    }
    // The readable form is required and stored first; a raw form, when present, then replaces it
    // with the exact bytes.
    t.output_folder = std::filesystem::path((*folder)->string);
    auto raw = member(node, "output_folder_raw", where);
    if (!raw) {
        return std::unexpected(std::move(raw.error()));
    }
    if (*raw != nullptr) {
        std::optional<std::string> bytes =
            (*raw)->kind == Node::Kind::string ? percent_decode((*raw)->string) : std::nullopt;
        // A raw form that is present but unusable fails the record instead of falling back to the
        // readable form, which may have lost bytes.
        if (!bytes) {
            return base::fail(where + "invalid `output_folder_raw`");
        }
        t.output_folder = std::filesystem::path(std::move(*bytes));
    }

    auto only = member(node, "only_files", where);
    if (!only) {
        return std::unexpected(std::move(only.error()));
    }
    // Absent and null both leave only_files unset. An empty array does not: it gives a list that
    // is present and empty, and the writer keeps the two apart as null and [].
    if (*only != nullptr && (*only)->kind != Node::Kind::null) {
        if ((*only)->kind != Node::Kind::array) {
            return base::fail(where + "`only_files` must be null or an array of non-negative integers");
        }
        std::vector<std::size_t> files;
        for (const Node& n : (*only)->items) {
            const std::optional<std::size_t> index = as_index(n);
            if (!index) {
                return base::fail(where + "`only_files` must be null or an array of non-negative integers");
            }
            files.push_back(*index);
        }
        t.only_files = std::move(files);
    }

    auto paused = required(node, "is_paused", where);
    if (!paused) {
        return std::unexpected(std::move(paused.error()));
    }
    if ((*paused)->kind != Node::Kind::boolean) {
        return base::fail(where + "`is_paused` must be a boolean");
    }
    t.is_paused = (*paused)->boolean;

    auto is_private = member(node, "is_private", where);
    if (!is_private) {
        return std::unexpected(std::move(is_private.error()));
    }
    // Absence leaves the field at its default, since the writer adds this member for private
    // torrents only.
    if (*is_private != nullptr) {
        if ((*is_private)->kind != Node::Kind::boolean) {
            return base::fail(where + "`is_private` must be a boolean");
        }
        t.is_private = (*is_private)->boolean;
    }
    return t;
}

}  // namespace

// The result is a bare member such as "3":{...}, not a JSON document; it becomes valid JSON only
// inside the braces that join_database adds.
std::string serialize_torrent(TorrentId id, const SerializedTorrent& t) {
    std::string out = base::json_quoted(std::to_string(id));
    out += ":{\"info_hash\":";
    out += base::json_quoted(t.info_hash.to_hex());
    out += ",\"trackers\":[";
    bool first_tracker = true;
    for (const std::string& tracker : t.trackers.get()) {
        if (!detail::is_valid_utf8(tracker)) {
            log::warn(k_target, "leaving out a tracker URL that is not valid UTF-8 id={} info_hash={}", id,
                      t.info_hash.to_hex());
            continue;
        }
        // A flag and not the loop position decides the comma, because a tracker may be skipped: if
        // the first is left out, the second must still come without a comma.
        if (!first_tracker) {
            out += ',';
        }
        first_tracker = false;
        out += base::json_quoted(tracker);
    }
    out += "],\"output_folder\":";
    const std::string& folder = t.output_folder.native();
    // Decides both what the readable member holds and whether the raw one is added below, so the
    // two cannot disagree.
    const bool folder_is_text = detail::is_valid_utf8(folder);
    out += base::json_quoted(folder_is_text ? folder : detail::utf8_lossy(folder));
    out += ",\"only_files\":";
    if (!t.only_files) {
        out += "null";
    } else {
        out += '[';
        for (std::size_t i = 0; i < t.only_files->size(); ++i) {
            if (i != 0) {
                out += ',';
            }
            out += std::to_string((*t.only_files)[i]);
        }
        out += ']';
    }
    out += ",\"is_paused\":";
    out += t.is_paused ? "true" : "false";
    if (t.is_private) {
        out += ",\"is_private\":true";
    }
    if (!folder_is_text) {
        out += ",\"output_folder_raw\":";
        // Encodes the original bytes, not the lossy text: a folder "/data/" followed by byte 0xFF
        // is written as /data/%FF.
        out += base::json_quoted(percent_encode(folder));
    }
    out += '}';
    return out;
}

std::string join_database(const std::map<TorrentId, std::string>& members) {
    constexpr std::string_view k_head = "{\"torrents\":{";
    constexpr std::string_view k_tail = "}}";
    // Counts one comma per member, one more than needed unless the map is empty. Two texts of 100
    // and 50 bytes reserve 13 + 2 + 2 + 150 = 167 bytes for 166 written, so out does not grow
    // while it is filled.
    std::size_t size = k_head.size() + k_tail.size() + members.size();
    for (const auto& [id, text] : members) {
        size += text.size();
    }
    std::string out;
    out.reserve(size);
    out += k_head;
    bool first = true;
    for (const auto& [id, text] : members) {
        if (!first) {
            out += ',';
        }
        first = false;
        out += text;
    }
    out += k_tail;
    return out;
}

std::string serialize_database(const SerializedSessionDatabase& database) {
    std::map<TorrentId, std::string> members;
    for (const auto& [id, t] : database.torrents) {
        // The map puts the members in id order; the end hint only saves searching when ids arrive
        // ascending.
        members.emplace_hint(members.end(), id, serialize_torrent(id, t));
    }
    return join_database(members);
}

base::Result<SerializedSessionDatabase> parse_database(std::string_view text) {
    auto tree = parse_tree(text);
    if (!tree) {
        return std::unexpected(std::move(tree.error()));
    }
    if (tree->kind != Node::Kind::object) {
        return base::fail("expected an object at the top level");
    }
    auto torrents = required(*tree, "torrents", "");
    if (!torrents) {
        return std::unexpected(std::move(torrents.error()));
    }
    if ((*torrents)->kind != Node::Kind::object) {
        return base::fail("`torrents` must be an object");
    }
    SerializedSessionDatabase db;
    const Node& all = **torrents;
    for (std::size_t i = 0; i < all.keys.size(); ++i) {
        const std::optional<TorrentId> id = parse_id(all.keys[i]);
        if (!id) {
            return base::fail(fmt::format("invalid torrent id \"{}\"", all.keys[i]));
        }
        // One bad record fails the whole read, so a caller never gets a database with torrents
        // silently missing.
        auto record = parse_torrent(all.items[i], *id);
        if (!record) {
            return std::unexpected(std::move(record.error()));
        }
        db.torrents.insert_or_assign(*id, std::move(*record));  // a later repetition wins
    }
    return db;
}

}  // namespace swarmkeep::session_persistence
