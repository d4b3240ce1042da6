// Building new .torrent files from a file or a folder: BitTorrent v1 (BEP 3 with
// BEP 12 tiers and the BEP 27 private flag), v2 (BEP 52) or hybrid (both, with
// BEP 47 padding files so that every file starts on a piece boundary), with BEP
// 19 web seeds when asked; a creation can be watched and stopped. Also the two
// entry builders of a v1 "files" list that every metainfo writer uses.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/bencode/bencode_value.hpp"
#include "swarmkeep/bencode/bytes.hpp"

namespace bittorrent::torrent_create {

using swarmkeep::base::Result;
using swarmkeep::base::Status;
using swarmkeep_bencode::BencodeValue;
using swarmkeep_bencode::ByteBuffer;
using swarmkeep_bencode::ByteView;

// The numbers are the create dialog's choice index.
enum class TorrentVersion : std::uint8_t { V1 = 0, V2 = 1, Hybrid = 2 };

// What a running creation shares with whoever started it: the bytes of the
// source read for hashing so far of all it will read (a hybrid reads the data
// twice), and a stop request, which ends the creation before its next piece
// with the error "creation cancelled".
struct CreateProgress {
    std::atomic<std::uint64_t> hashed{0};
    std::atomic<std::uint64_t> total{0};
    std::atomic<bool> stop{false};
};

struct TorrentCreateOptions {
    std::filesystem::path source;             // the file or folder to publish
    std::vector<std::string> trackers;        // announce URLs in the user's order; may be empty
    std::string comment;                      // empty: none
    std::string created_by;                   // written under "created by", even when empty
    std::optional<std::uint32_t> piece_size;  // bytes; none: automatic
    bool is_private = false;
    TorrentVersion version = TorrentVersion::V1;
    std::vector<std::string> web_seeds;        // BEP 19 "url-list" in the user's order; may be empty
    std::shared_ptr<CreateProgress> progress;  // none: nobody watches or stops it
};

// One file found in the source.
struct SourceFile {
    std::vector<std::string> components;  // relative to the source folder; the name alone for a file source
    std::filesystem::path path;           // full path to open
    std::uint64_t length = 0;             // as found by the walk
};

// The v1 "pieces" of files laid end to end, in order, with zeros after every file
// but the last up to the next piece boundary when pad_files is set (a hybrid's
// padding files). Pieces are read and hashed on `threads` workers at once (0: one
// per core), each with one piece in memory. Errors: the system's error for a file
// that cannot be opened or read, "<path> changed size while it was being hashed"
// when a file is shorter or longer than the walk found; of several, the one in the
// earliest piece. With `progress`, the bytes read are counted in it and its stop
// request ends the hashing with "creation cancelled".
[[nodiscard]] Result<ByteBuffer> hash_v1_pieces(const std::vector<SourceFile>& files, std::uint32_t piece_length,
                                                bool pad_files, unsigned threads = 0,
                                                CreateProgress* progress = nullptr);

// The bencoded .torrent for the options, or the error that stopped it. Runs
// synchronously, reading every file once (twice for a hybrid torrent): call it on
// a blocking worker thread. Nothing is written to disk. Errors, by message():
//   "source has no file name"                  the source path ends in no name
//   "file name is not valid Unicode: <name>"   the source or an entry name
//   "no files to add"                          nothing but empty folders
//   "piece size must be at least 16 KiB"
//   "piece size must be a power of two"
//   "opening <path>"                           v2 pass; the system's error as cause
//   "<path> changed size while it was being hashed"
//   "creation cancelled"                       the progress's stop request
//   the system's error text                    any other file-system failure
[[nodiscard]] Result<ByteBuffer> create(const TorrentCreateOptions& options);

// The recursive folder walk of create(): appends the files under `folder` to
// `out`. `relative` leads from the source to the folder; `ancestors` holds the
// canonical paths of the folders above it (a link back to one of them is skipped
// with a warning).
[[nodiscard]] Status collect_files(const std::filesystem::path& folder, std::vector<std::string>& relative,
                                   std::vector<std::filesystem::path>& ancestors, std::vector<SourceFile>& out);

// A file name as UTF-8 text, or "file name is not valid Unicode: " and the name
// with its invalid sequences replaced.
[[nodiscard]] Result<std::string> utf8_file_name(const std::filesystem::path& name);

// Puts a file's leaf at its components in a v2 file tree, making the folders on
// the way (an existing folder dictionary of the same name is reused).
void insert_file_tree(BencodeValue::Dict& tree, std::span<const std::string> components, BencodeValue leaf);

// {"length": length, "path": [components...]}
[[nodiscard]] BencodeValue file_entry(std::uint64_t length, std::span<const std::string> components);
// The BEP 47 padding entry {"attr": "p", "length": length, "path": [".pad", "<length>"]}.
[[nodiscard]] BencodeValue padding_file_entry(std::uint64_t length);

// The automatic piece length for a total size: the smallest of 256 KiB .. 8 MiB
// that keeps the torrent at 2000 whole pieces or fewer, else 16 MiB.
[[nodiscard]] std::uint32_t automatic_piece_length(std::uint64_t total) noexcept;

// Writes .torrent bytes to `target` through a temporary file in the same folder
// that is renamed over it, so a failed write leaves no partial file (and an
// existing file is replaced only by a complete one).
[[nodiscard]] Status write_torrent_file(const std::filesystem::path& target, ByteView bytes);

}  // namespace bittorrent::torrent_create
