// Chunk I/O across file boundaries, piece verification and the full check.
#include "file_ops.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "swarmkeep/base/log.hpp"
#include "swarmkeep/bencode/sha.hpp"

namespace swarmkeep::file_ops {

namespace {

using swarmkeep_bencode::ByteView;

constexpr std::string_view k_target = "swarmkeep::file_ops";
constexpr std::size_t k_hash_buffer = 65536;
constexpr std::size_t k_sha1_len = 20;

std::string chunk_debug(const ChunkInfo& c) {
    return fmt::format("ChunkInfo {{ piece_index: {}, chunk_index: {}, absolute_index: {}, size: {}, offset: {} }}",
                       c.piece_index, c.chunk_index, c.absolute_index, c.size, c.offset);
}

std::uint64_t chunk_offset(const Lengths& lengths, const ChunkInfo& c) {
    return lengths.piece_offset(c.piece_index) + c.offset;
}

struct Segment {
    std::size_t file_index;
    std::uint64_t position;  // within the file
    std::uint64_t length;
};

// Walks the files over [offset, offset + count) and calls on_segment for every
// segment, a zero-byte one included where the range meets a file's end. Stops at the
// first error; the walk ends quietly when the files end first.
template <class F>
base::Status walk(std::span<const FileInfo> files, std::uint64_t offset, std::uint64_t count, F&& on_segment) {
    std::size_t index = 0;
    while (index < files.size() && offset > files[index].length) {
        offset -= files[index].length;
        ++index;
    }
    std::uint64_t position = offset;
    while (count > 0 && index < files.size()) {
        const std::uint64_t length = std::min(files[index].length - position, count);
        if (auto ok = on_segment(Segment{index, position, length}); !ok) {
            return ok;
        }
        count -= length;
        ++index;
        position = 0;
    }
    return {};
}

void feed_zeros(PieceHashing& hasher, std::span<std::byte> zeros, std::uint64_t count) {
    std::fill(zeros.begin(), zeros.end(), std::byte{0});
    while (count > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, zeros.size()));
        hasher.update(zeros.first(n));
        count -= n;
    }
}

// Two parts of received data, consumed from the front.
struct Parts {
    ByteView first;
    ByteView second;

    [[nodiscard]] std::uint64_t size() const noexcept { return first.size() + second.size(); }

    // The next n bytes as at most two parts, and drops them.
    std::pair<ByteView, ByteView> take(std::uint64_t n) {
        const std::size_t a = static_cast<std::size_t>(std::min<std::uint64_t>(n, first.size()));
        const std::size_t b = static_cast<std::size_t>(n - a);
        std::pair<ByteView, ByteView> out{first.first(a), second.first(b)};
        first = first.subspan(a);
        second = second.subspan(b);
        if (first.empty()) {
            first = second;
            second = {};
        }
        return out;
    }
};

}  // namespace

PieceHashing::PieceHashing(const PieceHashProvider* provider, std::uint32_t piece)
    : m_provided(provider != nullptr ? provider->make_hasher(piece) : nullptr) {}

void PieceHashing::update(ByteView bytes) {
    if (m_provided) {
        m_provided->update(bytes);
    } else {
        m_sha1.update(bytes);
    }
}

std::optional<bool> PieceHashing::matches(ByteView table, std::uint32_t piece) {
    if (m_provided) {
        return m_provided->finish_and_verify();
    }
    const swarmkeep_bencode::Id20 digest = m_sha1.finish();
    const std::uint64_t start = std::uint64_t{piece} * k_sha1_len;
    if (table.size() < start + k_sha1_len) {
        return std::nullopt;
    }
    return std::memcmp(digest.bytes().data(), table.data() + start, k_sha1_len) == 0;
}

bool PieceDigest::complete(std::uint64_t piece_length) const {
    std::lock_guard lock(m_mutex);
    return !m_spoiled && m_hashing && m_next == piece_length;
}

base::Status FileOps::read_chunk(const SocketAddr& peer, const ChunkInfo& chunk, std::span<std::byte> buffer) const {
    if (buffer.size() < chunk.size) {
        return base::fail("read_chunk(): not enough capacity in the provided buffer");
    }
    std::span<std::byte> rest = buffer;
    return walk(m_files, chunk_offset(m_lengths, chunk), buffer.size(), [&](const Segment& s) -> base::Status {
        // Checked first: the texts would be built for every block read.
        if (log::enabled(k_target, log::Level::trace)) {
            log::trace(k_target, "piece={}, handle={}, file_idx={}, seeking to {}. To read chunk: {}",
                       chunk.piece_index, peer.to_string(), s.file_index, s.position, chunk_debug(chunk));
        }
        const auto n = static_cast<std::size_t>(s.length);
        std::span<std::byte> part = rest.first(n);
        rest = rest.subspan(n);
        if (m_files[s.file_index].padding()) {
            std::fill(part.begin(), part.end(), std::byte{0});
            return {};
        }
        if (part.empty()) {
            return {};
        }
        if (auto ok = m_storage.pread_exact(s.file_index, s.position, part); !ok) {
            return base::fail(
                std::move(ok.error()).context(fmt::format("error reading {} bytes, file_id: {}", n, s.file_index)));
        }
        return {};
    });
}

base::Status FileOps::read_chunks(const SocketAddr& peer, std::span<const ChunkRead> reads) const {
    for (const ChunkRead& r : reads) {
        if (r.destination.size() < r.chunk.size) {
            return base::fail("read_chunk(): not enough capacity in the provided buffer");
        }
    }
    std::vector<std::span<std::byte>> parts;
    std::size_t start = 0;
    while (start < reads.size()) {
        // The run of chunks that lie back to back in the torrent's data.
        const std::uint64_t run_offset = chunk_offset(m_lengths, reads[start].chunk);
        std::uint64_t run_length = reads[start].chunk.size;
        std::size_t end = start + 1;
        while (end < reads.size() && chunk_offset(m_lengths, reads[end].chunk) == run_offset + run_length) {
            run_length += reads[end].chunk.size;
            ++end;
        }
        // The run's destinations, cut where its files change.
        std::size_t at = start;
        std::size_t used = 0;  // bytes of reads[at] given to earlier segments
        auto ok = walk(m_files, run_offset, run_length, [&](const Segment& s) -> base::Status {
            if (log::enabled(k_target, log::Level::trace)) {
                log::trace(k_target, "piece={}, handle={}, file_idx={}, seeking to {}. To read {} bytes",
                           reads[start].chunk.piece_index, peer.to_string(), s.file_index, s.position, s.length);
            }
            parts.clear();
            for (std::uint64_t left = s.length; left > 0;) {
                const std::span<std::byte> rest = reads[at].destination.first(reads[at].chunk.size).subspan(used);
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, rest.size()));
                parts.push_back(rest.first(n));
                left -= n;
                used += n;
                if (used == reads[at].chunk.size) {
                    ++at;
                    used = 0;
                }
            }
            if (parts.empty()) {
                return {};
            }
            if (m_files[s.file_index].padding()) {
                for (const auto part : parts) {
                    std::fill(part.begin(), part.end(), std::byte{0});
                }
                return {};
            }
            if (auto read = m_storage.pread_exact_vectored(s.file_index, s.position, parts); !read) {
                return base::fail(
                    std::move(read.error())
                        .context(fmt::format("error reading {} bytes, file_id: {}", s.length, s.file_index)));
            }
            return {};
        });
        if (!ok) {
            return ok;
        }
        start = end;
    }
    return {};
}

void FileOps::reserve_piece(std::uint32_t piece) const {
    (void)walk(m_files, m_lengths.piece_offset(piece), m_lengths.piece_size(piece),
               [&](const Segment& s) -> base::Status {
                   if (!m_files[s.file_index].padding()) {
                       m_storage.reserve_space(s.file_index, s.position, s.length);
                   }
                   return {};
               });
}

base::Status FileOps::write_chunk(const SocketAddr& peer, const ChunkInfo& chunk, ByteView first,
                                  ByteView second) const {
    Parts data{first, second};
    if (data.first.empty()) {
        data.first = data.second;
        data.second = {};
    }
    return walk(m_files, chunk_offset(m_lengths, chunk), data.size(), [&](const Segment& s) -> base::Status {
        const FileInfo& f = m_files[s.file_index];
        if (log::enabled(k_target, log::Level::trace)) {
            log::trace(k_target, "piece={}, chunk={}, handle={}, begin={}, file={}, writing {} bytes at {}",
                       chunk.piece_index, chunk_debug(chunk), peer.to_string(), chunk.offset, s.file_index, s.length,
                       s.position);
        }
        const auto [a, b] = data.take(s.length);
        if (f.padding() || s.length == 0) {
            return {};
        }
        if (auto written = m_storage.pwrite_all_vectored(s.file_index, s.position, a, b); !written) {
            return base::fail(std::move(written.error())
                                  .context(fmt::format("error writing to file {} (\"{}\")", s.file_index,
                                                       f.relative_filename.string())));
        }
        return {};
    });
}

base::Result<bool> FileOps::compare_hash(std::uint32_t piece) const {
    PieceHashing hasher(m_provider, piece);
    const std::uint32_t piece_length = m_lengths.piece_size(piece);
    const std::uint64_t absolute_offset = m_lengths.piece_offset(piece);
    std::vector<std::byte> buffer(std::min<std::size_t>(piece_length, k_hash_buffer));

    auto walked = walk(m_files, absolute_offset, piece_length, [&](const Segment& s) -> base::Status {
        const FileInfo& f = m_files[s.file_index];
        log::trace(k_target, "piece={}, file_idx={}, seeking to {}", piece, s.file_index, s.position);
        if (f.padding()) {
            feed_zeros(hasher, buffer, s.length);
            return {};
        }
        std::uint64_t done = 0;
        while (done < s.length) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(s.length - done, buffer.size()));
            const std::span<std::byte> block(buffer.data(), n);
            if (auto ok = m_storage.pread_exact(s.file_index, s.position + done, block); !ok) {
                return base::fail(std::move(ok.error())
                                      .context(fmt::format("failed reading chunk of size {}, read so far {}", n, done))
                                      .context(fmt::format("error reading {} bytes, file_id: {} (\"{}\")", s.length,
                                                           s.file_index, f.relative_filename.string())));
            }
            hasher.update(block);
            done += n;
        }
        return {};
    });
    if (!walked) {
        return std::unexpected(std::move(walked.error()));
    }
    return verdict(hasher, piece);
}

base::Result<bool> FileOps::verdict(PieceHashing& hasher, std::uint32_t piece) const {
    const std::optional<bool> matches = hasher.matches(m_piece_hashes, piece);
    if (!matches) {
        log::warn(k_target, "compare_hash() did not find the piece");
        return base::fail("compare_hash() did not find the piece");
    }
    if (*matches) {
        log::trace(k_target, "piece={} hash matches", piece);
        return true;
    }
    log::warn(k_target, "the piece={} hash does not match piece_length={} absolute_offset={}", piece,
              m_lengths.piece_size(piece), m_lengths.piece_offset(piece));
    return false;
}

void FileOps::digest_written(PieceDigest& digest, const ChunkInfo& chunk, ByteView first, ByteView second) const {
    static constexpr std::array<std::byte, 16384> k_zeros{};
    std::lock_guard lock(digest.m_mutex);
    if (digest.m_spoiled) {
        return;
    }
    if (chunk.offset != digest.m_next) {
        digest.m_spoiled = true;
        digest.m_hashing.reset();
        return;
    }
    if (!digest.m_hashing) {
        digest.m_hashing.emplace(m_provider, chunk.piece_index);
    }
    Parts data{first, second};
    if (data.first.empty()) {
        data.first = data.second;
        data.second = {};
    }
    std::uint64_t fed = 0;
    (void)walk(m_files, chunk_offset(m_lengths, chunk), data.size(), [&](const Segment& s) -> base::Status {
        const auto [a, b] = data.take(s.length);
        if (m_files[s.file_index].padding()) {
            for (std::uint64_t left = s.length; left > 0;) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, k_zeros.size()));
                digest.m_hashing->update(ByteView(k_zeros.data(), n));
                left -= n;
            }
        } else {
            digest.m_hashing->update(a);
            digest.m_hashing->update(b);
        }
        fed += s.length;
        return {};
    });
    digest.m_next += fed;
}

base::Result<bool> FileOps::verify_digest(PieceDigest& digest, std::uint32_t piece) const {
    if (!digest.complete(m_lengths.piece_size(piece))) {
        return compare_hash(piece);
    }
    std::lock_guard lock(digest.m_mutex);
    const base::Result<bool> result = verdict(*digest.m_hashing, piece);
    // A verdict ends the hash: a later call reads the piece from disk.
    digest.m_hashing.reset();
    digest.m_spoiled = true;
    return result;
}

InitialCheckRun::InitialCheckRun(std::uint32_t pieces, std::atomic<std::uint64_t>* verified, const Bitfield* known)
    : m_present(pieces), m_verified(verified), m_known(known) {}

Bitfield InitialCheckRun::bits() const {
    Bitfield have((m_present.size() + 7) / 8 * 8);
    for (std::size_t piece = 0; piece < m_present.size(); ++piece) {
        if (m_present[piece] != 0) {
            have.set(piece, true);
        }
    }
    return have;
}

base::Result<bool> FileOps::check_piece(std::uint32_t piece, std::span<std::byte> buffer,
                                        std::atomic<bool>* missing) const {
    PieceHashing hasher(m_provider, piece);
    const std::uint32_t piece_length = m_lengths.piece_size(piece);
    bool failed = false;
    std::uint64_t covered = 0;
    (void)walk(m_files, m_lengths.piece_offset(piece), piece_length, [&](const Segment& s) -> base::Status {
        covered += s.length;
        const FileInfo& f = m_files[s.file_index];
        if (failed) {
            return {};
        }
        if (f.padding()) {
            feed_zeros(hasher, buffer, s.length);
            return {};
        }
        // A stretch of no bytes reads nothing, so it cannot fail (a file may end
        // right where the piece starts).
        if (s.length > 0 && missing != nullptr && missing[s.file_index].load(std::memory_order_relaxed)) {
            failed = true;
            return {};
        }
        std::uint64_t done = 0;
        while (done < s.length) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(s.length - done, buffer.size()));
            const std::span<std::byte> block(buffer.data(), n);
            if (auto ok = m_storage.pread_exact(s.file_index, s.position + done, block); !ok) {
                const base::Error e =
                    std::move(ok.error())
                        .context(fmt::format("failed reading chunk of size {}, read so far {}", n, done));
                log::debug(k_target, "error reading from file {} ({}) at {}: {}", s.file_index,
                           f.relative_filename.string(), s.position, e.chain());
                // Only a file that is not there at all: a short or unreadable one may
                // still hold other pieces.
                const base::Error* system = e.find(base::ErrorKind::system);
                if (missing != nullptr && system != nullptr && system->code() == ENOENT) {
                    missing[s.file_index].store(true, std::memory_order_relaxed);
                }
                failed = true;
                return {};
            }
            hasher.update(block);
            done += n;
        }
        return {};
    });
    if (covered < piece_length) {
        return base::fail("broken torrent metadata");
    }
    if (failed) {
        log::trace(k_target, "piece {} had errors, marking as needed", piece);
        return false;
    }
    const std::optional<bool> matches = hasher.matches(m_piece_hashes, piece);
    if (!matches) {
        return base::fail("bug: either torrent info broken or we have a bug - piece index invalid");
    }
    return *matches;
}

bool InitialCheckRun::finished() const noexcept { return m_stop.load() || m_next.load() >= m_present.size(); }

base::Status FileOps::check_pieces(InitialCheckRun& run, std::atomic<std::uint64_t>& progress,
                                   const std::atomic<bool>& cancel, std::uint64_t max_bytes) const {
    if (m_files.empty()) {
        return base::fail("empty input file list");
    }
    const auto pieces = static_cast<std::uint32_t>(run.m_present.size());
    std::call_once(run.m_missing_once,
                   [&run, files = m_files.size()] { run.m_missing = std::make_unique<std::atomic<bool>[]>(files); });
    std::vector<std::byte> buffer(k_hash_buffer);
    for (std::uint64_t read = 0; read < max_bytes;) {
        if (cancel.load()) {
            return base::fail("initial check paused");
        }
        // Another worker's error has already ended the check.
        if (run.m_stop.load()) {
            return {};
        }
        const std::uint32_t piece = run.m_next.fetch_add(1);
        if (piece >= pieces) {
            return {};
        }
        const std::uint32_t piece_length = m_lengths.piece_size(piece);
        progress.fetch_add(piece_length);
        if (run.m_known != nullptr && piece < run.m_known->size() && run.m_known->get(piece)) {
            run.m_present[piece] = 1;
            continue;
        }
        read += piece_length;
        auto present = check_piece(piece, buffer, run.m_missing.get());
        if (!present) {
            run.m_stop.store(true);
            return std::unexpected(std::move(present.error()));
        }
        run.m_present[piece] = *present ? 1 : 0;
        if (*present && run.m_verified != nullptr) {
            run.m_verified->fetch_add(piece_length);
        }
    }
    return {};
}

base::Result<Bitfield> FileOps::initial_check(std::atomic<std::uint64_t>& progress,
                                              const std::atomic<bool>& cancel) const {
    InitialCheckRun run(m_lengths.total_pieces());
    if (auto checked = check_pieces(run, progress, cancel, UINT64_MAX); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return run.bits();
}

}  // namespace swarmkeep::file_ops
