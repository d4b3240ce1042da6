#include "bittorrent/v2_engine.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/bencode_scan.hpp"

#include "bittorrent/v2_hashes.hpp"
#include "bittorrent/v2_magnet.hpp"
#include "swarmkeep/base/log.hpp"

namespace bittorrent::v2 {

namespace {

constexpr std::string_view k_log_target = "ferrowisp_gui::bittorrent::v2";
namespace scan = core::bencode_scan;

// Where the engine form of a v2-only torrent keeps the torrent's own info
// dictionary (beside "info" in a .torrent, inside the view for a magnet link's
// torrent), as a byte string so that the engine's strict reading never looks into
// it, and where a magnet's view keeps the piece layers its peers sent.
constexpr std::string_view original_info_key = "ferrowisp v2 info";
constexpr std::string_view piece_layers_key = "ferrowisp v2 piece layers";

using Entries = std::vector<std::pair<ByteView, ByteView>>;

ByteView as_bytes(std::string_view text) { return {reinterpret_cast<const std::byte*>(text.data()), text.size()}; }

// The bytes as a bencoded byte string.
ByteBuffer as_string(ByteView bytes) {
    const std::string length = std::to_string(bytes.size()) + ":";
    ByteBuffer out(as_bytes(length).begin(), as_bytes(length).end());
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

// A dictionary of these entries, keys in byte order as bencoding wants them.
ByteBuffer encode_dict(Entries entries) {
    std::ranges::sort(
        entries, [](const auto& a, const auto& b) { return std::ranges::lexicographical_compare(a.first, b.first); });
    ByteBuffer out;
    out.push_back(std::byte{'d'});
    for (const auto& [key, value] : entries) {
        const ByteBuffer encoded_key = as_string(key);
        out.insert(out.end(), encoded_key.begin(), encoded_key.end());
        out.insert(out.end(), value.begin(), value.end());
    }
    out.push_back(std::byte{'e'});
    return out;
}

bool key_is(ByteView key, std::string_view name) { return std::ranges::equal(key, as_bytes(name)); }

// The torrent a v2-only engine form was made from (its top-level entries with its
// own info dictionary back under "info"); nothing for other bytes.
std::optional<ByteBuffer> original_torrent(ByteView all) {
    const auto info = scan::dict_value(all, "info");
    std::optional<ByteView> stored = scan::dict_value(all, original_info_key);
    std::optional<ByteView> layers;
    if (!stored && info) {
        stored = scan::dict_value(*info, original_info_key);
        layers = scan::dict_value(*info, piece_layers_key);
    }
    const auto original_info = stored ? scan::read_bytes(*stored) : std::nullopt;
    if (!original_info) {
        return std::nullopt;
    }
    Entries entries;
    scan::DictWalker walk(all);
    while (const auto entry = walk.next()) {
        if (!key_is(entry->key, "info") && !key_is(entry->key, original_info_key) &&
            !(layers && key_is(entry->key, "piece layers"))) {
            entries.emplace_back(entry->key, entry->value);
        }
    }
    if (!walk.closed()) {
        return std::nullopt;
    }
    entries.emplace_back(as_bytes("info"), *original_info);
    if (layers) {
        entries.emplace_back(as_bytes("piece layers"), *layers);
    }
    return encode_dict(std::move(entries));
}

// What the engine runs a v2-only torrent from: its top-level entries (trackers,
// web seeds, piece layers) with the v1 view under "info", and its own info
// dictionary kept beside it so that a restart can rebuild everything else.
Result<ByteBuffer> engine_form(ByteView original, const V2Meta& meta) {
    auto view = v1_info(meta).encode();
    if (!view) {
        return std::unexpected(std::move(view.error()));
    }
    Entries entries;
    scan::DictWalker walk(original);
    std::optional<ByteView> info;
    while (const auto entry = walk.next()) {
        if (key_is(entry->key, "info")) {
            info = entry->value;
        } else if (!key_is(entry->key, original_info_key)) {
            entries.emplace_back(entry->key, entry->value);
        }
    }
    if (!walk.closed() || !info) {
        return swarmkeep::base::fail("the torrent file cannot be read as a dictionary");
    }
    const ByteBuffer original_info = as_string(*info);
    entries.emplace_back(as_bytes("info"), ByteView(*view));
    entries.emplace_back(as_bytes(original_info_key), ByteView(original_info));
    return encode_dict(std::move(entries));
}

// The engine options a v2-only torrent needs at every add and restore: known by
// the first 20 bytes of its v2 hash (as every v2 peer knows it), sending its own
// info dictionary to peers that ask for it, checked through its Merkle roots, and
// serving the padding after its last file to peers that pad that file too.
void v2_only_options(const V2Meta& meta, swarmkeep::session::AddParams& params) {
    params.info_hash_override = Id20::from_bytes(meta.info.info_hash_v2.bytes().first(20));
    params.info_bytes_override = std::make_shared<const ByteBuffer>(meta.info.info_bytes);
    params.piece_hash_provider = std::make_shared<VerifierHashProvider>(std::make_shared<V2Layout>(meta.layout));
    params.padded_tail = true;
}

// What every v2 torrent gets, at its add and at each restore: its answers to hash
// requests, and for a v2-only one the options above.
void v2_options(const V2Meta& meta, swarmkeep::session::AddParams& params) {
    auto hashes = std::make_shared<V2Hashes>(V2Hashes::from_meta(meta));
    if (!hashes->files.empty()) {
        params.v2_hashes = std::move(hashes);
    }
    if (!meta.info.has_v1) {
        v2_only_options(meta, params);
    }
}

}  // namespace

Result<ByteBuffer> view_with_original(ByteView view, const V2Meta& meta) {
    // Each file longer than one piece has a layer: its pieces' roots in order.
    std::map<std::uint64_t, std::string> layer_of;
    for (const V2Piece& piece : meta.layout.pieces) {
        layer_of[piece.file_index] += swarmkeep_bencode::as_text(piece.hash.bytes());
    }
    BencodeValue::Dict layers;
    for (const auto& [file, layer] : layer_of) {
        const bool several_pieces = layer.size() > 32;
        if (several_pieces && file < meta.info.files.size() && meta.info.files[file].pieces_root) {
            layers.emplace_back(swarmkeep_bencode::to_string(meta.info.files[file].pieces_root->bytes()),
                                BencodeValue(layer));
        }
    }
    auto layers_bytes = BencodeValue(std::move(layers)).encode();
    if (!layers_bytes) {
        return std::unexpected(std::move(layers_bytes.error()));
    }
    Entries entries;
    scan::DictWalker walk(view);
    while (const auto entry = walk.next()) {
        entries.emplace_back(entry->key, entry->value);
    }
    if (!walk.closed()) {
        return swarmkeep::base::fail("the v1 view cannot be read as a dictionary");
    }
    const ByteBuffer original_info = as_string(meta.info.info_bytes);
    entries.emplace_back(as_bytes(original_info_key), ByteView(original_info));
    entries.emplace_back(as_bytes(piece_layers_key), ByteView(*layers_bytes));
    return encode_dict(std::move(entries));
}

Result<swarmkeep::session::AddSource> prepare_torrent_add(ByteBuffer bytes, swarmkeep::session::AddParams& params) {
    // A stored torrent (a re-add) comes back in the form it was given to the engine.
    if (auto original = original_torrent(bytes)) {
        bytes = std::move(*original);
    }
    auto parsed = parse_torrent_v2(bytes);
    if (!parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    if (parsed->has_value()) {
        const V2Meta& meta = **parsed;
        if (!meta.info.has_v1) {
            auto form = engine_form(bytes, meta);
            if (!form) {
                return std::unexpected(std::move(form.error()));
            }
            bytes = std::move(*form);
        }
        v2_options(meta, params);
    }
    return swarmkeep::session::AddTorrentFileBytes{std::make_shared<const ByteBuffer>(std::move(bytes))};
}

Result<swarmkeep::session::AddSource> prepare_torrent_add(std::shared_ptr<const session::ParsedTorrentFile> file,
                                                          swarmkeep::session::AddParams& params) {
    if (original_torrent(*file->bytes)) {
        return prepare_torrent_add(ByteBuffer(*file->bytes), params);
    }
    if (!file->v2) {
        return std::unexpected(file->v2.error());
    }
    if (file->v2->has_value()) {
        const V2Meta& meta = **file->v2;
        if (!meta.info.has_v1) {
            auto form = engine_form(*file->bytes, meta);
            if (!form) {
                return std::unexpected(std::move(form.error()));
            }
            v2_options(meta, params);
            return swarmkeep::session::AddTorrentFileBytes{std::make_shared<const ByteBuffer>(std::move(*form)),
                                                           nullptr};
        }
        v2_options(meta, params);
    }
    swarmkeep::session::AddTorrentFileBytes out{file->bytes, nullptr};
    if (file->v1) {
        // Shares the file's ownership, so the reading's views stay valid.
        out.metainfo = std::shared_ptr<const swarmkeep_bencode::TorrentMetaV1>(file, &*file->v1);
    }
    return out;
}

void restore_torrent_hooks(const ByteBuffer& torrent_bytes, swarmkeep::session::AddParams& params) {
    const auto original = original_torrent(torrent_bytes);
    const auto parsed = parse_torrent_v2(original ? ByteView(*original) : ByteView(torrent_bytes));
    if (parsed && parsed->has_value()) {
        v2_options(**parsed, params);
    }
}

swarmkeep::session::AddSource prepare_magnet_add(std::string_view link, swarmkeep::session::AddParams& params) {
    const auto hashes = magnet_info_hashes(link);
    if (hashes.v2 && !hashes.v1) {
        swarmkeep::log::info(k_log_target, "resolving a v2-only magnet");
        auto magnet = std::make_shared<V2Magnet>();
        params.v2_magnet_hook = magnet;
        params.piece_hash_provider = std::make_shared<VerifierHashProvider>(magnet);
        params.padded_tail = true;
    }
    return swarmkeep::session::AddUrl{v1_compatible_magnet(link)};
}

}  // namespace bittorrent::v2
