// Reading .torrent files and info dictionaries into views over their bytes.
#include "swarmkeep/bencode/metainfo.hpp"

#include <limits>

#include <fmt/core.h>

#include "swarmkeep/bencode/decode.hpp"
#include "swarmkeep/bencode/errc.hpp"
#include "swarmkeep/bencode/sha.hpp"
#include "swarmkeep/bencode/value.hpp"
#include "swarmkeep/bencode/writer.hpp"

namespace swarmkeep_bencode {

using swarmkeep::base::Error;
using swarmkeep::base::Result;

namespace {

Error invalid(std::string message) { return make_error(Errc::invalid_metainfo, std::move(message)); }

// A lookup error in the info dictionary, read as a metainfo fault with the same text.
Error as_invalid(const Error& e, std::string_view prefix = {}) {
    return invalid(prefix.empty() ? e.message() : fmt::format("{}{}", prefix, e.message()));
}

Result<std::vector<ByteView>> string_list(const Dict& dict, std::string_view key) {
    auto list = dict.get_list(key);
    if (!list) {
        return std::unexpected(as_invalid(list.error()));
    }
    std::vector<ByteView> out;
    out.reserve((*list)->size());
    for (std::size_t i = 0; i < (*list)->size(); ++i) {
        const auto s = (**list)[i].if_bytes();
        if (!s) {
            return std::unexpected(invalid(fmt::format("\"{}\" element {}: expected a byte string, found {}", key, i,
                                                       type_name((**list)[i].type()))));
        }
        out.push_back(*s);
    }
    return out;
}

// The optional per-file keys shared by a "files" entry and a single-file info.
Result<void> read_file_extras(const Dict& dict, InfoFile& file) {
    auto attr = dict.find_bytes("attr");
    if (!attr) {
        return std::unexpected(as_invalid(attr.error()));
    }
    file.attr = *attr;
    if (file.attr) {
        file.attributes = FileAttributes::parse(*file.attr);
    }
    auto sha1_value = dict.find_bytes("sha1");
    if (!sha1_value) {
        return std::unexpected(as_invalid(sha1_value.error()));
    }
    file.sha1 = *sha1_value;
    auto md5 = dict.find_bytes("md5sum");
    if (!md5) {
        return std::unexpected(as_invalid(md5.error()));
    }
    file.md5sum = *md5;
    if (dict.find("symlink path") != nullptr) {
        auto link = string_list(dict, "symlink path");
        if (!link) {
            return std::unexpected(std::move(link.error()));
        }
        file.symlink_path = std::move(*link);
    }
    return {};
}

Result<std::uint64_t> file_length(const Dict& dict) {
    auto length = dict.get_integer("length");
    if (!length) {
        return std::unexpected(as_invalid(length.error()));
    }
    if (*length < 0) {
        return std::unexpected(invalid(fmt::format("file length {} is negative", *length)));
    }
    return static_cast<std::uint64_t>(*length);
}

Result<TorrentMetaV1Info> info_from_value(const Value& value) {
    const Dict* dict = value.if_dict();
    if (dict == nullptr) {
        return std::unexpected(invalid(fmt::format("info is not a dictionary but {}", type_name(value.type()))));
    }
    TorrentMetaV1Info info;
    info.raw = value.raw();

    auto name = dict->find_bytes("name");
    if (!name) {
        return std::unexpected(as_invalid(name.error()));
    }
    info.name = *name;

    auto piece_length = dict->get_integer("piece length");
    if (!piece_length) {
        return std::unexpected(as_invalid(piece_length.error()));
    }
    if (*piece_length < 1 || *piece_length > std::int64_t{max_piece_length}) {
        return std::unexpected(
            invalid(fmt::format("piece length {} is out of range (1 to {})", *piece_length, max_piece_length)));
    }
    info.piece_length = static_cast<std::uint32_t>(*piece_length);

    auto pieces = dict->get_bytes("pieces");
    if (!pieces) {
        return std::unexpected(as_invalid(pieces.error()));
    }
    if (pieces->size() % 20 != 0) {
        return std::unexpected(invalid(fmt::format("pieces is {} bytes long, not a multiple of 20", pieces->size())));
    }
    info.pieces = *pieces;

    // BEP 27: only the integer 1 makes a torrent private; any other value does not.
    if (const Value* p = dict->find("private")) {
        info.is_private = p->if_integer() == std::int64_t{1};
    }

    // The v2 fields are only carried for the v2 code, which judges them itself; a
    // v1 reader has no reason to refuse a torrent over them.
    if (const Value* version = dict->find("meta version")) {
        info.meta_version = version->if_integer();
    }
    if (const Value* tree = dict->find("file tree"); tree != nullptr && tree->is_dict()) {
        info.file_tree = tree->raw();
    }

    const Value* length = dict->find("length");
    const Value* files = dict->find("files");
    if (length != nullptr && files != nullptr) {
        return std::unexpected(invalid("info has both \"length\" and \"files\""));
    }
    if (length == nullptr && files == nullptr) {
        return std::unexpected(invalid("info has neither \"length\" nor \"files\""));
    }

    // Lengths are at most 2^63 - 1 each; keeping the sum there too leaves room for
    // every later offset computation in 64 bits.
    constexpr std::uint64_t total_limit = std::numeric_limits<std::int64_t>::max();
    if (length != nullptr) {
        InfoFile file;
        auto n = file_length(*dict);
        if (!n) {
            return std::unexpected(std::move(n.error()));
        }
        file.length = *n;
        if (auto extras = read_file_extras(*dict, file); !extras) {
            return std::unexpected(std::move(extras.error()));
        }
        info.total_length = file.length;
        info.files.push_back(std::move(file));
    } else {
        info.multi_file = true;
        auto list = dict->get_list("files");
        if (!list) {
            return std::unexpected(as_invalid(list.error()));
        }
        if ((*list)->empty()) {
            return std::unexpected(invalid("\"files\" is empty"));
        }
        info.files.reserve((*list)->size());
        for (std::size_t i = 0; i < (*list)->size(); ++i) {
            const std::string prefix = fmt::format("file {}: ", i);
            const Dict* entry = (**list)[i].if_dict();
            if (entry == nullptr) {
                return std::unexpected(
                    invalid(fmt::format("{}expected a dictionary, found {}", prefix, type_name((**list)[i].type()))));
            }
            InfoFile file;
            auto n = file_length(*entry);
            if (!n) {
                return std::unexpected(as_invalid(n.error(), prefix));
            }
            file.length = *n;
            auto path = string_list(*entry, "path");
            if (!path) {
                return std::unexpected(as_invalid(path.error(), prefix));
            }
            if (path->empty()) {
                return std::unexpected(invalid(prefix + "\"path\" is empty"));
            }
            file.path = std::move(*path);
            if (auto extras = read_file_extras(*entry, file); !extras) {
                return std::unexpected(as_invalid(extras.error(), prefix));
            }
            if (file.length > total_limit - info.total_length) {
                return std::unexpected(invalid("total length of the files is too large"));
            }
            file.offset = info.total_length;
            info.total_length += file.length;
            info.files.push_back(std::move(file));
        }
    }

    if (info.total_length == 0) {
        return std::unexpected(invalid("torrent holds no data (total length 0)"));
    }
    const std::uint64_t expected = (info.total_length - 1) / info.piece_length + 1;
    if (expected != info.pieces.size() / 20) {
        return std::unexpected(
            invalid(fmt::format("pieces holds {} hashes, but {} bytes in pieces of {} need {}", info.pieces.size() / 20,
                                info.total_length, info.piece_length, expected)));
    }
    return info;
}

void read_string_or_list(const Value* value, std::vector<ByteView>& out) {
    if (value == nullptr) {
        return;
    }
    if (const auto s = value->if_bytes()) {
        out.push_back(*s);
    } else if (const List* list = value->if_list()) {
        for (const Value& item : *list) {
            if (const auto url = item.if_bytes()) {
                out.push_back(*url);
            }
        }
    }
}

std::optional<ByteView> optional_bytes(const Dict& dict, std::string_view key) {
    const Value* v = dict.find(key);
    return v == nullptr ? std::nullopt : v->if_bytes();
}

}  // namespace

FileAttributes FileAttributes::parse(ByteView attr) noexcept {
    FileAttributes out;
    for (const std::byte b : attr) {
        switch (static_cast<char>(b)) {
        case 'p':
            out.padding = true;
            break;
        case 'x':
            out.executable = true;
            break;
        case 'h':
            out.hidden = true;
            break;
        case 'l':
            out.symlink = true;
            break;
        default:
            break;
        }
    }
    return out;
}

std::optional<Id20> TorrentMetaV1Info::piece_hash(std::uint32_t index) const noexcept {
    if (index >= piece_count()) {
        return std::nullopt;
    }
    return Id20::from_bytes(pieces.subspan(std::size_t{index} * 20, 20));
}

std::uint32_t TorrentMetaV1Info::piece_size(std::uint32_t index) const noexcept {
    const std::uint32_t count = piece_count();
    if (index >= count) {
        return 0;
    }
    if (index + 1 < count) {
        return piece_length;
    }
    const std::uint64_t rest = total_length - std::uint64_t{index} * piece_length;
    return static_cast<std::uint32_t>(rest);
}

Result<TorrentMetaV1Info> parse_info(ByteView info_bytes) {
    auto value = decode(info_bytes);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    return info_from_value(*value);
}

Result<TorrentMetaV1> parse_torrent(ByteView file_bytes) {
    auto value = decode(file_bytes);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    const Dict* dict = value->if_dict();
    if (dict == nullptr) {
        return std::unexpected(
            invalid(fmt::format("torrent file is not a dictionary but {}", type_name(value->type()))));
    }
    const Value* info_value = dict->find("info");
    if (info_value == nullptr) {
        return std::unexpected(invalid("torrent has no info dictionary"));
    }
    auto info = info_from_value(*info_value);
    if (!info) {
        return std::unexpected(std::move(info.error()));
    }

    TorrentMetaV1 meta;
    meta.bytes = file_bytes;
    meta.announce = optional_bytes(*dict, "announce");
    if (const Value* tiers = dict->find("announce-list")) {
        if (const List* list = tiers->if_list()) {
            for (const Value& tier : *list) {
                // Some creators write a flat list of URLs; each is then a tier of its own.
                std::vector<ByteView> urls;
                read_string_or_list(&tier, urls);
                if (tier.is_list() || !urls.empty()) {
                    meta.announce_list.push_back(std::move(urls));
                }
            }
        }
    }
    read_string_or_list(dict->find("url-list"), meta.url_list);
    read_string_or_list(dict->find("httpseeds"), meta.httpseeds);
    meta.comment = optional_bytes(*dict, "comment");
    meta.created_by = optional_bytes(*dict, "created by");
    meta.encoding = optional_bytes(*dict, "encoding");
    if (const Value* date = dict->find("creation date")) {
        meta.creation_date = date->if_integer();
    }
    if (const Value* layers = dict->find("piece layers"); layers != nullptr && layers->is_dict()) {
        meta.piece_layers = layers->raw();
    }

    meta.info = std::move(*info);
    meta.info_hash = sha1(meta.info.raw);
    if (meta.info.meta_version == std::int64_t{2}) {
        meta.info_hash_v2 = sha256(meta.info.raw);
    }
    return meta;
}

InfoHashes info_hashes(ByteView info_bytes) {
    InfoHashes out;
    auto value = decode(info_bytes);
    if (!value || !value->is_dict()) {
        return out;
    }
    const Dict& dict = *value->if_dict();
    if (dict.find("pieces") != nullptr) {
        out.v1 = sha1(info_bytes);
    }
    if (const Value* version = dict.find("meta version"); version != nullptr && version->if_integer() == 2) {
        out.v2 = sha256(info_bytes);
    }
    return out;
}

Result<ByteBuffer> torrent_file_from_info(ByteView info_bytes, std::span<const std::string> trackers) {
    ByteBuffer out;
    Writer w(out);
    w.begin_dict();
    w.key("announce").string(trackers.empty() ? std::string_view{} : std::string_view(trackers.front()));
    w.key("announce-list").begin_list().begin_list();
    for (const std::string& url : trackers) {
        w.string(url);
    }
    w.end().end();
    w.key("info").raw(info_bytes);
    w.end();
    if (auto done = w.finish(); !done) {
        return std::unexpected(std::move(done.error()));
    }
    return out;
}

}  // namespace swarmkeep_bencode
