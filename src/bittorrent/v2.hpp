// BitTorrent v2 and hybrid metadata (BEP 52): magnet topics, info hashes, the
// file tree and piece layers read and fully checked, the piece layout in which
// every piece carries the Merkle root it must produce, and the v1 view (BEP 47
// padding, placeholder SHA-1s) under which the engine runs a v2-only torrent.
// Pure functions: no state, no I/O, no logging; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bittorrent/merkle.hpp"
#include "swarmkeep/base/error.hpp"
#include "swarmkeep/bencode/bencode_value.hpp"
#include "swarmkeep/bencode/bytes.hpp"
#include "swarmkeep/bencode/id.hpp"
#include "swarmkeep/piece_verifier.hpp"

namespace bittorrent::v2 {

using swarmkeep::base::Result;
using swarmkeep_bencode::BencodeValue;
using swarmkeep_bencode::ByteBuffer;
using swarmkeep_bencode::ByteView;
using swarmkeep_bencode::Id20;
using swarmkeep_bencode::Id32;

// The hashes a magnet link names (the last valid topic of each kind).
struct MagnetInfoHashes {
    std::optional<Id20> v1;  // "urn:btih"
    std::optional<Id32> v2;  // "urn:btmh" (SHA2-256 multihash)
};

// The info hashes of an info dictionary as lower-case hex.
struct InfoHashes {
    std::optional<std::string> v1;  // SHA-1; when the dictionary has "pieces"
    std::optional<std::string> v2;  // SHA-256; when "meta version" is the integer 2
};

struct V2File {
    std::vector<std::string> components;  // outermost folder first, file name last
    std::uint64_t length = 0;
    std::optional<Id32> pieces_root;  // absent exactly for an empty file
};

struct V2Info {
    std::string name;                // invalid UTF-8 replaced; "(unnamed torrent)" when none
    std::uint32_t piece_length = 0;  // a power of two, at least 16384
    std::vector<V2File> files;       // in file-tree order
    bool has_v1 = false;             // also carries "pieces": hybrid
    bool is_private = false;
    Id32 info_hash_v2;      // SHA-256 of info_bytes
    ByteBuffer info_bytes;  // the info dictionary as received
};

struct V2Piece {
    std::uint64_t file_index = 0;  // into V2Info::files (empty files counted)
    std::uint32_t real_len = 0;    // file bytes in the piece
    Id32 hash;                     // the root the piece's data must produce
    std::uint64_t pad_blocks = 0;  // 16 KiB leaves of the piece's subtree, a power of two
};

// Checks one piece of a v2 layout: SHA-256 of each 16 KiB block of the first
// real_len bytes, zero leaves up to a power of two, root compared in all 32 bytes.
class V2PieceVerifier final : public swarmkeep::PieceVerifier {
public:
    explicit V2PieceVerifier(const V2Piece& piece);

    // Bytes past real_len (padding of the v1 view) are ignored.
    void update(std::span<const std::byte> bytes) override;
    [[nodiscard]] bool finish() override;

private:
    ByteBuffer m_block;
    std::vector<Id32> m_leaves;
    std::uint64_t m_remaining;
    Id32 m_expected;
    std::uint64_t m_pad_blocks;
    bool m_finished = false;
};

// The pieces of a v2 torrent in piece order; files with data start new pieces.
// As the engine's piece-verifier source it hands out a V2PieceVerifier per piece.
struct V2Layout final : swarmkeep::PieceVerifierSource {
    std::vector<V2Piece> pieces;

    V2Layout() = default;
    explicit V2Layout(std::vector<V2Piece> p) : pieces(std::move(p)) {}

    [[nodiscard]] std::string debug_text() const override;
    [[nodiscard]] std::unique_ptr<swarmkeep::PieceVerifier> piece_verifier(std::uint32_t piece_index) const override;
};

// A complete, checked v2 metadata set.
struct V2Meta {
    V2Info info;
    V2Layout layout;
};

// pieces root -> one hash per piece of that file.
using PieceLayers = std::unordered_map<Id32, std::vector<Id32>>;

[[nodiscard]] MagnetInfoHashes magnet_info_hashes(std::string_view magnet);

// A link the engine can resolve: the v1 hash, else the first 20 bytes of the v2
// hash, as the only "urn:btih" topic, with the tr, dn and so parameters kept.
// A link without a usable hash, or one already naming that hash in lower-case
// hex, comes back unchanged.
[[nodiscard]] std::string v1_compatible_magnet(std::string_view magnet);

// Never fails; digests are over the bytes as given.
[[nodiscard]] InfoHashes info_hashes(ByteView info_bytes);

// The info dictionary read and checked: nothing when it is not v2 (no integer
// "meta version"), else the V2Info or the first error met.
[[nodiscard]] Result<std::optional<V2Info>> parse_v2_info(ByteView info_bytes);

// Walks one node of a file tree, appending the files it holds to `files`.
// `path` is the path of the node (pushed and popped on the way down).
[[nodiscard]] swarmkeep::base::Status parse_file_tree(ByteView node, std::vector<std::string>& path,
                                                      std::vector<V2File>& files);

// A .torrent file: nothing when it is not v2, else its checked V2Meta.
[[nodiscard]] Result<std::optional<V2Meta>> parse_torrent_v2(ByteView torrent_bytes);

// Lays the pieces out and checks every file's piece layer against its root.
[[nodiscard]] Result<V2Meta> build_layout(V2Info info, const PieceLayers& layers);

// The v1 view of the metadata: "files" with padding entries, "name", "piece
// length", zero "pieces" (20 bytes per piece) and "private".
[[nodiscard]] BencodeValue v1_info(const V2Meta& meta);

// The module's error for a message.
[[nodiscard]] swarmkeep::base::Error error_from_display(std::string message);

}  // namespace bittorrent::v2
