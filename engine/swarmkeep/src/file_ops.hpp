// The bridge between a torrent's piece geometry and its data files: chunks read
// and written across file boundaries, one piece verified as it lies on disk, and
// the whole torrent checked against its hashes. Synchronous: callers run these
// where blocking is allowed. Holds no state between calls and takes no lock, so
// several threads may use one torrent's operations at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "bitfield.hpp"
#include "swarmkeep/base/error.hpp"
#include "swarmkeep/bencode/bytes.hpp"
#include "swarmkeep/bencode/sha.hpp"
#include "swarmkeep/chunk_info.hpp"
#include "swarmkeep/dualstack_sockets/socket_addr.hpp"
#include "swarmkeep/file_info.hpp"
#include "swarmkeep/lengths.hpp"
#include "swarmkeep/piece_hash.hpp"
#include "swarmkeep/storage/torrent_storage.hpp"

namespace swarmkeep::file_ops {

using SocketAddr = swarmkeep_dualstack_sockets::SocketAddr;

class FileOps;

// SHA-1 against the v1 table, or a provider's hasher for the pieces it covers.
class PieceHashing {
public:
    PieceHashing(const PieceHashProvider* provider, std::uint32_t piece);

    void update(swarmkeep_bencode::ByteView bytes);
    // The verdict; none when SHA-1 finds no entry for the piece in the table.
    std::optional<bool> matches(swarmkeep_bencode::ByteView table, std::uint32_t piece);

private:
    std::unique_ptr<PieceHasher> m_provided;
    swarmkeep_bencode::Sha1 m_sha1;
};

// The hash of one piece, fed with its blocks as they are written, so that a piece
// whose every block passed through this process is checked without reading it
// back. Only blocks that follow on from the bytes fed so far count: a block out of
// order or written twice spoils it, and the piece is then read back from disk.
class PieceDigest {
public:
    // Whether the piece's bytes, all of them once and in order, were fed.
    [[nodiscard]] bool complete(std::uint64_t piece_length) const;

private:
    friend class FileOps;
    mutable std::mutex m_mutex;
    std::optional<PieceHashing> m_hashing;  // made with the first block
    std::uint64_t m_next = 0;               // offset within the piece of the next byte
    bool m_spoiled = false;
};

// One whole-torrent check shared by the workers that run it at once: they take
// the pieces one at a time from a common cursor, so each piece is hashed once, by
// whichever worker is free.
class InitialCheckRun {
public:
    // When given, verified grows by the length of each piece found present. The
    // pieces set in `known` (when given; borrowed for the run) count as present
    // without being read.
    explicit InitialCheckRun(std::uint32_t pieces, std::atomic<std::uint64_t>* verified = nullptr,
                             const Bitfield* known = nullptr);
    InitialCheckRun(const InitialCheckRun&) = delete;
    InitialCheckRun& operator=(const InitialCheckRun&) = delete;

    // One bit per piece (rounded up to whole bytes), set for the pieces found
    // present and correct; meaningful once every worker has ended without error.
    [[nodiscard]] Bitfield bits() const;
    // Whether no piece is left to take (or a worker's error ended the check).
    [[nodiscard]] bool finished() const noexcept;

private:
    friend class FileOps;
    std::atomic<std::uint32_t> m_next{0};
    std::atomic<bool> m_stop{false};
    // One entry per piece, written only by the worker that took the piece.
    std::vector<std::uint8_t> m_present;
    std::atomic<std::uint64_t>* m_verified;
    const Bitfield* m_known;
    // One flag per file, set once a read found the file missing: the pieces that
    // touch it are left clear without trying it again (a new torrent's files do not
    // exist yet, and each try costs opens and an error text).
    std::once_flag m_missing_once;
    std::unique_ptr<std::atomic<bool>[]> m_missing;
};

class FileOps {
public:
    // Everything is borrowed and must outlive the object. piece_hashes is the v1
    // piece table (20 bytes per piece); provider, when given, judges the pieces it
    // covers instead.
    FileOps(const Lengths& lengths, std::span<const FileInfo> files, const storage::TorrentStorage& storage,
            swarmkeep_bencode::ByteView piece_hashes, const PieceHashProvider* provider = nullptr) noexcept
        : m_lengths(lengths), m_files(files), m_storage(storage), m_piece_hashes(piece_hashes), m_provider(provider) {}

    // Copies the chunk into the buffer (at least chunk.size bytes; a longer buffer is
    // filled from the chunk's start). Padding files read as zeros. `peer` is for the
    // log only. Errors: "read_chunk(): not enough capacity in the provided buffer",
    // "error reading {} bytes, file_id: {}" around the storage's error.
    [[nodiscard]] base::Status read_chunk(const SocketAddr& peer, const ChunkInfo& chunk,
                                          std::span<std::byte> buffer) const;
    // Fills each destination with its chunk (buffers of exactly chunk.size bytes),
    // in one storage read per file for every run of chunks that follow each other
    // in the torrent. Errors as read_chunk's.
    [[nodiscard]] base::Status read_chunks(const SocketAddr& peer, std::span<const ChunkRead> reads) const;
    // Writes the chunk's bytes, given as one or two consecutive parts, across the
    // files it spans; padding files are skipped. Error: "error writing to file {}
    // ("{}")" around the storage's error; bytes already written stay.
    [[nodiscard]] base::Status write_chunk(const SocketAddr& peer, const ChunkInfo& chunk,
                                           swarmkeep_bencode::ByteView first,
                                           swarmkeep_bencode::ByteView second = {}) const;
    // Asks the storage to place the piece's stretch of every file it spans before
    // its blocks are written; padding files have no place.
    void reserve_piece(std::uint32_t piece) const;
    // Hashes the piece as it lies on disk: true when it matches, false when not (a
    // WARN, not an error); an error when it cannot be read or has no v1 hash.
    [[nodiscard]] base::Result<bool> compare_hash(std::uint32_t piece) const;
    // Feeds a block that write_chunk has just written, with the same bytes, to its
    // piece's digest. Padding reads back as zeros, so it is hashed as zeros.
    void digest_written(PieceDigest& digest, const ChunkInfo& chunk, swarmkeep_bencode::ByteView first,
                        swarmkeep_bencode::ByteView second = {}) const;
    // compare_hash's verdict (with its logs and errors) from a digest that is
    // complete; from the piece on disk when it is not.
    [[nodiscard]] base::Result<bool> verify_digest(PieceDigest& digest, std::uint32_t piece) const;
    // Hashes every piece in order and returns one bit per piece (rounded up to whole
    // bytes), set for the pieces that are present and correct. Adds each piece's
    // length to progress before reading it; a set cancel flag ends the check before
    // the next piece with "initial check paused". Unreadable pieces stay clear.
    [[nodiscard]] base::Result<Bitfield> initial_check(std::atomic<std::uint64_t>& progress,
                                                       const std::atomic<bool>& cancel) const;
    // One worker of a check spread over threads: hashes the run's next pieces, as
    // initial_check does (progress before each piece's read, the same errors), until
    // none is left or it has read max_bytes. A set cancel flag ends it before its
    // next piece with "initial check paused"; another worker's error ends it quietly.
    [[nodiscard]] base::Status check_pieces(InitialCheckRun& run, std::atomic<std::uint64_t>& progress,
                                            const std::atomic<bool>& cancel, std::uint64_t max_bytes) const;

private:
    [[nodiscard]] base::Result<bool> verdict(PieceHashing& hasher, std::uint32_t piece) const;
    // Whether the piece on disk matches; a read failure counts as not present. With
    // `missing` (one flag per file), a file flagged there is not read, and a read
    // that finds a file missing flags it.
    [[nodiscard]] base::Result<bool> check_piece(std::uint32_t piece, std::span<std::byte> buffer,
                                                 std::atomic<bool>* missing = nullptr) const;

    const Lengths& m_lengths;
    std::span<const FileInfo> m_files;
    const storage::TorrentStorage& m_storage;
    swarmkeep_bencode::ByteView m_piece_hashes;
    const PieceHashProvider* m_provider;
};

}  // namespace swarmkeep::file_ops
