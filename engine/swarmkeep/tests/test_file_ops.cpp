// Chunks across file boundaries, piece verification and the whole-torrent check,
// over a multi-file torrent built with the bencode writer and random data.
//
// Pieces of 32768 bytes over 101000 bytes (4 pieces, the last of 2696):
//   0 a.bin       [0, 20000)
//   1 sub/b.bin   empty, at 20000
//   2 sub/c.bin   [20000, 70000)
//   3 .pad/1000   [70000, 71000)  padding
//   4 d.bin       [71000, 101000)
#include "file_ops.hpp"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parallel_check.hpp"
#include "storage/filesystem/fs.hpp"
#include "support/storage_fixtures.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/bencode/bencode_value.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "swarmkeep/bencode/sha.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace {

using swarmkeep::Bitfield;
using swarmkeep::ChunkInfo;
using swarmkeep::FileInfo;
using swarmkeep::Lengths;
using swarmkeep::file_ops::FileOps;
using swarmkeep::file_ops::SocketAddr;
using swarmkeep_bencode::ByteView;
using BV = swarmkeep_bencode::BencodeValue;

// A full piece is two chunks of 16384 bytes. The last piece, 101000 - 3 * 32768 = 2696 bytes, is a
// single short chunk, so the torrent has seven chunks.
constexpr std::uint32_t k_piece = 32768;
constexpr std::uint64_t k_total = 101000;

const SocketAddr k_peer = SocketAddr::parse("192.0.2.1:6881").value();

// Walks the whole size of the bitfield, which is rounded up: four pieces give eight bits. A spare
// bit set by mistake would show up here as an index from 4 to 7 and fail the comparison.
std::vector<std::size_t> set_bits(const Bitfield& b) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (b.get(i)) {
            out.push_back(i);
        }
    }
    return out;
}

// Joins one 20-byte SHA-1 for each piece, in piece order, as the v1 pieces string expects. The
// last slice is cut to what is left, so the 101000-byte stream gives four hashes, the last over
// 2696 bytes. An empty stream gives an empty table.
std::string hash_table(const std::vector<std::byte>& stream, std::uint32_t piece_length) {
    std::string table;
    for (std::size_t off = 0; off < stream.size(); off += piece_length) {
        const std::size_t n = std::min<std::size_t>(piece_length, stream.size() - off);
        const auto digest = swarmkeep_bencode::sha1(ByteView(stream).subspan(off, n));
        table += swarmkeep_bencode::as_text(digest.bytes());
    }
    return table;
}

class FileOpsTest : public testing::Test {
protected:
    FileOpsTest() {
        const auto a = storage_test::random_bytes(20000, 11);
        const auto c = storage_test::random_bytes(50000, 12);
        const auto d = storage_test::random_bytes(30000, 13);
        // The stream is the torrent as the hashes see it. Padding takes its 1000 zero bytes here
        // although no file holds them; without them d.bin and the hashes of pieces 2 and 3 would
        // be shifted.
        stream.insert(stream.end(), a.begin(), a.end());
        stream.insert(stream.end(), c.begin(), c.end());
        stream.insert(stream.end(), 1000, std::byte{0});
        stream.insert(stream.end(), d.begin(), d.end());
        // Indexed like files, so the empty file and the padding need entries too, or c.bin and
        // d.bin would be matched with the wrong data.
        contents = {a, {}, c, {}, d};

        const auto file = [](std::int64_t length, BV::List path, bool padding = false) {
            BV::Dict f{{"length", length}, {"path", std::move(path)}};
            if (padding) {
                f.emplace_back("attr", "p");
            }
            return BV(std::move(f));
        };
        const BV info = BV::Dict{
            {"name", "set"},
            {"piece length", static_cast<std::int64_t>(k_piece)},
            {"files", BV::List{file(20000, {"a.bin"}), file(0, {"sub", "b.bin"}), file(50000, {"sub", "c.bin"}),
                               file(1000, {".pad", "1000"}, true), file(30000, {"d.bin"})}},
            {"pieces", hash_table(stream, k_piece)}};
        info_bytes = info.encode().value();
        parsed = swarmkeep_bencode::parse_info(info_bytes).value();
        files = swarmkeep::file_infos(parsed, std::nullopt).value();
        // Ties the constants to the metadata: lengths is made from k_total and k_piece, not from
        // parsed, and a changed file size would otherwise let the two drift apart.
        EXPECT_EQ(parsed.total_length, k_total);
        EXPECT_TRUE(storage.init(files, true).has_value());
    }

    // Builds a new FileOps over the fixture's shared storage at each call. With a null provider
    // all pieces are judged by the SHA-1 table from the metadata.
    FileOps ops(const swarmkeep::PieceHashProvider* provider = nullptr) const {
        return FileOps(lengths, files, storage, parsed.pieces, provider);
    }

    // Puts the expected data on disk directly.
    void write_all_files() const {
        for (std::size_t i = 0; i < files.size(); ++i) {
            // Padding gets no file on disk. Reads supply zeros for its range, which is why piece 2
            // can still match its hash. Writing here goes around FileOps, so read tests do not
            // depend on write_chunk.
            if (!files[i].padding()) {
                storage_test::write_file(out() / files[i].relative_filename, contents[i]);
            }
        }
    }

    void corrupt(const std::filesystem::path& relative, std::size_t position) const {
        auto bytes = storage_test::read_file(out() / relative);
        // Flipping one bit guarantees a byte that differs from the old one, whatever the random
        // data holds, and a second call with the same position restores it. at() throws when the
        // position lies past the end of the file.
        bytes.at(position) ^= std::byte{0x01};
        storage_test::write_file(out() / relative, bytes);
    }

    // Relative file names do not include the torrent name, so the fixture adds the set directory
    // itself.
    std::filesystem::path out() const { return dir.path() / "set"; }

    storage_test::TempDir dir;
    std::vector<std::byte> stream;
    std::vector<std::vector<std::byte>> contents;
    // Kept as a member beside parsed, so the encoded bytes live as long as the fixture and
    // anything in parsed that refers to them stays valid.
    swarmkeep_bencode::ByteBuffer info_bytes;
    swarmkeep_bencode::TorrentMetaV1Info parsed;
    std::vector<FileInfo> files;
    Lengths lengths = Lengths::make(k_total, k_piece).value();
    // Must stay declared after dir: members are initialised in declaration order, and out() reads
    // dir.path().
    swarmkeep::storage::filesystem::FilesystemStorage storage{out()};
};

TEST_F(FileOpsTest, ChunksWrittenAcrossFileBoundariesReadBackByteForByte) {
    const FileOps f = ops();
    // Every chunk, in two parts as a ring buffer may hand it over.
    for (std::uint32_t p = 0; p < lengths.total_pieces(); ++p) {
        for (std::uint32_t c = 0; c < lengths.chunks_in_piece(p); ++c) {
            const ChunkInfo chunk = lengths.chunk_info(p, c).value();
            const ByteView data = ByteView(stream).subspan(lengths.piece_offset(p) + chunk.offset, chunk.size);
            // The cut follows neither chunk nor file limits. For a full chunk it is 5461. In piece
            // 0, chunk 1 the first part already crosses from a.bin into c.bin after 3616 bytes; in
            // piece 2, chunk 0 the padding spans bytes 4464 to 5463, so the cut falls inside it
            // and the second part opens with its last three bytes.
            const std::size_t cut = chunk.size / 3;
            ASSERT_TRUE(f.write_chunk(k_peer, chunk, data.first(cut), data.subspan(cut)).has_value());
        }
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].padding()) {
            // Bytes written to the padding's range are dropped, and no file appears for them.
            EXPECT_FALSE(std::filesystem::exists(out() / files[i].relative_filename));
        } else {
            EXPECT_EQ(storage_test::read_file(out() / files[i].relative_filename), contents[i]) << i;
        }
    }
    for (std::uint32_t p = 0; p < lengths.total_pieces(); ++p) {
        for (std::uint32_t c = 0; c < lengths.chunks_in_piece(p); ++c) {
            const ChunkInfo chunk = lengths.chunk_info(p, c).value();
            // The filler is neither zero nor expected data, so a range the read skipped would
            // show. That matters for the padding, whose zeros the read has to put into the buffer
            // itself.
            std::vector<std::byte> buf(chunk.size, std::byte{0x5A});
            ASSERT_TRUE(f.read_chunk(k_peer, chunk, buf).has_value());
            const ByteView want = ByteView(stream).subspan(lengths.piece_offset(p) + chunk.offset, chunk.size);
            EXPECT_TRUE(std::equal(buf.begin(), buf.end(), want.begin(), want.end())) << p << "/" << c;
        }
    }
}

// Piece 2, [65536, 98304): the end of c.bin, the padding and most of d.bin.
TEST_F(FileOpsTest, ReservingAPiecePlacesItsStretchOfEachFileItSpans) {
    // Giving the files their full length first leaves them sparse, so the blocks counted below
    // come from the reservation and not from the length.
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!files[i].padding()) {
            ASSERT_TRUE(storage.ensure_file_length(i, files[i].length).has_value());
        }
    }
    ops().reserve_piece(2);
    auto allocated = [&](const char* relative) {
        struct stat st {};
        EXPECT_EQ(::stat((out() / relative).c_str(), &st), 0) << relative;
        // st_blocks counts units of 512 bytes whatever the block size of the file system, and so
        // shows space really held, where st_size would show the full length of a sparse file.
        return static_cast<std::uint64_t>(st.st_blocks) * 512;
    };
    // a.bin lies wholly in piece 0, so reserving piece 2 must leave it without a block.
    EXPECT_EQ(allocated("a.bin"), 0u);
    // Piece 2 holds the last 70000 - 65536 = 4464 bytes of c.bin. The lower bound proves they were
    // reserved; the upper one, half the file, proves that the rest was not.
    EXPECT_GE(allocated("sub/c.bin"), 70000u - 65536u);
    EXPECT_LT(allocated("sub/c.bin"), 50000u / 2);
    // Piece 2 takes the first 98304 - 71000 = 27304 bytes of d.bin. With blocks of 4096 that is
    // 28672 bytes, while the whole file of 30000 would take 32768, so the strict upper bound tells
    // the two apart.
    EXPECT_GE(allocated("d.bin"), 98304u - 71000u);
    EXPECT_LT(allocated("d.bin"), 32768u);
    EXPECT_FALSE(std::filesystem::exists(out() / ".pad"));
    // Reserving space must not change the visible length. c.bin and d.bin keep the sizes set above
    // although blocks were added inside them.
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!files[i].padding()) {
            EXPECT_EQ(std::filesystem::file_size(out() / files[i].relative_filename), files[i].length) << i;
        }
    }
}

TEST_F(FileOpsTest, AChunkOverAFileBoundaryIsReadInOneSegmentPerFile) {
    write_all_files();
    // Created before the read because the test judges the log records, not the data: each segment
    // writes one record that names its file and start.
    swarmkeep::log::Capture capture;
    std::vector<std::byte> buf(16384);
    // Piece 0, chunk 1: [16384, 32768) ends a.bin, meets the empty b.bin, starts c.bin.
    ASSERT_TRUE(ops().read_chunk(k_peer, lengths.chunk_info(0, 1).value(), buf).has_value());
    std::vector<std::string> segments;
    for (const auto& r : capture.records()) {
        if (r.message.find("To read chunk") != std::string::npos) {
            // Keeps the part that names piece, peer, file and position, and drops the byte counts
            // after it. The empty b.bin counts as a segment of its own, so the list has three
            // entries, not two.
            segments.push_back(r.message.substr(0, r.message.find(". To read")));
        }
    }
    EXPECT_EQ(segments, (std::vector<std::string>{"piece=0, handle=192.0.2.1:6881, file_idx=0, seeking to 16384",
                                                  "piece=0, handle=192.0.2.1:6881, file_idx=1, seeking to 0",
                                                  "piece=0, handle=192.0.2.1:6881, file_idx=2, seeking to 0"}));
}

// Blocks asked for in one write are read in runs: one storage read per file for
// blocks that follow each other in the torrent, whatever their order in the list.
TEST_F(FileOpsTest, BlocksReadTogetherComeInOneReadPerFileForEveryRun) {
    write_all_files();
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> chunks;  // piece, chunk
        std::size_t reads;                                            // segments read, one per file touched by each run
    };
    // Runs over the files: [0, 32768) is a.bin, b.bin (empty) and c.bin; the whole
    // torrent touches all five files.
    const std::vector<Case> cases = {
        {"every_block_in_order", {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}, {3, 0}}, 5},
        {"backwards", {{0, 1}, {0, 0}}, 4},
        {"a_gap", {{0, 0}, {1, 0}, {1, 1}}, 2},
        {"across_a_piece_end", {{1, 1}, {2, 0}}, 3},
        {"the_same_block_twice", {{3, 0}, {3, 0}}, 2},
    };
    // A run ends where the next block in the list does not begin at the end of the last one.
    // Backwards gives two runs, three files for chunk 1 and one for chunk 0, so 4. The gap case
    // reads a.bin, then c.bin once for both blocks of piece 1, so 2. [49152, 81920) crosses a
    // piece end in one run over c.bin, the padding and d.bin, so 3. A repeated block is a new run,
    // so d.bin is read twice.
    for (const Case& c : cases) {
        std::vector<std::vector<std::byte>> buffers;
        std::vector<swarmkeep::ChunkRead> reads;
        // All buffers are made before a view of one is taken, so buffers no longer grows while
        // reads refers into it.
        for (const auto& [p, i] : c.chunks) {
            const ChunkInfo chunk = lengths.chunk_info(p, i).value();
            buffers.emplace_back(chunk.size, std::byte{0x5A});
        }
        for (std::size_t k = 0; k < c.chunks.size(); ++k) {
            reads.push_back({lengths.chunk_info(c.chunks[k].first, c.chunks[k].second).value(), buffers[k]});
        }
        // A new capture for each case, so segments are not counted on top of those of the case
        // before.
        swarmkeep::log::Capture capture;
        ASSERT_TRUE(ops().read_chunks(k_peer, reads).has_value()) << c.name;
        for (const auto& r : reads) {
            const auto want =
                ByteView(stream).subspan(lengths.piece_offset(r.chunk.piece_index) + r.chunk.offset, r.chunk.size);
            EXPECT_TRUE(std::equal(r.destination.begin(), r.destination.end(), want.begin(), want.end()))
                << c.name << " " << r.chunk.piece_index << "/" << r.chunk.chunk_index;
        }
        std::size_t segments = 0;
        for (const auto& record : capture.records()) {
            segments += record.message.find("To read") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(segments, c.reads) << c.name;
    }
}

TEST_F(FileOpsTest, ReadBufferSizes) {
    write_all_files();
    const ChunkInfo chunk = lengths.chunk_info(0, 0).value();
    // One byte short is refused outright and no partial read is made. A longer buffer is accepted,
    // and the chunk fills it from the front; the ten bytes behind it are not compared.
    std::vector<std::byte> short_buf(16383);
    EXPECT_EQ(ops().read_chunk(k_peer, chunk, short_buf).error().chain(),
              "read_chunk(): not enough capacity in the provided buffer");
    std::vector<std::byte> long_buf(16384 + 10);
    ASSERT_TRUE(ops().read_chunk(k_peer, chunk, long_buf).has_value());
    EXPECT_TRUE(std::equal(long_buf.begin(), long_buf.end(), stream.begin()));
}

TEST_F(FileOpsTest, PiecesVerifyAndACorruptedOneFails) {
    write_all_files();
    for (std::uint32_t p = 0; p < 4; ++p) {
        EXPECT_EQ(ops().compare_hash(p).value(), true) << p;
    }
    corrupt("sub/c.bin", 40000);  // torrent byte 60000, piece 1
    swarmkeep::log::Capture capture;
    // A wrong hash is an ordinary result: compare_hash returns the value false and logs a warning.
    // Errors are kept for pieces that could not be judged at all.
    EXPECT_EQ(ops().compare_hash(1).value(), false);
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::warn,
                                 "the piece=1 hash does not match piece_length=32768 absolute_offset=32768"));
    // Pieces 0 and 3 share no byte with the damage, so they must still pass; piece 0 even reads
    // from the same c.bin.
    EXPECT_EQ(ops().compare_hash(0).value(), true);
    EXPECT_EQ(ops().compare_hash(3).value(), true);
}

TEST_F(FileOpsTest, TheWholeCheckFindsExactlyThePiecesPresent) {
    write_all_files();
    std::atomic<std::uint64_t> progress{0};
    const std::atomic<bool> cancel{false};
    auto all = ops().initial_check(progress, cancel);
    ASSERT_TRUE(all.has_value()) << all.error().chain();
    // Four pieces take four bits, but the bitfield is sized in whole bytes, so eight. set_bits
    // proves that the spare four stay clear.
    EXPECT_EQ(all->size(), 8u);
    EXPECT_EQ(set_bits(*all), (std::vector<std::size_t>{0, 1, 2, 3}));
    // Progress counts real bytes: three pieces of 32768 and the last as 2696. Counting the last as
    // a full piece would give 131072.
    EXPECT_EQ(progress.load(), k_total);

    corrupt("d.bin", 29999);  // the last byte: piece 3
    EXPECT_EQ(set_bits(ops().initial_check(progress, cancel).value()), (std::vector<std::size_t>{0, 1, 2}));
}

TEST_F(FileOpsTest, AnUnreadablePieceIsLeftClearAndTheCheckGoesOn) {
    write_all_files();
    // c.bin cut to 30000 bytes: pieces 1 and 2 run into its end; piece 3 lies in d.bin.
    std::filesystem::resize_file(out() / "sub/c.bin", 30000);
    std::atomic<std::uint64_t> progress{0};
    const std::atomic<bool> cancel{false};
    swarmkeep::log::Capture capture;
    auto have = ops().initial_check(progress, cancel);
    ASSERT_TRUE(have.has_value()) << have.error().chain();
    // Piece 0 needs c.bin up to 12768 and passes. Piece 1 starts there and would run to 45536,
    // past the cut at 30000; piece 2 starts at 45536, beyond it. Neither failure ends the check,
    // which returns a value and not an error.
    EXPECT_EQ(set_bits(*have), (std::vector<std::size_t>{0, 3}));
    // 12768 is the start of piece 1 within c.bin, 32768 - 20000. The count read so far stays 0
    // although part of the range is still in the file.
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::debug,
                                 "error reading from file 2 (sub/c.bin) at 12768: failed reading chunk of size 32768, "
                                 "read so far 0: eof"));
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::trace, "piece 1 had errors, marking as needed"));
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::trace, "piece 2 had errors, marking as needed"));
}

// Passes every call on to the fixture's storage and counts the reads of each file.
class CountingReads final : public swarmkeep::storage::TorrentStorage {
public:
    // Holds inner by reference, so the wrapped storage must outlive this object. The counters get
    // their final number here, because atomics cannot be moved and the vector could not grow
    // later.
    explicit CountingReads(const swarmkeep::storage::TorrentStorage& inner, std::size_t files)
        : m_inner(inner), m_reads(files) {}
    [[nodiscard]] std::size_t reads(std::size_t file) const { return m_reads.at(file).load(); }

    // Does nothing, since the fixture has already initialised the inner storage and a second run
    // would go to the same files.
    swarmkeep::base::Status init(std::span<const FileInfo>, bool) override { return {}; }
    swarmkeep::base::Status pread_exact(std::size_t file_id, std::uint64_t offset,
                                        std::span<std::byte> buffer) const override {
        // Counted before the call is passed on, so a failed attempt counts as well. The test for a
        // missing file needs this: its single try returns an error.
        m_reads.at(file_id).fetch_add(1);
        return m_inner.pread_exact(file_id, offset, buffer);
    }
    swarmkeep::base::Status pwrite_all(std::size_t file_id, std::uint64_t offset,
                                       std::span<const std::byte> bytes) const override {
        return m_inner.pwrite_all(file_id, offset, bytes);
    }
    swarmkeep::base::Result<std::size_t> pwrite_all_vectored(std::size_t file_id, std::uint64_t offset,
                                                             std::span<const std::byte> first,
                                                             std::span<const std::byte> second) const override {
        return m_inner.pwrite_all_vectored(file_id, offset, first, second);
    }
    swarmkeep::base::Status remove_file(const std::filesystem::path& relative) const override {
        return m_inner.remove_file(relative);
    }
    swarmkeep::base::Status remove_directory_if_empty(const std::filesystem::path& relative) const override {
        return m_inner.remove_directory_if_empty(relative);
    }
    swarmkeep::base::Result<std::uint64_t> ensure_file_length(std::size_t file_id,
                                                              std::uint64_t length) const override {
        return m_inner.ensure_file_length(file_id, length);
    }
    // The inner storage is held as const and cannot be taken from, so this reports an error
    // instead of passing the call on.
    swarmkeep::base::Result<std::unique_ptr<TorrentStorage>> take() override {
        return swarmkeep::base::fail("not taken in this test");
    }
    swarmkeep::base::Status on_piece_completed(std::uint32_t piece) const override {
        return m_inner.on_piece_completed(piece);
    }
    swarmkeep::base::Status release_write_access(std::optional<std::size_t> file_id) const override {
        return m_inner.release_write_access(file_id);
    }

private:
    const swarmkeep::storage::TorrentStorage& m_inner;
    mutable std::vector<std::atomic<std::size_t>> m_reads;
};

// What one check reads of each file when some are missing or short: a missing file
// is tried once and the pieces touching it are left clear; a short file is still
// read for every piece, since its start may hold whole pieces.
struct AbsentCase {
    const char* name;
    std::vector<std::string> removed;  // files deleted before the check
    std::vector<std::string> cut;      // files cut to 30000 bytes before the check
    std::vector<std::size_t> present;  // pieces the check finds
    std::vector<std::size_t> reads;    // reads of each file (the padding file is never read)
};

// Lets GoogleTest print a case by its name; without it a failure would show the bytes of the
// struct.
void PrintTo(const AbsentCase& c, std::ostream* os) { *os << c.name; }

// FileOpsTest already brings testing::Test, so the parameter comes from WithParamInterface.
// TestWithParam would add a second Test base and make the class ambiguous.
class AbsentFilesTest : public FileOpsTest, public testing::WithParamInterface<AbsentCase> {};

TEST_P(AbsentFilesTest, AMissingFileIsTriedOnceAndItsPiecesStayClear) {
    write_all_files();
    for (const auto& name : GetParam().removed) {
        std::filesystem::remove(out() / name);
    }
    for (const auto& name : GetParam().cut) {
        std::filesystem::resize_file(out() / name, 30000);
    }
    const CountingReads counting(storage, files.size());
    const FileOps f(lengths, files, counting, parsed.pieces);
    std::atomic<std::uint64_t> progress{0};
    const std::atomic<bool> cancel{false};
    auto have = f.initial_check(progress, cancel);
    ASSERT_TRUE(have.has_value()) << have.error().chain();
    EXPECT_EQ(set_bits(*have), GetParam().present);
    // Progress reaches the total even when pieces are skipped for a missing file, so whoever shows
    // it still sees the check end at 101000.
    EXPECT_EQ(progress.load(), k_total);
    std::vector<std::size_t> reads;
    for (std::size_t i = 0; i < files.size(); ++i) {
        reads.push_back(counting.reads(i));
    }
    // With all present, c.bin is read for pieces 0, 1 and 2 and d.bin for 2 and 3. Without d.bin,
    // its failed try in piece 2 spares the one for piece 3. Without c.bin, piece 2 is given up
    // before its part of d.bin, so d.bin is read once, for piece 3. When c.bin is just short it is
    // still tried three times; piece 2 fails on it, and again d.bin is read for piece 3 alone.
    EXPECT_EQ(reads, GetParam().reads);
}

// Pieces: 0 holds a.bin and the start of c.bin, 1 the middle of c.bin, 2 the end of
// c.bin, the padding and the start of d.bin, 3 the rest of d.bin; 64 KiB buffers read
// each piece's part of a file at once.
INSTANTIATE_TEST_SUITE_P(Files, AbsentFilesTest,
                         testing::Values(AbsentCase{"NoneMissing", {}, {}, {0, 1, 2, 3}, {1, 0, 3, 0, 2}},
                                         AbsentCase{"LastMissing", {"d.bin"}, {}, {0, 1}, {1, 0, 3, 0, 1}},
                                         AbsentCase{"MiddleMissing", {"sub/c.bin"}, {}, {3}, {1, 0, 1, 0, 1}},
                                         AbsentCase{
                                             "AllMissing", {"a.bin", "sub/c.bin", "d.bin"}, {}, {}, {1, 0, 1, 0, 1}},
                                         AbsentCase{"ShortFileStillRead", {}, {"sub/c.bin"}, {0, 3}, {1, 0, 3, 0, 1}}),
                         [](const testing::TestParamInfo<AbsentCase>& param) { return param.param.name; });

// A provider that only watches: it covers no piece, and asks for a pause once piece
// 1 has begun.
class PauseAtPieceOne final : public swarmkeep::PieceHashProvider {
public:
    // The flag is the same atomic the check watches as its cancel signal, held by reference, so it
    // must outlive the provider.
    explicit PauseAtPieceOne(std::atomic<bool>& flag) : m_flag(flag) {}
    std::unique_ptr<swarmkeep::PieceHasher> make_hasher(std::uint32_t piece) const override {
        if (piece == 1) {
            m_flag.store(true);
        }
        // Null means that this provider does not cover the piece, which leaves it to the SHA-1
        // table.
        return nullptr;
    }

private:
    std::atomic<bool>& m_flag;
};

TEST_F(FileOpsTest, APauseEndsTheCheckBeforeTheNextPiece) {
    write_all_files();
    std::atomic<std::uint64_t> progress{0};
    std::atomic<bool> cancel{false};
    const PauseAtPieceOne provider(cancel);
    // Piece 1 has passed its test of the flag by the time its hasher is asked for, so it still
    // counts. The flag is seen before piece 2: 65536 bytes of progress and an error in place of a
    // partial bitfield.
    auto result = ops(&provider).initial_check(progress, cancel);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().chain(), "initial check paused");
    EXPECT_EQ(progress.load(), 2u * k_piece);  // pieces 0 and 1 were started
}

// SHA-256 of whole pieces, for pieces below `covered`: a stand-in for the v2 layout.
class Sha256Pieces final : public swarmkeep::PieceHashProvider {
public:
    // covered must not exceed the number of pieces in the stream, or the offset would pass its
    // end. The last piece is cut to what is left, so with covered at 4 the fourth hash is over
    // 2696 bytes. p is widened before the multiplication, which keeps the product out of 32-bit
    // arithmetic.
    Sha256Pieces(const std::vector<std::byte>& stream, std::uint32_t covered) : m_covered(covered) {
        for (std::uint32_t p = 0; p < covered; ++p) {
            const std::size_t off = std::size_t{p} * k_piece;
            m_hashes.push_back(swarmkeep_bencode::sha256(
                ByteView(stream).subspan(off, std::min<std::size_t>(k_piece, stream.size() - off))));
        }
    }
    std::unique_ptr<swarmkeep::PieceHasher> make_hasher(std::uint32_t piece) const override {
        if (piece >= m_covered) {
            return nullptr;
        }
        // Each piece gets its own hasher with a running SHA-256 and a copy of the expected hash,
        // so it does not refer back to the provider's vector.
        struct Hasher final : swarmkeep::PieceHasher {
            explicit Hasher(swarmkeep_bencode::Id32 want) : expected(want) {}
            void update(ByteView bytes) override { sha.update(bytes); }
            bool finish_and_verify() override { return sha.finish() == expected; }
            swarmkeep_bencode::Sha256 sha;
            swarmkeep_bencode::Id32 expected;
        };
        return std::make_unique<Hasher>(m_hashes[piece]);
    }

private:
    std::uint32_t m_covered;
    std::vector<swarmkeep_bencode::Id32> m_hashes;
};

TEST_F(FileOpsTest, AProviderJudgesItsPiecesAndSha1TheRest) {
    write_all_files();
    // A v1 table that is wrong for pieces 0 and 1 and right for 2 and 3.
    std::string table = hash_table(stream, k_piece);
    // Forty bytes are the first two hashes. Pieces 0 and 1 can now pass through the provider
    // alone, and pieces 2 and 3 through the table alone, so a mix-up in either direction fails.
    table.replace(0, 40, std::string(40, '\0'));
    const ByteView table_view = swarmkeep_bencode::as_bytes(table);
    const Sha256Pieces provider(stream, 2);
    const FileOps f(lengths, files, storage, table_view, &provider);
    for (std::uint32_t p = 0; p < 4; ++p) {
        EXPECT_EQ(f.compare_hash(p).value(), true) << p;
    }
    corrupt("a.bin", 5);
    // Byte 5 of a.bin lies in piece 0, which shows that the provider can also reject and does not
    // just override the table.
    EXPECT_EQ(f.compare_hash(0).value(), false);
    std::atomic<std::uint64_t> progress{0};
    const std::atomic<bool> cancel{false};
    EXPECT_EQ(set_bits(f.initial_check(progress, cancel).value()), (std::vector<std::size_t>{1, 2, 3}));
}

TEST_F(FileOpsTest, APieceMissingFromTheV1TableIsAnError) {
    write_all_files();
    // Sixty bytes hold the hashes of pieces 0 to 2, so piece 3 has none to be compared with.
    const FileOps f(lengths, files, storage, parsed.pieces.first(60));
    swarmkeep::log::Capture capture;
    EXPECT_EQ(f.compare_hash(3).error().chain(), "compare_hash() did not find the piece");
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::warn, "compare_hash() did not find the piece"));
    std::atomic<std::uint64_t> progress{0};
    const std::atomic<bool> cancel{false};
    // The whole check fails here instead of leaving piece 3 clear, as it does for an unreadable
    // piece: a short table is a fault of the metadata, not of the data on disk.
    EXPECT_EQ(f.initial_check(progress, cancel).error().chain(),
              "bug: either torrent info broken or we have a bug - piece index invalid");
}

TEST_F(FileOpsTest, StorageErrorsCarryTheirContext) {
    write_all_files();
    std::filesystem::resize_file(out() / "a.bin", 100);
    // Piece 0 asks a.bin for all of its 20000 bytes and finds 100. A single compare_hash returns
    // the read error, where the whole check would leave the piece clear.
    EXPECT_EQ(ops().compare_hash(0).error().chain(),
              "error reading 20000 bytes, file_id: 0 (\"a.bin\"): failed reading chunk of size 20000, read so far 0: "
              "eof");

    // After this the fixture's storage has no open files, so the reads and writes below fail with
    // the paused message. The order matters: the short-file case above needs the files still open.
    auto taken = storage.take();  // the fixture's storage keeps closed records only
    ASSERT_TRUE(taken.has_value());
    std::vector<std::byte> buf(16384);
    const ChunkInfo chunk = lengths.chunk_info(0, 0).value();
    EXPECT_EQ(ops().read_chunk(k_peer, chunk, buf).error().chain(),
              "error reading 16384 bytes, file_id: 0: file is None, torrent was probably paused");
    const std::vector<swarmkeep::ChunkRead> reads = {{chunk, buf}};
    EXPECT_EQ(ops().read_chunks(k_peer, reads).error().chain(),
              "error reading 16384 bytes, file_id: 0: file is None, torrent was probably paused");
    std::vector<std::byte> short_buf(100);
    // The first read would fail on the closed file, yet the error is about the second buffer. This
    // pins down that all buffer sizes are checked before the storage is touched.
    const std::vector<swarmkeep::ChunkRead> short_reads = {{chunk, buf}, {lengths.chunk_info(0, 1).value(), short_buf}};
    EXPECT_EQ(ops().read_chunks(k_peer, short_reads).error().chain(),
              "read_chunk(): not enough capacity in the provided buffer");
    EXPECT_EQ(ops().write_chunk(k_peer, chunk, buf).error().chain(),
              "error writing to file 0 (\"a.bin\"): file is None, torrent was probably paused");
}

TEST_F(FileOpsTest, FilesThatEndInsideAPieceBreakTheCheck) {
    write_all_files();
    // The three files end at 70000 while lengths still says 101000, so pieces 0 and 1 are covered
    // and piece 2 runs out of files at 70000. An empty list is reported with an error of its own.
    const std::vector<FileInfo> cut(files.begin(), files.begin() + 3);  // up to c.bin
    const FileOps f(lengths, cut, storage, parsed.pieces);
    std::atomic<std::uint64_t> progress{0};
    const std::atomic<bool> cancel{false};
    EXPECT_EQ(f.initial_check(progress, cancel).error().chain(), "broken torrent metadata");
    const FileOps none(lengths, {}, storage, parsed.pieces);
    EXPECT_EQ(none.initial_check(progress, cancel).error().chain(), "empty input file list");
}

// A piece judged from the blocks as they were written, not read back. Piece 2
// ([65536, 98304), two blocks) holds the padding [70000, 71000) in its first block.
struct DigestCase {
    const char* name;
    std::vector<std::uint32_t> blocks;  // block indices, in the order written
    bool corrupt_block = false;         // a byte of the last block flipped on its way in
    bool noise_in_padding = false;      // the peer's bytes for the padding are not zeros
    bool v2_provider = false;           // judged by the provider's hasher (v1 table wrong)
    bool read_back = false;             // out of order or twice: judged from disk
    bool expected = true;
};

class PieceDigestTest : public FileOpsTest, public testing::WithParamInterface<DigestCase> {};

TEST_P(PieceDigestTest, JudgesExactlyTheBytesWritten) {
    const DigestCase& c = GetParam();
    constexpr std::uint32_t piece = 2;
    std::string table = hash_table(stream, k_piece);
    const Sha256Pieces provider(stream, 4);
    // With the v1 table wiped, a correct piece can pass through the provider alone.
    if (c.v2_provider) {
        table.assign(table.size(), '\0');
    }
    const FileOps f(lengths, files, storage, swarmkeep_bencode::as_bytes(table), c.v2_provider ? &provider : nullptr);
    // One digest takes in all blocks of the piece, so it must live across the loop and see them in
    // the order they are written.
    swarmkeep::file_ops::PieceDigest digest;
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
        const ChunkInfo chunk = lengths.chunk_info(piece, c.blocks[i]).value();
        std::vector<std::byte> data(
            stream.begin() + static_cast<std::ptrdiff_t>(lengths.piece_offset(piece) + chunk.offset),
            stream.begin() + static_cast<std::ptrdiff_t>(lengths.piece_offset(piece) + chunk.offset + chunk.size));
        // Changes the last block listed, which is block 1 in both corrupt cases: torrent byte
        // 65536 + 16384 + 100 = 82020, inside d.bin and clear of the padding, so the damage
        // counts.
        if (c.corrupt_block && i + 1 == c.blocks.size()) {
            data.at(100) ^= std::byte{0x01};
        }
        // Block 0 starts at 65536, which puts the padding at bytes 4464 to 5463 of data. The piece
        // must still pass, so the digest has to take zeros for that range instead of the peer's
        // bytes.
        if (c.noise_in_padding && chunk.offset == 0) {
            std::fill(data.begin() + (70000 - 65536), data.begin() + (71000 - 65536), std::byte{0xff});
        }
        // In two parts, as a connection's ring buffer may hand a block over.
        const ByteView first = ByteView(data).first(chunk.size / 3);
        const ByteView second = ByteView(data).subspan(chunk.size / 3);
        // The digest gets the same two parts as the write, and only after the write has succeeded;
        // a failed ASSERT ends the test before it.
        ASSERT_TRUE(f.write_chunk(k_peer, chunk, first, second).has_value());
        f.digest_written(digest, chunk, first, second);
    }
    // Complete means that the blocks came in order, once each, up to the piece length. Neither {1,
    // 0} nor {0, 0, 1} does, although both put the full piece on disk.
    EXPECT_EQ(digest.complete(k_piece), !c.read_back);
    // Damages torrent byte 98000, which is in piece 2, after the writes. A verdict from the blocks
    // in memory would still be true, so the expected false shows that verify_digest went back to
    // the disk.
    if (c.read_back) {
        // Only a read from disk sees this.
        corrupt("d.bin", 98000 - 71000);
    }
    EXPECT_EQ(f.verify_digest(digest, piece).value(), c.expected);
    // What is on disk agrees, but for the damage done after the writes.
    if (!c.read_back) {
        // Reads the piece again from disk, so the quick verdict and the slow one must agree, for
        // good and corrupted blocks alike.
        EXPECT_EQ(f.compare_hash(piece).value(), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, PieceDigestTest,
    testing::Values(
        DigestCase{.name = "InOrder", .blocks = {0, 1}},
        DigestCase{.name = "CorruptedBlockFails", .blocks = {0, 1}, .corrupt_block = true, .expected = false},
        DigestCase{.name = "PaddingHashedAsZeros", .blocks = {0, 1}, .noise_in_padding = true},
        DigestCase{.name = "ByTheProvider", .blocks = {0, 1}, .v2_provider = true},
        DigestCase{.name = "ByTheProviderCorrupted",
                   .blocks = {0, 1},
                   .corrupt_block = true,
                   .v2_provider = true,
                   .expected = false},
        DigestCase{.name = "OutOfOrderIsReadBack", .blocks = {1, 0}, .read_back = true, .expected = false},
        DigestCase{.name = "WrittenTwiceIsReadBack", .blocks = {0, 0, 1}, .read_back = true, .expected = false}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(FileOpsSinglePiece, TheOnlyPieceIsHashedWithItsOwnLength) {
    storage_test::TempDir dir;
    const auto data = storage_test::random_bytes(100, 5);
    storage_test::write_file(dir.path() / "x", data);
    FileInfo f;
    // A hand-made record in place of file_infos: the file sits directly in the temporary
    // directory, and the end piece is exclusive, so 1 means piece 0 alone.
    f.relative_filename = "x";
    f.length = 100;
    f.end_piece = 1;
    const std::vector<FileInfo> files{f};
    swarmkeep::storage::filesystem::FilesystemStorage storage(dir.path());
    ASSERT_TRUE(storage.init(files, true).has_value());
    // The piece length is far larger than the data, so the one piece is 100 bytes. Hashing by the
    // nominal 262144 would run past the end of the file.
    const auto lengths = Lengths::make(100, 262144).value();
    const std::string table = hash_table(data, 262144);
    const FileOps ops(lengths, files, storage, swarmkeep_bencode::as_bytes(table));
    EXPECT_EQ(ops.compare_hash(0).value(), true);
}

// The check spread over a blocking pool of several threads finds what the
// one-thread check finds, for any number of workers and slice size.
struct ParallelCase {
    const char* name;
    std::size_t jobs;
    std::uint64_t slice;
};

class ParallelCheckTest : public FileOpsTest, public testing::WithParamInterface<ParallelCase> {
protected:
    swarmkeep::base::Result<Bitfield> parallel(const FileOps& f, std::atomic<std::uint64_t>& progress,
                                               const std::atomic<bool>& cancel) {
        const auto runner = swarmkeep::spawn_utils::BlockingRunner::for_runtime(rt, 8);
        // Blocks until the check has finished, so progress and cancel, held by the caller, stay
        // valid for as long as the workers use them.
        return swarmkeep::runtime::block_on(
            rt, swarmkeep::file_ops::parallel_initial_check(f, runner, GetParam().jobs, lengths.total_pieces(),
                                                            progress, cancel, GetParam().slice));
    }
    // A member of the derived class, so it is destroyed before the fixture's storage and
    // directory.
    swarmkeep::runtime::Runtime rt{1, 4};
};

TEST_P(ParallelCheckTest, FindsWhatTheOneThreadCheckFinds) {
    write_all_files();
    const std::atomic<bool> cancel{false};
    // Runs both checks over the same files with a counter each. The workers share one counter,
    // which must still add up to exactly 101000, with no piece counted twice or left out.
    const auto both = [&] {
        std::atomic<std::uint64_t> progress{0};
        auto spread = parallel(ops(), progress, cancel);
        EXPECT_EQ(progress.load(), k_total);
        std::atomic<std::uint64_t> single_progress{0};
        auto single = ops().initial_check(single_progress, cancel);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns a
        // pair.
        EXPECT_TRUE(spread.has_value() && single.has_value());
        return std::pair{set_bits(spread.value()), set_bits(single.value())};
    };
    auto [all, all_single] = both();
    EXPECT_EQ(all, (std::vector<std::size_t>{0, 1, 2, 3}));
    EXPECT_EQ(all, all_single);

    // The damage adds up over the test: pieces 0 and 3 fail from here on, and once c.bin is cut
    // below, pieces 1 and 2 are lost too, so the last result is empty.
    corrupt("a.bin", 5);      // piece 0
    corrupt("d.bin", 29999);  // piece 3
    auto [two, two_single] = both();
    EXPECT_EQ(two, (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(two, two_single);

    // Unreadable pieces stay clear and the others are still checked.
    std::filesystem::resize_file(out() / "sub/c.bin", 30000);
    auto [cut, cut_single] = both();
    EXPECT_EQ(cut, std::vector<std::size_t>{});
    EXPECT_EQ(cut, cut_single);
}

TEST_P(ParallelCheckTest, APauseEndsEveryWorkerWithinTheTotal) {
    write_all_files();
    std::atomic<std::uint64_t> progress{0};
    std::atomic<bool> cancel{false};
    const PauseAtPieceOne provider(cancel);
    auto result = parallel(ops(&provider), progress, cancel);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().chain(), "initial check paused");
    EXPECT_GE(progress.load(), 2u * k_piece);  // pieces 0 and 1 were started
    // Only an upper bound, since other workers may have begun pieces 2 and 3 before they see the
    // flag. The one-thread test can ask for an exact figure.
    EXPECT_LE(progress.load(), k_total);

    // cancel is still set from the run above, so this check has to stop before its first piece and
    // leave the counter at 0.
    std::atomic<std::uint64_t> none{0};
    EXPECT_EQ(parallel(ops(), none, cancel).error().chain(), "initial check paused");
    EXPECT_EQ(none.load(), 0u);
}

TEST_P(ParallelCheckTest, BrokenMetadataFailsTheCheck) {
    write_all_files();
    const std::vector<FileInfo> cut(files.begin(), files.begin() + 3);  // up to c.bin
    const FileOps f(lengths, cut, storage, parsed.pieces);
    std::atomic<std::uint64_t> progress{0};
    const std::atomic<bool> cancel{false};
    // The error met by a worker must come out of the whole check unchanged, with the same text as
    // the one-thread check gives, for the cut list and for the empty one.
    EXPECT_EQ(parallel(f, progress, cancel).error().chain(), "broken torrent metadata");
    const FileOps empty(lengths, {}, storage, parsed.pieces);
    EXPECT_EQ(parallel(empty, progress, cancel).error().chain(), "empty input file list");
}

// The torrent has four pieces. A slice of 1 << 30 bytes exceeds the whole torrent, a slice of 1 is
// smaller than a piece, and 2 * 32768 pairs pieces 0 and 1, then 2 and 3. Nine workers outnumber
// the pieces, so some may find nothing to do.
INSTANTIATE_TEST_SUITE_P(Workers, ParallelCheckTest,
                         testing::Values(ParallelCase{"OneWorker", 1, std::uint64_t{1} << 30},
                                         ParallelCase{"ThreeWorkersOnePieceEach", 3, 1},
                                         ParallelCase{"MoreWorkersThanPieces", 9, std::uint64_t{1} << 30},
                                         ParallelCase{"TwoWorkersTwoPiecesEach", 2, 2 * k_piece}),
                         [](const testing::TestParamInfo<ParallelCase>& param) { return param.param.name; });

}  // namespace
