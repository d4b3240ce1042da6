/*
 * Reads version 2 torrents and magnet links and turns them into forms that v1-style code can work
 * with. For a torrent, parse_torrent_v2 collects the piece layers, parse_v2_info reads the info
 * dictionary and its file tree, and build_layout checks the layers against the file roots and
 * yields one flat piece list. From that result v1_info builds a v1-shaped info dictionary, while
 * V2Layout hands out a verifier per piece, fed through update and closed by one finish. The magnet
 * functions stand apart and work on the link text alone. Parse failures travel upward as error
 * values, and "not a v2 torrent" is an empty success, not an error.
 */
#include "bittorrent/v2.hpp"

#include <fmt/core.h>

#include <limits>

#include "bittorrent/detail/bencode_scan.hpp"
#include "bittorrent/detail/text.hpp"
#include "bittorrent/torrent_create.hpp"
#include "swarmkeep/base/hex.hpp"
#include "swarmkeep/base/quote.hpp"
#include "swarmkeep/bencode/sha.hpp"

namespace bittorrent::v2 {

namespace scan = detail::bencode_scan;
using swarmkeep::base::Error;
using swarmkeep::base::fail;

namespace {

// Changes only the bytes a to z, whatever the locale, so read_btih can give both of its readers
// upper-case input.
std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

// Two digits make one byte, so "1f" gives 1 * 16 + 15 = 31. An odd length or a non-digit fails the
// whole text, but empty text succeeds with an empty buffer, so callers must check the size
// themselves.
std::optional<ByteBuffer> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    ByteBuffer out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = swarmkeep::base::hex_digit_value(text[i]);
        const int lo = swarmkeep::base::hex_digit_value(text[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<std::byte>(hi * 16 + lo));
    }
    return out;
}

// The length alone picks the encoding: 40 characters are read as hex (2 per byte), 32 as base32 (5
// bits each, 160 bits), both giving 20 bytes. Any other length is no hash.
std::optional<Id20> read_btih(std::string_view text) {
    const std::string upper = ascii_upper(text);
    if (upper.size() == 40) {
        auto id = Id20::from_hex(upper);
        return id ? std::optional<Id20>(*id) : std::nullopt;
    }
    if (upper.size() == 32) {
        // 32 characters of the alphabet give exactly 20 bytes; any "=" among them
        // leaves fewer, and the reader refuses it.
        auto id = swarmkeep_bencode::id20_from_base32(upper);
        return id ? std::optional<Id20>(*id) : std::nullopt;
    }
    return std::nullopt;
}

// Accepts exactly 68 hex digits: the prefix bytes 0x12 and 0x20, then the 32 bytes of the hash.
// The size test comes before the indexing, which would otherwise read past a short buffer.
std::optional<Id32> read_btmh(std::string_view text) {
    const auto bytes = decode_hex(text);
    if (!bytes || bytes->size() != 34 || (*bytes)[0] != std::byte{0x12} || (*bytes)[1] != std::byte{0x20}) {
        return std::nullopt;
    }
    return Id32::from_bytes(ByteView(*bytes).subspan(2));
}

// The parameters of a link after "magnet:?", split at "&".
std::vector<std::string_view> magnet_params(std::string_view magnet) {
    std::vector<std::string_view> params;
    // The link must already be known to start with "magnet:?"; substr throws on a text shorter
    // than those 8 characters. The returned views point into the link and live only as long as it
    // does.
    std::string_view rest = magnet.substr(std::string_view("magnet:?").size());
    for (;;) {
        const auto amp = rest.find('&');
        params.push_back(rest.substr(0, amp));
        // The last parameter has no "&" after it, so it is stored before the loop ends. An empty
        // tail therefore still gives one empty entry, which the callers' prefix tests pass over.
        if (amp == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(amp + 1);
    }
    return params;
}

// Used for the file names in error messages; the file records themselves keep the separate
// components.
std::string join_path(const std::vector<std::string>& components) {
    std::string out;
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i != 0) {
            out.push_back('/');
        }
        out += components[i];
    }
    return out;
}

// Clearing the lowest set bit leaves zero only for a power of two: 16 & 15 is 0, but 12 & 11 is 8.
// Zero would pass that test too, hence the separate check.
bool is_power_of_two(std::uint64_t n) noexcept { return n != 0 && (n & (n - 1)) == 0; }

// Rounds up without forming a + b - 1, which could overflow for a huge file length: 9 over 4 gives
// 2 + 1 = 3, and 0 gives 0. b must not be zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

Error error_from_display(std::string message) { return Error(std::move(message)); }

// A link may carry both hashes, one per kind. When a kind occurs more than once the last readable
// value wins, and an unreadable one leaves the earlier value in place. A text that is no magnet
// link gives neither.
MagnetInfoHashes magnet_info_hashes(std::string_view magnet) {
    MagnetInfoHashes out;
    if (!magnet.starts_with("magnet:?")) {
        return out;
    }
    for (const std::string_view param : magnet_params(magnet)) {
        std::string_view value;
        if (param.starts_with("xt=")) {
            value = param.substr(3);
        } else if (param.starts_with("xt.1=")) {
            value = param.substr(5);
        } else {
            continue;
        }
        if (value.starts_with("urn:btih:")) {
            if (auto h = read_btih(value.substr(9))) {
                out.v1 = *h;
            }
        } else if (value.starts_with("urn:btmh:")) {
            if (auto h = read_btmh(value.substr(9))) {
                out.v2 = *h;
            }
        }
    }
    return out;
}

std::string v1_compatible_magnet(std::string_view magnet) {
    const MagnetInfoHashes hashes = magnet_info_hashes(magnet);
    std::optional<Id20> hash = hashes.v1;
    if (!hash && hashes.v2) {
        // Without a v1 hash, the first 20 of the 32 v2 bytes serve in its place, the truncated
        // form BEP 52 uses where only 20 bytes fit.
        hash = Id20::from_bytes(hashes.v2->bytes().first(20));
    }
    if (!hash) {
        return std::string(magnet);
    }
    const std::string hex = hash->to_hex();
    // A link that already holds the hash in the spelling to_hex writes is returned untouched, with
    // all its parameters. A base32 hash does not match here, so such a link is rebuilt below.
    if (magnet.find("xt=urn:btih:" + hex) != std::string_view::npos) {
        return std::string(magnet);
    }
    std::string out = "magnet:?xt=urn:btih:" + hex;
    // A hash was found, so the link has the prefix magnet_params relies on. Only parameters
    // starting with tr=, dn= or so= are carried over, still in their encoded form and original
    // order; the old xt entries must go because the new one replaces them.
    for (const std::string_view param : magnet_params(magnet)) {
        if (param.starts_with("tr=") || param.starts_with("dn=") || param.starts_with("so=")) {
            out.push_back('&');
            out += param;
        }
    }
    return out;
}

// Hashes the bytes exactly as passed, so they must be the raw info dictionary with nothing after
// it; a re-encoded copy could give another hash. A hybrid torrent, with both "pieces" and meta
// version 2, gets both hashes.
InfoHashes info_hashes(ByteView info_bytes) {
    InfoHashes out;
    if (scan::dict_value(info_bytes, "pieces")) {
        out.v1 = swarmkeep_bencode::sha1(info_bytes).to_hex();
    }
    const auto mv = scan::dict_value(info_bytes, "meta version");
    // Compares the raw bencoded integer, so no number has to be parsed.
    if (mv && swarmkeep_bencode::as_text(*mv) == "i2e") {
        out.v2 = swarmkeep_bencode::sha256(info_bytes).to_hex();
    }
    return out;
}

// Walks the tree depth first: a named key is a folder or file name and leads one level down, and
// an empty key holds the properties of the file that path names. For a/b.txt the calls see the
// keys "a", "b.txt" and "", and the file is added with path {a, b.txt}. On failure, files may
// already hold earlier entries, so the caller must drop it.
swarmkeep::base::Status parse_file_tree(ByteView node, std::vector<std::string>& path, std::vector<V2File>& files) {
    scan::DictWalker walker(node);
    while (const auto entry = walker.next()) {
        if (!entry->key.empty()) {
            std::string component = detail::utf8_lossy(entry->key);
            // A component becomes part of a path, so names that would step to another folder or
            // split into several are refused. The test runs on the decoded text, the same text
            // that is stored.
            if (component == "." || component == ".." || component.find('/') != std::string::npos ||
                component.find('\\') != std::string::npos) {
                return fail("v2 file tree has an illegal path component " + swarmkeep::base::debug_quoted(component));
            }
            if (entry->value.empty() || entry->value[0] != std::byte{'d'}) {
                return fail("v2 file tree entry " + swarmkeep::base::debug_quoted(component) + " is not a dictionary");
            }
            path.push_back(std::move(component));
            auto walked = parse_file_tree(entry->value, path, files);
            // Popped before the result is checked, so path is back to this level's folder on
            // success and failure alike.
            path.pop_back();
            if (!walked) {
                return walked;
            }
            continue;
        }
        // A file with no path at all (the empty key right under "file tree")
        // would name the torrent's own folder; BEP 52 has no such file.
        if (path.empty()) {
            return fail("v2 file tree has a file without a name");
        }
        const std::string joined = join_path(path);
        const auto length_raw = scan::dict_value(entry->value, "length");
        const auto length = length_raw ? scan::read_int(*length_raw) : std::nullopt;
        if (!length || *length < 0) {
            return fail("v2 file " + joined + " has no length");
        }
        std::optional<Id32> root;
        if (const auto root_raw = scan::dict_value(entry->value, "pieces root")) {
            const auto s = scan::read_string(*root_raw, 0);
            // The string must fill the whole value. Anything else counts as no root, which the
            // check below refuses unless the file is empty.
            if (s && s->end == root_raw->size()) {
                if (s->bytes.size() != 32) {
                    return fail("v2 file " + joined + " has a malformed pieces root");
                }
                root = Id32::from_bytes(s->bytes);
            }
        }
        if (!root && *length != 0) {
            return fail("v2 file " + joined + " has no pieces root");
        }
        // An empty file has no data to hash: a root given for it anyway is ignored,
        // so that it adds no piece and the layout stays in step with the v1 view.
        if (*length == 0) {
            root.reset();
        }
        files.push_back(V2File{path, static_cast<std::uint64_t>(*length), root});
    }
    return {};
}

// Three outcomes: an error for a broken v2 dictionary, an empty optional when there is no integer
// "meta version" (a plain v1 torrent), and otherwise the parsed info.
Result<std::optional<V2Info>> parse_v2_info(ByteView info_bytes) {
    const auto end = scan::skip_value(info_bytes, 0);
    if (!end) {
        return fail("info dictionary is not valid bencode");
    }
    // Bytes after the dictionary are cut off here, because the SHA-256 below and the kept
    // info_bytes must cover the dictionary alone.
    const ByteView info = info_bytes.first(*end);

    const auto mv_raw = scan::dict_value(info, "meta version");
    const auto mv = mv_raw ? scan::read_int(*mv_raw) : std::nullopt;
    if (!mv) {
        return std::optional<V2Info>{};
    }
    if (*mv != 2) {
        return fail(fmt::format("unsupported meta version {}; only v2 is defined", *mv));
    }

    const auto pl_raw = scan::dict_value(info, "piece length");
    const auto pl = pl_raw ? scan::read_int(*pl_raw) : std::nullopt;
    // The upper bound keeps the later cast to 32 bits from losing digits.
    if (!pl || *pl < 0 || *pl > std::numeric_limits<std::uint32_t>::max()) {
        return fail("v2 torrent has no usable piece length");
    }
    // build_layout divides the piece length by block_size and treats each piece as a full subtree
    // of the file's hash tree, which needs at least one block and a power of two.
    if (*pl < block_size || !is_power_of_two(static_cast<std::uint64_t>(*pl))) {
        return fail(fmt::format("invalid v2 piece length {}: must be a power of two and at least {}", *pl, block_size));
    }

    V2Info out;
    out.piece_length = static_cast<std::uint32_t>(*pl);
    // Stays when the name is missing or is not a string; neither case fails the parse.
    out.name = "(unnamed torrent)";
    if (const auto name_raw = scan::dict_value(info, "name")) {
        const auto s = scan::read_string(*name_raw, 0);
        if (s && s->end == name_raw->size()) {
            out.name = detail::utf8_lossy(s->bytes);
        }
    }

    const auto tree = scan::dict_value(info, "file tree");
    if (!tree || tree->empty() || (*tree)[0] != std::byte{'d'}) {
        return fail("v2 torrent has no file tree");
    }
    std::vector<std::string> path;
    if (auto walked = parse_file_tree(*tree, path, out.files); !walked) {
        return std::unexpected(std::move(walked.error()));
    }
    if (out.files.empty()) {
        return fail("v2 file tree contains no files");
    }

    out.has_v1 = scan::dict_value(info, "pieces").has_value();
    const auto priv_raw = scan::dict_value(info, "private");
    const auto priv = priv_raw ? scan::read_int(*priv_raw) : std::nullopt;
    // Only the integer 1 makes the torrent private; a missing key or another value does not.
    out.is_private = priv && *priv == 1;
    out.info_hash_v2 = swarmkeep_bencode::sha256(info);
    out.info_bytes.assign(info.begin(), info.end());
    return std::optional<V2Info>(std::move(out));
}

// Each piece belongs to one file, and pieces follow file order. A file longer than one piece takes
// its piece hashes from the layers, after they are proven against its root; a shorter one uses the
// root itself as its only piece hash.
Result<V2Meta> build_layout(V2Info info, const PieceLayers& layers) {
    const std::uint64_t piece_length = info.piece_length;
    const std::uint64_t blocks_per_piece = piece_length / block_size;
    const Id32 pad = zero_subtree_root(blocks_per_piece);
    std::vector<V2Piece> pieces;
    for (std::size_t index = 0; index < info.files.size(); ++index) {
        const V2File& file = info.files[index];
        // Only empty files lack a root after parsing. They add no piece but still count in index,
        // which refers to info.files.
        if (!file.pieces_root) {
            continue;
        }
        const std::uint64_t blocks = ceil_div(file.length, block_size);
        const std::uint64_t piece_count = ceil_div(file.length, piece_length);
        const auto layer = layers.find(*file.pieces_root);
        if (blocks > blocks_per_piece) {
            if (layer == layers.end()) {
                return fail("v2 torrent has no piece layers entry for " + join_path(file.components));
            }
            const std::vector<Id32>& hashes = layer->second;
            if (hashes.size() != piece_count) {
                return fail(fmt::format("v2 piece layers entry for {} has {} hashes, expected {}",
                                        join_path(file.components), hashes.size(), piece_count));
            }
            std::vector<Id32> padded = hashes;
            // The tree above the pieces must be full, so the missing pieces at its end get the
            // hash of an all-padding piece. With 4 blocks per piece, a file of 9 blocks has 3
            // piece hashes; 9 rounds up to 16 blocks, 16 / 4 = 4, and one pad is added.
            padded.resize(next_power_of_two(blocks) / blocks_per_piece, pad);
            if (torrent_create::merkle_root(padded) != *file.pieces_root) {
                return fail("v2 piece layers for " + join_path(file.components) + " do not hash to its pieces root");
            }
            for (std::uint64_t k = 0; k < piece_count; ++k) {
                // Only the last piece can be short: 70000 bytes in pieces of 32768 give 32768,
                // 32768 and 4464. The layer hash of a short piece still covers a full subtree, so
                // its pad count stays blocks_per_piece.
                const std::uint64_t left = file.length - k * piece_length;
                pieces.push_back(V2Piece{index, static_cast<std::uint32_t>(std::min(piece_length, left)), hashes[k],
                                         blocks_per_piece});
            }
            continue;
        }
        if (layer != layers.end()) {
            return fail("v2 file " + join_path(file.components) +
                        " fits in one piece but still has a piece layers entry");
        }
        // Here the root covers only the file's own blocks, rounded up to a power of two, and not a
        // full piece: 3 blocks are padded to 4 even if a piece holds 16. A single block needs no
        // padding, as its hash is the root.
        const std::uint64_t pad_blocks = file.length <= block_size ? 1 : next_power_of_two(blocks);
        pieces.push_back(V2Piece{index, static_cast<std::uint32_t>(file.length), *file.pieces_root, pad_blocks});
    }
    return V2Meta{std::move(info), V2Layout(std::move(pieces))};
}

// An empty optional means a torrent without v2 data; callers must tell it apart from an error.
Result<std::optional<V2Meta>> parse_torrent_v2(ByteView torrent_bytes) {
    const auto info = scan::dict_value(torrent_bytes, "info");
    if (!info) {
        return fail("torrent has no info dictionary");
    }
    PieceLayers layers;
    if (const auto raw = scan::dict_value(torrent_bytes, "piece layers");
        raw && !raw->empty() && (*raw)[0] == std::byte{'d'}) {
        scan::DictWalker walker(*raw);
        while (const auto entry = walker.next()) {
            // Entries with an odd-sized key or a non-string value are skipped. If a file needed
            // one, build_layout fails later for want of its layer.
            if (entry->key.size() != 32) {
                continue;
            }
            const auto s = scan::read_string(entry->value, 0);
            if (!s || s->end != entry->value.size()) {
                continue;
            }
            if (s->bytes.size() % 32 != 0) {
                return fail("a piece layers entry is not a whole number of hashes");
            }
            std::vector<Id32> hashes;
            hashes.reserve(s->bytes.size() / 32);
            for (std::size_t i = 0; i < s->bytes.size(); i += 32) {
                // The size was checked to be a multiple of 32, so each slice is full and the
                // result can be dereferenced.
                hashes.push_back(*Id32::from_bytes(s->bytes.subspan(i, 32)));
            }
            layers.insert_or_assign(*Id32::from_bytes(entry->key), std::move(hashes));
        }
    }
    auto parsed = parse_v2_info(*info);
    if (!parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    if (!*parsed) {
        return std::optional<V2Meta>{};
    }
    auto meta = build_layout(std::move(**parsed), layers);
    if (!meta) {
        return std::unexpected(std::move(meta.error()));
    }
    return std::optional<V2Meta>(std::move(*meta));
}

// Padding entries make each file with data start on a piece boundary, as v2 pieces do, so piece
// numbers mean the same in this dictionary and in meta.layout.
BencodeValue v1_info(const V2Meta& meta) {
    const V2Info& info = meta.info;
    // The last file with data gets no padding, since nothing after it needs aligning; empty files
    // may still follow it. The start value matches no index.
    std::size_t last_with_data = info.files.size();
    for (std::size_t i = 0; i < info.files.size(); ++i) {
        if (info.files[i].length > 0) {
            last_with_data = i;
        }
    }
    BencodeValue::List files;
    for (std::size_t i = 0; i < info.files.size(); ++i) {
        const V2File& file = info.files[i];
        files.push_back(torrent_create::file_entry(file.length, file.components));
        if (file.length > 0 && i != last_with_data) {
            // A file of 40000 bytes with pieces of 32768 leaves 7232 in its last piece, so the
            // padding is 25536. The outer remainder turns a full piece of padding into 0 when the
            // length already fits exactly.
            const std::uint64_t padding = (info.piece_length - file.length % info.piece_length) % info.piece_length;
            if (padding != 0) {
                files.push_back(torrent_create::padding_file_entry(padding));
            }
        }
    }
    BencodeValue::Dict dict;
    dict.emplace_back("files", std::move(files));
    dict.emplace_back("name", BencodeValue(info.name));
    dict.emplace_back("piece length", BencodeValue(static_cast<BencodeValue::Int>(info.piece_length)));
    // Zero bytes fill the 20 per piece that the v1 form requires, which keeps the piece count
    // right. They are no real hashes, so pieces must be checked with V2Layout's verifiers.
    dict.emplace_back("pieces", BencodeValue(std::string(meta.layout.pieces.size() * 20, '\0')));
    dict.emplace_back("private", BencodeValue(info.is_private ? 1 : 0));
    return BencodeValue(std::move(dict));
}

// --- piece verification ---

V2PieceVerifier::V2PieceVerifier(const V2Piece& piece)
    : m_remaining(piece.real_len), m_expected(piece.hash), m_pad_blocks(piece.pad_blocks) {
    m_block.reserve(block_size);
}

// Takes chunks of any size: a partial block waits in m_block until later calls fill it, then
// becomes one leaf. Bytes beyond the piece's real length are ignored.
void V2PieceVerifier::update(std::span<const std::byte> bytes) {
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), m_remaining));
    m_remaining -= take;
    bytes = bytes.first(take);
    while (!bytes.empty()) {
        const std::size_t n = std::min<std::size_t>(bytes.size(), block_size - m_block.size());
        m_block.insert(m_block.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        bytes = bytes.subspan(n);
        if (m_block.size() == block_size) {
            m_leaves.push_back(swarmkeep_bencode::sha256(m_block));
            m_block.clear();
        }
    }
}

// Gives its answer once; a repeated call returns false, because the leaves have already been
// padded. A piece that received no data fails as well.
bool V2PieceVerifier::finish() {
    if (m_finished) {
        return false;
    }
    m_finished = true;
    if (!m_block.empty()) {
        m_leaves.push_back(swarmkeep_bencode::sha256(m_block));
        m_block.clear();
    }
    if (m_leaves.empty()) {
        return false;
    }
    // Fills up with default-valued leaves to the subtree size the expected hash was made with. A
    // last piece holding 1 block with 4 blocks per piece gets 3 of them; without these the root
    // would not match even for correct data.
    const std::uint64_t target = next_power_of_two(std::max<std::uint64_t>(m_leaves.size(), m_pad_blocks));
    m_leaves.resize(static_cast<std::size_t>(target));
    return torrent_create::merkle_root(m_leaves) == m_expected;
}

std::string V2Layout::debug_text() const { return fmt::format("V2Layout {{ pieces: {} }}", pieces.size()); }

// An index past the last piece gives null, so callers must test the pointer. Each call makes a
// fresh verifier, good for one pass over the piece.
std::unique_ptr<swarmkeep::PieceVerifier> V2Layout::piece_verifier(std::uint32_t piece_index) const {
    if (piece_index >= pieces.size()) {
        return nullptr;
    }
    return std::make_unique<V2PieceVerifier>(pieces[piece_index]);
}

}  // namespace bittorrent::v2
