// .torrent metainfo (BEP 3) with the additions the engine reads: announce tiers
// (BEP 12), web seeds (BEP 19 "url-list", BEP 17 "httpseeds"), the private flag
// (BEP 27), file attributes and padding files (BEP 47) and the v2/hybrid fields
// (BEP 52 "meta version", "file tree", "piece layers", kept raw).
//
// Every byte string is a view into the bytes that were parsed: the caller keeps
// that buffer alive as long as the parsed record. The info dictionary's raw bytes
// are kept exactly as given, so its hashes never depend on a re-encoding.
//
// Rules enforced here, so that the engine can trust the geometry:
// - "piece length" an integer from 1 to max_piece_length;
// - "pieces" a byte string whose length is a multiple of 20;
// - exactly one of "length" (single file) and "files" (a non-empty list);
// - every file length from 0 up, the total neither 0 nor beyond 2^63 - 1;
// - the number of piece hashes equal to ceil(total length / piece length);
// - every file of "files" has a "path" list of at least one byte string.
// File and path names are not judged here ("..", "/", absolute names): the
// storage layer decides what may be written to disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/bencode/bytes.hpp"
#include "swarmkeep/bencode/id.hpp"

namespace swarmkeep_bencode {

// Largest piece length accepted (256 MiB); the engine holds whole pieces in memory.
inline constexpr std::uint32_t max_piece_length = 256u * 1024 * 1024;

// The BEP 47 "attr" letters; unknown letters are ignored, as the BEP asks.
struct FileAttributes {
    bool padding = false;     // "p": alignment only, holds zeros, never written to disk
    bool executable = false;  // "x"
    bool hidden = false;      // "h"
    bool symlink = false;     // "l": the file is a link to "symlink path"

    [[nodiscard]] static FileAttributes parse(ByteView attr) noexcept;
    friend bool operator==(const FileAttributes&, const FileAttributes&) = default;
};

// One file of the torrent, in info order.
struct InfoFile {
    std::uint64_t length = 0;
    std::uint64_t offset = 0;                           // where the file begins in the torrent's byte stream
    std::vector<ByteView> path;                         // raw "path" components; empty for a single-file torrent,
                                                        // whose one file is named by the torrent's "name"
    std::optional<ByteView> attr;                       // raw "attr"
    FileAttributes attributes;                          // read from attr
    std::optional<ByteView> sha1;                       // BEP 47 "sha1" (as given; normally 20 bytes)
    std::optional<std::vector<ByteView>> symlink_path;  // BEP 47 "symlink path"
    std::optional<ByteView> md5sum;
};

// The decoded info dictionary.
struct TorrentMetaV1Info {
    std::optional<ByteView> name;  // raw "name"
    std::uint32_t piece_length = 0;
    ByteView pieces;                 // the 20-byte SHA-1 piece hashes, end to end
    bool multi_file = false;         // "files" given (else "length")
    std::vector<InfoFile> files;     // a single-file torrent has exactly one
    bool is_private = false;         // "private" is the integer 1 (BEP 27)
    std::uint64_t total_length = 0;  // sum of the file lengths, padding included

    std::optional<std::int64_t> meta_version;  // BEP 52 "meta version"
    std::optional<ByteView> file_tree;         // raw BEP 52 "file tree" value

    ByteView raw;  // the info dictionary exactly as parsed

    [[nodiscard]] std::uint32_t piece_count() const noexcept { return static_cast<std::uint32_t>(pieces.size() / 20); }
    // The SHA-1 of piece `index`; nullopt past the last piece.
    [[nodiscard]] std::optional<Id20> piece_hash(std::uint32_t index) const noexcept;
    // Length of piece `index` (the last may be shorter); 0 past the last piece.
    [[nodiscard]] std::uint32_t piece_size(std::uint32_t index) const noexcept;
};

// A whole .torrent file.
struct TorrentMetaV1 {
    std::optional<ByteView> announce;
    std::vector<std::vector<ByteView>> announce_list;  // tiers, in order (BEP 12)
    std::vector<ByteView> url_list;                    // BEP 19: a single string or a list
    std::vector<ByteView> httpseeds;                   // BEP 17
    std::optional<ByteView> comment;
    std::optional<ByteView> created_by;
    std::optional<std::int64_t> creation_date;
    std::optional<ByteView> encoding;      // the declared text encoding of the names
    std::optional<ByteView> piece_layers;  // raw BEP 52 "piece layers" value

    TorrentMetaV1Info info;
    Id20 info_hash;                    // SHA-1 of info.raw
    std::optional<Id32> info_hash_v2;  // SHA-256 of info.raw when "meta version" is 2
    ByteView bytes;                    // the whole file as parsed
};

// The whole input must be one info dictionary (trailing bytes refused). Errors
// are the reader's, or Errc::invalid_metainfo naming the broken rule.
[[nodiscard]] swarmkeep::base::Result<TorrentMetaV1Info> parse_info(ByteView info_bytes);

// The whole input must be one .torrent dictionary with an "info" dictionary.
// Tracker and web-seed entries of an unexpected type are skipped, not refused:
// they are hints, and a torrent is still usable without them.
[[nodiscard]] swarmkeep::base::Result<TorrentMetaV1> parse_torrent(ByteView file_bytes);

struct InfoHashes {
    std::optional<Id20> v1;  // SHA-1, when the dictionary has "pieces"
    std::optional<Id32> v2;  // SHA-256, when "meta version" is the integer 2
};

// Both hashes of an info dictionary over its bytes as given; bytes that are not
// one bencoded dictionary give neither.
[[nodiscard]] InfoHashes info_hashes(ByteView info_bytes);

// The .torrent kept for a torrent whose info dictionary came from peers: a
// dictionary of exactly "announce" (the first tracker, or empty), "announce-list"
// (one tier with every tracker in order, empty when there is none) and "info"
// (the info bytes verbatim, so the file's info hash is the torrent's). Fails when
// the info bytes are not one valid bencoded value.
[[nodiscard]] swarmkeep::base::Result<ByteBuffer> torrent_file_from_info(ByteView info_bytes,
                                                                         std::span<const std::string> trackers);

}  // namespace swarmkeep_bencode
