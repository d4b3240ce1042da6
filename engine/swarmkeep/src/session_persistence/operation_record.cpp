// Writing and strictly reading the record of an operation in progress.
#include "session_persistence/operation_record.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/core.h>

#include "session_persistence/json_database.hpp"
#include "swarmkeep/base/json_tree.hpp"
#include "swarmkeep/base/quote.hpp"

namespace swarmkeep::session_persistence {

namespace {

using Node = base::JsonValue;

// Turns the record of an operation into one JSON object and back. Both directions split on the
// kind: a removal holds the common members and perhaps delete_files, while a readd also holds its
// target, its settings and its optional lists. Reading builds a tree, and parse_fields then takes
// members out of it through small helpers that check the kind of each; the first error ends the
// read. Paths, tracker URLs and the operation text are percent-encoded before they are quoted and
// decoded on the way back, so bytes that are not valid UTF-8 survive.
std::string quoted_bytes(std::string_view bytes) { return base::json_quoted(percent_encode(bytes)); }

// The one member of that name, or why there is none.
base::Result<const Node*> member(const Node& object, std::string_view name) {
    const Node* found = nullptr;
    for (std::size_t i = 0; i < object.keys.size(); ++i) {
        if (object.keys[i] == name) {
            // Refused even when both values are equal; the loop therefore runs on to the last key.
            if (found != nullptr) {
                return base::fail(fmt::format("duplicate field `{}`", name));
            }
            found = &object.items[i];
        }
    }
    // Absence is an error here, so a successful result is never a null pointer and callers
    // dereference it without a test. A member that may be absent has to be looked for in the keys
    // first.
    if (found == nullptr) {
        return base::fail(fmt::format("missing field `{}`", name));
    }
    return found;
}

base::Result<std::string> bytes_member(const Node& object, std::string_view name) {
    auto m = member(object, name);
    if (!m) {
        return std::unexpected(std::move(m.error()));
    }
    // A value that is not a string and a string with a bad escape both end as none, and so share
    // one error.
    std::optional<std::string> bytes = (*m)->kind == Node::Kind::string ? percent_decode((*m)->string) : std::nullopt;
    if (!bytes) {
        return base::fail(fmt::format("`{}` must be percent-encoded text", name));
    }
    return std::move(*bytes);
}

base::Result<bool> bool_member(const Node& object, std::string_view name) {
    auto m = member(object, name);
    if (!m) {
        return std::unexpected(std::move(m.error()));
    }
    if ((*m)->kind != Node::Kind::boolean) {
        return base::fail(fmt::format("`{}` must be a boolean", name));
    }
    return (*m)->boolean;
}

// Covers the whole uint64 range; a caller that needs a narrower type checks the limit itself
// before it casts.
std::optional<std::uint64_t> as_unsigned(const Node& n) {
    if (n.kind == Node::Kind::int64 && n.int64 >= 0) {
        return static_cast<std::uint64_t>(n.int64);
    }
    if (n.kind == Node::Kind::uint64) {
        return n.uint64;
    }
    return std::nullopt;
}

// Three outcomes: an error, a success holding an unset optional for null, and a success holding a
// list, which may be empty. Callers must not confuse the last two.
base::Result<std::optional<std::vector<std::size_t>>> only_files_member(const Node& object) {
    auto m = member(object, "only_files");
    if (!m) {
        return std::unexpected(std::move(m.error()));
    }
    if ((*m)->kind == Node::Kind::null) {
        return std::optional<std::vector<std::size_t>>();
    }
    const auto refused = [] { return base::fail("`only_files` must be null or an array of file indices"); };
    if ((*m)->kind != Node::Kind::array) {
        return refused();
    }
    std::vector<std::size_t> files;
    for (const Node& n : (*m)->items) {
        const auto index = as_unsigned(n);
        // The limit matters where size_t is narrower than 64 bits: with 32 bits, 4294967296 would
        // otherwise be cast to 0 and pick the first file.
        if (!index || *index > std::numeric_limits<std::size_t>::max()) {
            return refused();
        }
        files.push_back(static_cast<std::size_t>(*index));
    }
    return std::optional(std::move(files));
}

// Order and grouping are kept as written, with repeated URLs and empty tiers included:
// [["a","b"],[]] gives a tier of two and a tier of none.
base::Result<std::optional<std::vector<std::vector<std::string>>>> tiers_member(const Node& object) {
    auto m = member(object, "tracker_tiers");
    if (!m) {
        return std::unexpected(std::move(m.error()));
    }
    using Tiers = std::vector<std::vector<std::string>>;
    if ((*m)->kind == Node::Kind::null) {
        return std::optional<Tiers>();
    }
    const auto refused = [] { return base::fail("`tracker_tiers` must be null or an array of arrays of URLs"); };
    if ((*m)->kind != Node::Kind::array) {
        return refused();
    }
    Tiers tiers;
    for (const Node& tier : (*m)->items) {
        if (tier.kind != Node::Kind::array) {
            return refused();
        }
        // The reference holds for this pass only; the next emplace_back may move the tiers.
        auto& urls = tiers.emplace_back();
        for (const Node& url : tier.items) {
            std::optional<std::string> text =
                url.kind == Node::Kind::string ? percent_decode(url.string) : std::nullopt;
            if (!text) {
                return refused();
            }
            urls.push_back(std::move(*text));
        }
    }
    return std::optional(std::move(tiers));
}

base::Result<OperationRecord> parse_fields(const Node& root) {
    OperationRecord r;
    // The kind is read first because it decides which of the other members are required.
    auto kind = member(root, "kind");
    if (!kind) {
        return std::unexpected(std::move(kind.error()));
    }
    if ((*kind)->kind == Node::Kind::string && (*kind)->string == "readd") {
        r.kind = OperationRecord::Kind::readd;
    } else if ((*kind)->kind == Node::Kind::string && (*kind)->string == "removal") {
        r.kind = OperationRecord::Kind::removal;
    } else {
        return base::fail("`kind` must be \"readd\" or \"removal\"");
    }
    auto id = member(root, "id");
    if (!id) {
        return std::unexpected(std::move(id.error()));
    }
    const auto id_value = as_unsigned(**id);
    // Tested before the cast, which would otherwise cut a larger number down to the id of some
    // other torrent.
    if (!id_value || *id_value > std::numeric_limits<TorrentId>::max()) {
        return base::fail("`id` must be a torrent id");
    }
    r.id = static_cast<TorrentId>(*id_value);
    auto hash = member(root, "info_hash");
    if (!hash) {
        return std::unexpected(std::move(hash.error()));
    }
    const bool hex = (*hash)->kind == Node::Kind::string && (*hash)->string.size() == 40;
    // A value of the wrong kind or length is replaced by an empty string for this call; the hex
    // test below refuses it whatever from_hex returns.
    auto parsed_hash = swarmkeep_bencode::Id20::from_hex(hex ? (*hash)->string : std::string());
    if (!hex || !parsed_hash) {
        return base::fail("`info_hash` must be 40 hexadecimal digits");
    }
    r.info_hash = *parsed_hash;
    auto from = bytes_member(root, "from");
    if (!from) {
        return std::unexpected(std::move(from.error()));
    }
    r.from = std::filesystem::path(std::move(*from));
    if (r.kind == OperationRecord::Kind::removal) {
        // The keys are searched first because bool_member fails on an absent member, and here
        // absence is allowed and leaves the field at its default. A repeated member still fails in
        // bool_member.
        if (std::ranges::find(root.keys, "delete_files") != root.keys.end()) {
            auto files = bool_member(root, "delete_files");
            if (!files) {
                return std::unexpected(std::move(files.error()));
            }
            r.delete_files = *files;
        }
        // A removal ends here, so members that belong to a readd are neither required nor checked
        // in it.
        return r;
    }
    auto operation = bytes_member(root, "operation");
    // When operation failed, its error is copied into to, so the one test below covers both and
    // *operation is reached only when it holds a value.
    auto to = operation ? bytes_member(root, "to") : base::Result<std::string>(std::unexpect, operation.error());
    if (!to) {
        return std::unexpected(std::move(to.error()));
    }
    r.operation = std::move(*operation);
    r.to = std::filesystem::path(std::move(*to));
    auto paused = bool_member(root, "paused");
    if (!paused) {
        return std::unexpected(std::move(paused.error()));
    }
    r.paused = *paused;
    auto check = bool_member(root, "check_when_paused");
    if (!check) {
        return std::unexpected(std::move(check.error()));
    }
    r.check_when_paused = *check;
    auto only = only_files_member(root);
    if (!only) {
        return std::unexpected(std::move(only.error()));
    }
    // The inner optional is moved as it is: null in the text stays unset in the record.
    r.only_files = std::move(*only);
    auto tiers = tiers_member(root);
    if (!tiers) {
        return std::unexpected(std::move(tiers.error()));
    }
    r.tracker_tiers = std::move(*tiers);
    return r;
}

}  // namespace

// Has to write each member that parse_fields requires for the kind, including null for an unset
// list, because the reader treats a missing member as an error.
std::string serialize_operation(const OperationRecord& record) {
    std::string out = "{\"kind\":";
    out += record.kind == OperationRecord::Kind::readd ? "\"readd\"" : "\"removal\"";
    out += ",\"id\":" + std::to_string(record.id);
    out += ",\"info_hash\":" + base::json_quoted(record.info_hash.to_hex());
    out += ",\"from\":" + quoted_bytes(record.from.native());
    // Written only when false. The reader leaves the field at its default when the member is
    // absent, so the round trip needs that default to be true.
    if (record.kind == OperationRecord::Kind::removal && !record.delete_files) {
        out += ",\"delete_files\":false";
    }
    if (record.kind == OperationRecord::Kind::readd) {
        out += ",\"operation\":" + quoted_bytes(record.operation);
        out += ",\"to\":" + quoted_bytes(record.to.native());
        // The std::string is needed: two plain character pointers cannot be added.
        out += std::string(",\"paused\":") + (record.paused ? "true" : "false");
        out += std::string(",\"check_when_paused\":") + (record.check_when_paused ? "true" : "false");
        out += ",\"only_files\":";
        if (!record.only_files) {
            out += "null";
        } else {
            out += '[';
            for (std::size_t i = 0; i < record.only_files->size(); ++i) {
                out += (i == 0 ? "" : ",") + std::to_string((*record.only_files)[i]);
            }
            out += ']';
        }
        out += ",\"tracker_tiers\":";
        if (!record.tracker_tiers) {
            out += "null";
        } else {
            out += '[';
            for (std::size_t t = 0; t < record.tracker_tiers->size(); ++t) {
                // The opening bracket carries the comma between tiers, so tiers {a, b} and {c}
                // come out as [["a","b"],["c"]].
                out += t == 0 ? "[" : ",[";
                const auto& tier = (*record.tracker_tiers)[t];
                for (std::size_t u = 0; u < tier.size(); ++u) {
                    out += (u == 0 ? "" : ",") + quoted_bytes(tier[u]);
                }
                out += ']';
            }
            out += ']';
        }
    }
    out += '}';
    return out;
}

base::Result<OperationRecord> parse_operation(std::string_view text) {
    auto tree = base::parse_json_tree(text, base::JsonInfinity::refuse);
    if (!tree) {
        return base::fail(fmt::format("{} at byte {}", tree.error().message, tree.error().offset));
    }
    // parse_fields looks members up by key, so any other top-level value is refused here with a
    // clearer error than a missing field.
    if (tree->kind != Node::Kind::object) {
        return base::fail("expected an object at the top level");
    }
    // The record owns copies of all it needs, so the tree may go when this returns.
    return parse_fields(*tree);
}

}  // namespace swarmkeep::session_persistence
