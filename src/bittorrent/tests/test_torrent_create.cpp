// Torrent creation from real files in a temporary folder: the written keys, the
// piece lengths and hashes, padding in hybrids, the walk's order and loops, bad
// inputs, and v2 / hybrid torrents read back and verified through the v2 code.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "bittorrent/torrent_create.hpp"
#include "bittorrent/v2.hpp"
#include "support/programs.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/bencode/decode.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "swarmkeep/bencode/sha.hpp"

namespace {

namespace tc = bittorrent::torrent_create;
namespace v2 = bittorrent::v2;
namespace fs = std::filesystem;
using bittorrent::testing::read_file;
using bittorrent::testing::TempDir;
using bittorrent::testing::write_random_file;
using BV = swarmkeep_bencode::BencodeValue;
using swarmkeep_bencode::as_text;
using swarmkeep_bencode::ByteBuffer;

std::string encoded(const BV& v) { return swarmkeep_bencode::to_string(*v.encode()); }

void write_text(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

tc::TorrentCreateOptions options_for(const fs::path& source, tc::TorrentVersion version,
                                     std::optional<std::uint32_t> piece_size = std::nullopt) {
    tc::TorrentCreateOptions o;
    o.source = source;
    o.version = version;
    o.piece_size = piece_size;
    o.created_by = "Ferrowisp/0.4.8";
    return o;
}

// The created bytes decoded; the test keeps `bytes` alive beside it.
struct Created {
    ByteBuffer bytes;
    swarmkeep_bencode::Value top;
    const swarmkeep_bencode::Dict* info = nullptr;

    explicit Created(ByteBuffer b) : bytes(std::move(b)) {
        auto v = swarmkeep_bencode::decode(bytes);
        EXPECT_TRUE(v) << v.error().chain();
        top = std::move(*v);
        info = top.if_dict()->find("info")->if_dict();
    }
    [[nodiscard]] const swarmkeep_bencode::Value* get(std::string_view key) const { return info->find(key); }
};

Created create_ok(const tc::TorrentCreateOptions& o) {
    auto bytes = tc::create(o);
    EXPECT_TRUE(bytes) << bytes.error().chain();
    return Created(bytes ? std::move(*bytes) : ByteBuffer{});
}

// --- file-list entries ---

TEST(FileEntries, EncodeWithSortedKeys) {
    EXPECT_EQ(encoded(tc::padding_file_entry(16383)), "d4:attr1:p6:lengthi16383e4:pathl4:.pad5:16383ee");
    const std::vector<std::string> path{"dir", "file.txt"};
    EXPECT_EQ(encoded(tc::file_entry(7, path)), "d6:lengthi7e4:pathl3:dir8:file.txtee");
}

TEST(FileTree, FoldersAreSharedBetweenTheirFiles) {
    BV::Dict tree;
    const std::vector<std::string> a{"d", "a"};
    const std::vector<std::string> b{"d", "b"};
    tc::insert_file_tree(tree, a, BV(1));
    tc::insert_file_tree(tree, b, BV(2));
    EXPECT_EQ(encoded(BV(tree)), "d1:dd1:ai1e1:bi2eee");
}

// --- piece lengths ---

struct PieceLengthCase {
    const char* name;
    std::uint64_t total;
    std::uint32_t expected;
};

class AutomaticPieceLength : public ::testing::TestWithParam<PieceLengthCase> {};

TEST_P(AutomaticPieceLength, KeepsAtMost2000WholePieces) {
    EXPECT_EQ(tc::automatic_piece_length(GetParam().total), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Totals, AutomaticPieceLength,
                         ::testing::Values(PieceLengthCase{"empty", 0, 262144},
                                           PieceLengthCase{"below_first_threshold", 524550143, 262144},
                                           PieceLengthCase{"first_threshold", 524550144, 524288},
                                           PieceLengthCase{"last_threshold_minus_one", 16785604607ULL, 8388608},
                                           PieceLengthCase{"last_threshold", 16785604608ULL, 16777216},
                                           PieceLengthCase{"huge", 1ULL << 50, 16777216}),
                         [](const auto& p) { return std::string(p.param.name); });

struct BadPieceSizeCase {
    const char* name;
    std::uint32_t size;
    const char* error;
};

class BadPieceSize : public ::testing::TestWithParam<BadPieceSizeCase> {};

TEST_P(BadPieceSize, IsRefusedForEveryVersion) {
    TempDir dir;
    write_random_file(dir.path() / "src" / "f", 10, 1);
    for (const auto version : {tc::TorrentVersion::V1, tc::TorrentVersion::V2, tc::TorrentVersion::Hybrid}) {
        const auto got = tc::create(options_for(dir.path() / "src", version, GetParam().size));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().chain(), GetParam().error);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, BadPieceSize,
                         ::testing::Values(BadPieceSizeCase{"zero", 0, "piece size must be at least 16 KiB"},
                                           BadPieceSizeCase{"8192", 8192, "piece size must be at least 16 KiB"},
                                           BadPieceSizeCase{"49152", 49152, "piece size must be a power of two"}),
                         [](const auto& p) { return std::string(p.param.name); });

// --- bad sources ---

TEST(CreateErrors, FolderWithoutFiles) {
    TempDir dir;
    fs::create_directories(dir.path() / "src" / "empty" / "deeper");
    const auto got = tc::create(options_for(dir.path() / "src", tc::TorrentVersion::Hybrid));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain(), "no files to add");
}

TEST(CreateErrors, MissingSourceGivesTheSystemsError) {
    TempDir dir;
    const auto got = tc::create(options_for(dir.path() / "nothing-here", tc::TorrentVersion::V1));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain(), "No such file or directory (os error 2)");
}

TEST(CreateErrors, SourceWithoutAName) {
    TempDir dir;
    for (const fs::path& source : {dir.path() / "..", fs::path("/"), fs::path(".")}) {
        const auto got = tc::create(options_for(source, tc::TorrentVersion::V1));
        ASSERT_FALSE(got) << source;
        EXPECT_EQ(got.error().chain(), "source has no file name");
    }
}

TEST(Create, FolderGivenWithATrailingSeparatorIsNamedAfterTheFolder) {
    TempDir dir;
    write_random_file(dir.path() / "named" / "f", 10, 15);
    const Created c = create_ok(options_for(dir.path().string() + "/named/", tc::TorrentVersion::V1));
    EXPECT_EQ(*c.get("name")->if_string(), "named");
}

TEST(CreateErrors, NameThatIsNotUnicode) {
    TempDir dir;
    write_random_file(dir.path() / "src" / "ok", 10, 1);
    write_random_file(dir.path() / "src" / "bad\xff", 10, 2);
    const auto got = tc::create(options_for(dir.path() / "src", tc::TorrentVersion::V1));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain(), "file name is not valid Unicode: bad\xEF\xBF\xBD");
}

// Makes the file unreadable for the test's reads: by its mode, and when the test
// runs as root (which ignores modes), by reading as an unprivileged user.
class UnreadableFile : public ::testing::Test {
protected:
    void SetUp() override {
        fs::permissions(dir.path(), fs::perms::all, fs::perm_options::replace);
        write_random_file(dir.path() / "src" / "a", 100, 1);
        write_random_file(dir.path() / "src" / "b", 100, 2);
        fs::permissions(dir.path() / "src", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(dir.path() / "src" / "a", fs::perms::owner_read | fs::perms::others_read);
        fs::permissions(dir.path() / "src" / "b", fs::perms::none);
        if (geteuid() == 0) {
            ASSERT_EQ(setegid(65534), 0);
            ASSERT_EQ(seteuid(65534), 0);
            m_dropped = true;
        }
    }
    void TearDown() override {
        if (m_dropped) {
            EXPECT_EQ(seteuid(0), 0);
            EXPECT_EQ(setegid(0), 0);
        }
    }
    TempDir dir;
    bool m_dropped = false;
};

TEST_F(UnreadableFile, StopsTheCreationWithTheOpenError) {
    const std::string denied = "Permission denied (os error 13)";
    const auto v2_run = tc::create(options_for(dir.path() / "src", tc::TorrentVersion::V2));
    ASSERT_FALSE(v2_run);
    EXPECT_EQ(v2_run.error().chain(), "opening " + (dir.path() / "src" / "b").string() + ": " + denied);
    const auto v1_run = tc::create(options_for(dir.path() / "src", tc::TorrentVersion::V1));
    ASSERT_FALSE(v1_run);
    EXPECT_EQ(v1_run.error().chain(), denied);
}

TEST(CreateErrors, FileWhoseSizeIsNotWhatTheWalkFound) {
    // A kernel file reports size 0 but has content: the torrent would not match it.
    TempDir dir;
    fs::create_directories(dir.path() / "src");
    fs::create_symlink("/proc/self/status", dir.path() / "src" / "status");
    const auto got = tc::create(options_for(dir.path() / "src", tc::TorrentVersion::V1));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain(),
              (dir.path() / "src" / "status").string() + " changed size while it was being hashed");
}

// --- what a creation writes ---

struct StopWhileHashing : ::testing::TestWithParam<tc::TorrentVersion> {};

TEST(Create, TopLevelKeysFollowTheOptions) {
    TempDir dir;
    write_random_file(dir.path() / "file.bin", 1000, 3);
    auto o = options_for(dir.path() / "file.bin", tc::TorrentVersion::V1);
    o.trackers = {"http://a.example/announce", "udp://b.example:80"};
    o.comment = "a comment";
    o.is_private = true;
    const Created c = create_ok(o);
    const auto& top = *c.top.if_dict();
    EXPECT_EQ(*top.find("announce")->if_string(), "http://a.example/announce");
    EXPECT_EQ(
        encoded(BV(BV::List{BV(BV::List{BV("http://a.example/announce")}), BV(BV::List{BV("udp://b.example:80")})})),
        as_text(top.find("announce-list")->raw()));
    EXPECT_EQ(*top.find("comment")->if_string(), "a comment");
    EXPECT_EQ(*top.find("created by")->if_string(), "Ferrowisp/0.4.8");
    ASSERT_NE(top.find("creation date"), nullptr);
    EXPECT_EQ(top.find("url-list"), nullptr);
    EXPECT_EQ(*c.get("private")->if_integer(), 1);
    EXPECT_EQ(*c.get("length")->if_integer(), 1000);
    EXPECT_EQ(*c.get("name")->if_string(), "file.bin");
}

TEST(Create, NoTrackersNoCommentAndAnEmptyCreator) {
    TempDir dir;
    write_random_file(dir.path() / "f", 10, 4);
    auto o = options_for(dir.path() / "f", tc::TorrentVersion::V1);
    o.created_by.clear();
    const Created c = create_ok(o);
    const auto& top = *c.top.if_dict();
    EXPECT_EQ(top.find("announce"), nullptr);
    EXPECT_EQ(top.find("announce-list"), nullptr);
    EXPECT_EQ(top.find("comment"), nullptr);
    ASSERT_NE(top.find("created by"), nullptr);
    EXPECT_EQ(*top.find("created by")->if_string(), "");
    EXPECT_EQ(c.get("private"), nullptr);
}

// Web seeds go into the top level's "url-list" in the given order and leave the
// info dictionary, and so the info hash, as it is without them.
TEST(Create, WebSeedsAreAListOutsideTheInfoDictionary) {
    TempDir dir;
    write_random_file(dir.path() / "src" / "a.bin", 70000, 11);
    write_random_file(dir.path() / "src" / "b.bin", 5000, 12);
    for (const auto version : {tc::TorrentVersion::V1, tc::TorrentVersion::V2, tc::TorrentVersion::Hybrid}) {
        auto o = options_for(dir.path() / "src", version, 32768);
        const Created plain = create_ok(o);
        o.web_seeds = {"http://seed.example/files/", "https://mirror.example/src"};
        const Created seeded = create_ok(o);
        EXPECT_EQ(encoded(BV(BV::List{BV("http://seed.example/files/"), BV("https://mirror.example/src")})),
                  as_text(seeded.top.if_dict()->find("url-list")->raw()));
        EXPECT_EQ(as_text(plain.top.if_dict()->find("info")->raw()),
                  as_text(seeded.top.if_dict()->find("info")->raw()));
    }
}

// The progress counts every byte read for hashing: the data once for v1 or v2,
// twice for a hybrid, none of the padding.
TEST(Create, ProgressCountsTheBytesReadForEachPass) {
    TempDir dir;
    write_random_file(dir.path() / "src" / "a.bin", 40000, 13);
    write_random_file(dir.path() / "src" / "b.bin", 3, 14);
    for (const auto& [version, passes] : {std::pair{tc::TorrentVersion::V1, 1}, std::pair{tc::TorrentVersion::V2, 1},
                                          std::pair{tc::TorrentVersion::Hybrid, 2}}) {
        auto o = options_for(dir.path() / "src", version, 16384);
        o.progress = std::make_shared<tc::CreateProgress>();
        create_ok(o);
        EXPECT_EQ(o.progress->total.load(), 40003u * passes);
        EXPECT_EQ(o.progress->hashed.load(), 40003u * passes);
    }
}

TEST(CreateErrors, AStopRequestedBeforeTheStartReadsNothing) {
    TempDir dir;
    write_random_file(dir.path() / "f", 100000, 15);
    auto o = options_for(dir.path() / "f", tc::TorrentVersion::Hybrid);
    o.progress = std::make_shared<tc::CreateProgress>();
    o.progress->stop = true;
    const auto got = tc::create(o);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain(), "creation cancelled");
    EXPECT_EQ(o.progress->hashed.load(), 0u);
}

// A stop asked for while the pieces are hashed ends the creation before the
// next piece of every worker, long before the data is read through.
TEST_P(StopWhileHashing, EndsTheCreationAtOnce) {
    TempDir dir;
    write_random_file(dir.path() / "big.bin", 64u << 20, 16);
    auto o = options_for(dir.path() / "big.bin", GetParam(), 16384);
    o.progress = std::make_shared<tc::CreateProgress>();
    // What had been hashed when the stop was asked for: on a loaded machine the
    // watcher may run late, so the bound is counted from there, not from the start.
    std::atomic<std::uint64_t> hashed_at_stop{0};
    std::jthread watcher([progress = o.progress, &hashed_at_stop] {
        while (progress->hashed.load() == 0) {
            std::this_thread::yield();
        }
        hashed_at_stop = progress->hashed.load();
        progress->stop = true;
    });
    const auto got = tc::create(o);
    watcher.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain(), "creation cancelled");
    // Each worker may finish the job it is on, and no more: a piece for v1, a
    // stretch of 1 MiB of a file's leaves for v2.
    const std::uint64_t workers = std::max(1u, std::thread::hardware_concurrency());
    const std::uint64_t job = GetParam() == tc::TorrentVersion::V1 ? 16384 : 1u << 20;
    EXPECT_LE(o.progress->hashed.load(), hashed_at_stop.load() + workers * job);
}

INSTANTIATE_TEST_SUITE_P(Versions, StopWhileHashing, ::testing::Values(tc::TorrentVersion::V1, tc::TorrentVersion::V2),
                         [](const auto& p) { return p.param == tc::TorrentVersion::V1 ? "v1" : "v2"; });

TEST(Create, FolderOfEmptyFiles) {
    TempDir dir;
    write_text(dir.path() / "src" / "a", "");
    write_text(dir.path() / "src" / "b", "");
    const Created c = create_ok(options_for(dir.path() / "src", tc::TorrentVersion::Hybrid));
    EXPECT_EQ(*c.get("piece length")->if_integer(), 262144);
    EXPECT_TRUE(c.get("pieces")->if_bytes()->empty());
    EXPECT_EQ(as_text(c.get("file tree")->raw()), "d1:ad0:d6:lengthi0eee1:bd0:d6:lengthi0eeee");
    EXPECT_EQ(c.top.if_dict()->find("piece layers"), nullptr);
}

// The files are listed by their paths, component by component and case-sensitively:
// capital letters first, and a folder's files where its name falls.
TEST(Create, FilesAreListedInPathOrder) {
    TempDir dir;
    write_text(dir.path() / "src" / "b.txt", "b");
    write_text(dir.path() / "src" / "A.txt", "A");
    write_text(dir.path() / "src" / "a" / "x.bin", "x");
    const Created c = create_ok(options_for(dir.path() / "src", tc::TorrentVersion::V1));
    std::vector<std::string> paths;
    for (const auto& file : *c.get("files")->if_list()) {
        std::string path;
        for (const auto& part : *file.if_dict()->find("path")->if_list()) {
            path += (path.empty() ? "" : "/") + std::string(as_text(*part.if_bytes()));
        }
        paths.push_back(path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"A.txt", "a/x.bin", "b.txt"}));
}

TEST(Create, OnePieceFileHasNoLayerAndOneByteMoreHasTwoHashes) {
    TempDir dir;
    const auto exact = write_random_file(dir.path() / "exact", 16384, 5);
    const Created one = create_ok(options_for(dir.path() / "exact", tc::TorrentVersion::Hybrid, 16384));
    EXPECT_EQ(as_text(*one.get("pieces")->if_bytes()), as_text(swarmkeep_bencode::sha1(exact).bytes()));
    EXPECT_EQ(one.top.if_dict()->find("piece layers"), nullptr);

    write_random_file(dir.path() / "more", 16385, 6);
    const Created two = create_ok(options_for(dir.path() / "more", tc::TorrentVersion::V2, 16384));
    const auto* layers = two.top.if_dict()->find("piece layers")->if_dict();
    ASSERT_EQ(layers->size(), 1u);
    EXPECT_EQ(layers->entries()[0].value.if_bytes()->size(), 64u);
    EXPECT_EQ(two.get("pieces"), nullptr);
}

TEST(Create, HybridFolderPadsEveryFileButTheLast) {
    TempDir dir;
    const auto a = write_random_file(dir.path() / "src" / "a", 1, 7);
    const auto b = write_random_file(dir.path() / "src" / "b", 1, 8);
    const Created c = create_ok(options_for(dir.path() / "src", tc::TorrentVersion::Hybrid, 16384));
    EXPECT_EQ(as_text(c.get("files")->raw()),
              "ld6:lengthi1e4:pathl1:aeed4:attr1:p6:lengthi16383e4:pathl4:.pad5:16383eed6:lengthi1e4:pathl1:beee");
    std::vector<std::byte> first = a;
    first.resize(16384);
    std::string pieces(as_text(swarmkeep_bencode::sha1(first).bytes()));
    pieces += as_text(swarmkeep_bencode::sha1(b).bytes());
    EXPECT_EQ(as_text(*c.get("pieces")->if_bytes()), pieces);
}

TEST(Create, SingleFileHybridHasLengthPiecesAndATreeKeyedByItsName) {
    TempDir dir;
    write_random_file(dir.path() / "one.bin", 40000, 9);
    const Created c = create_ok(options_for(dir.path() / "one.bin", tc::TorrentVersion::Hybrid, 16384));
    EXPECT_EQ(*c.get("length")->if_integer(), 40000);
    EXPECT_EQ(c.get("files"), nullptr);
    EXPECT_EQ(c.get("pieces")->if_bytes()->size(), 3u * 20);
    const auto* tree = c.get("file tree")->if_dict();
    ASSERT_EQ(tree->size(), 1u);
    EXPECT_EQ(as_text(tree->entries()[0].key), "one.bin");
}

TEST(Create, IdenticalFilesShareOnePieceLayer) {
    TempDir dir;
    const auto data = write_random_file(dir.path() / "src" / "a", 40000, 10);
    std::ofstream(dir.path() / "src" / "b", std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    const Created c = create_ok(options_for(dir.path() / "src", tc::TorrentVersion::V2, 16384));
    EXPECT_EQ(c.top.if_dict()->find("piece layers")->if_dict()->size(), 1u);
}

TEST(Create, FilesAreListedInComponentOrder) {
    TempDir dir;
    write_text(dir.path() / "src" / "a" / "z.bin", "z");
    write_text(dir.path() / "src" / "a b.bin", "ab");
    const Created c = create_ok(options_for(dir.path() / "src", tc::TorrentVersion::V1));
    EXPECT_EQ(as_text(c.get("files")->raw()),
              "ld6:lengthi1e4:pathl1:a5:z.binee"
              "d6:lengthi2e4:pathl7:a b.binee"
              "e");
}

TEST(Create, LinkBackToAParentFolderIsSkippedWithAWarning) {
    TempDir dir;
    write_text(dir.path() / "src" / "sub" / "f", "f");
    fs::create_directory_symlink(dir.path() / "src", dir.path() / "src" / "sub" / "loop");
    swarmkeep::log::Capture capture;
    const Created c = create_ok(options_for(dir.path() / "src", tc::TorrentVersion::V1));
    EXPECT_EQ(as_text(c.get("files")->raw()), "ld6:lengthi1e4:pathl3:sub1:feee");
    EXPECT_TRUE(capture.contains(
        swarmkeep::log::Level::warn,
        "not following " + (dir.path() / "src" / "sub" / "loop").string() + ": it loops back to a parent folder"));
}

// --- v1 piece hashing ---

struct PiecesCase {
    const char* name;
    std::vector<std::size_t> sizes;
    std::uint32_t piece_length;
    bool pad;
    unsigned threads;
};

struct V1Pieces : ::testing::TestWithParam<PiecesCase> {};

// Pieces read and hashed on several workers equal hashing the stream of files
// (with the padding rule) piece after piece.
TEST_P(V1Pieces, EqualHashingTheStreamPieceAfterPiece) {
    const PiecesCase& c = GetParam();
    TempDir dir;
    std::vector<tc::SourceFile> files;
    std::vector<std::byte> stream;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        const fs::path path = dir.path() / std::to_string(i);
        const auto data = write_random_file(path, c.sizes[i], static_cast<unsigned>(i + 1));
        files.push_back(tc::SourceFile{{std::to_string(i)}, path, c.sizes[i]});
        stream.insert(stream.end(), data.begin(), data.end());
        if (c.pad && i + 1 < c.sizes.size() && stream.size() % c.piece_length != 0) {
            stream.resize(stream.size() + c.piece_length - stream.size() % c.piece_length);
        }
    }
    ByteBuffer expected;
    for (std::size_t at = 0; at < stream.size(); at += c.piece_length) {
        const auto d = swarmkeep_bencode::sha1(
            std::span(stream).subspan(at, std::min<std::size_t>(c.piece_length, stream.size() - at)));
        expected.insert(expected.end(), d.bytes().begin(), d.bytes().end());
    }
    const auto got = tc::hash_v1_pieces(files, c.piece_length, c.pad, c.threads);
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_EQ(*got, expected);
}

std::vector<std::size_t> many_small_sizes() {
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < 300; ++i) {
        sizes.push_back((i * 7919) % 3001);  // some of them empty
    }
    return sizes;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, V1Pieces,
    ::testing::Values(PiecesCase{"empty_files_only", {0, 0}, 16384, true, 4},
                      PiecesCase{"one_partial_piece", {100}, 16384, false, 4},
                      PiecesCase{"pieces_across_files_and_empty_ones", {40000, 0, 7, 16384, 90001}, 16384, false, 4},
                      PiecesCase{"padded_between_files", {40000, 0, 7, 16384, 90001}, 16384, true, 3},
                      PiecesCase{"many_pieces_one_worker", {1000000}, 16384, false, 1},
                      PiecesCase{"many_pieces_many_workers", {1000000, 333333}, 16384, true, 8},
                      PiecesCase{"many_small_files", many_small_sizes(), 16384, false, 6},
                      PiecesCase{"many_small_files_padded", many_small_sizes(), 16384, true, 6}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(V1PiecesErrors, AFileShorterThanWalkedFailsAtItsPiece) {
    TempDir dir;
    write_random_file(dir.path() / "a", 50000, 1);
    write_random_file(dir.path() / "b", 50000, 2);
    const std::vector<tc::SourceFile> files{{{"a"}, dir.path() / "a", 50000}, {{"b"}, dir.path() / "b", 60000}};
    const auto got = tc::hash_v1_pieces(files, 16384, false, 4);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain(), (dir.path() / "b").string() + " changed size while it was being hashed");
}

TEST(V1PiecesErrors, AFileLongerThanWalkedFails) {
    TempDir dir;
    write_random_file(dir.path() / "a", 50000, 1);
    const std::vector<tc::SourceFile> files{{{"a"}, dir.path() / "a", 40000}};
    const auto got = tc::hash_v1_pieces(files, 16384, false, 4);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain(), (dir.path() / "a").string() + " changed size while it was being hashed");
}

// --- read back through the v2 code ---

struct RoundTrip : ::testing::TestWithParam<tc::TorrentVersion> {};

TEST_P(RoundTrip, HashesMatchAndTheLayoutVerifiesTheData) {
    TempDir dir;
    std::vector<std::vector<std::byte>> data;
    // Over 3 MiB: read in several stretches at once.
    data.push_back(write_random_file(dir.path() / "src" / "big.bin", 100 * 32768 + 1234, 11));
    data.push_back(write_random_file(dir.path() / "src" / "d" / "small.bin", 5000, 12));
    data.push_back(write_random_file(dir.path() / "src" / "d" / "two.bin", 32768, 13));
    write_text(dir.path() / "src" / "empty", "");
    const auto bytes = tc::create(options_for(dir.path() / "src", GetParam(), 32768));
    ASSERT_TRUE(bytes) << bytes.error().chain();

    const auto meta = v2::parse_torrent_v2(*bytes);
    ASSERT_TRUE(meta) << meta.error().chain();
    ASSERT_TRUE(meta->has_value());
    const v2::V2Meta& m = **meta;
    EXPECT_EQ(m.info.has_v1, GetParam() == tc::TorrentVersion::Hybrid);
    ASSERT_EQ(m.info.files.size(), 4u);

    // The hashes the v2 code reports are those of the stored info dictionary.
    const auto hashes = v2::info_hashes(m.info.info_bytes);
    ASSERT_TRUE(hashes.v2);
    EXPECT_EQ(*hashes.v2, m.info.info_hash_v2.to_hex());
    if (GetParam() == tc::TorrentVersion::Hybrid) {
        const auto v1 = swarmkeep_bencode::parse_torrent(*bytes);
        ASSERT_TRUE(v1) << v1.error().chain();
        ASSERT_TRUE(hashes.v1);
        EXPECT_EQ(*hashes.v1, v1->info_hash.to_hex());
        ASSERT_TRUE(v1->info_hash_v2);
        EXPECT_EQ(*v1->info_hash_v2, m.info.info_hash_v2);
    }

    // Every piece of the v1 view checks out against its Merkle root; so the
    // engine, fed the files with padding, accepts them all.
    const auto view = v1_info(m);
    const auto view_bytes = *view.encode();
    const auto parsed_view = swarmkeep_bencode::parse_info(view_bytes);
    ASSERT_TRUE(parsed_view) << parsed_view.error().chain();
    std::vector<std::byte> stream;
    const std::vector<std::string> order{"big.bin", "d/small.bin", "d/two.bin", "empty"};
    for (const auto& f : parsed_view->files) {
        if (f.attributes.padding) {
            stream.resize(stream.size() + f.length);
        } else {
            std::string rel;
            for (const auto& c : f.path) {
                rel += (rel.empty() ? "" : "/") + std::string(as_text(c));
            }
            const auto file = read_file(dir.path() / "src" / rel);
            stream.insert(stream.end(), file.begin(), file.end());
        }
    }
    ASSERT_EQ(m.layout.pieces.size(), parsed_view->piece_count());
    for (std::uint32_t i = 0; i < parsed_view->piece_count(); ++i) {
        auto verifier = m.layout.piece_verifier(i);
        ASSERT_NE(verifier, nullptr);
        const std::size_t begin = std::size_t{i} * 32768;
        verifier->update(std::span(stream).subspan(begin, parsed_view->piece_size(i)));
        EXPECT_TRUE(verifier->finish()) << "piece " << i;
    }
    // A flipped byte anywhere in a piece fails it.
    stream[40000] ^= std::byte{1};
    auto verifier = m.layout.piece_verifier(1);
    verifier->update(std::span(stream).subspan(32768, 32768));
    EXPECT_FALSE(verifier->finish());
}

TEST_P(RoundTrip, FlippedPieceLayerHashIsRefused) {
    TempDir dir;
    write_random_file(dir.path() / "src" / "big.bin", 100000, 14);
    auto bytes = tc::create(options_for(dir.path() / "src", GetParam(), 16384));
    ASSERT_TRUE(bytes);
    // The layer's bytes follow the 32-byte key inside "piece layers".
    const std::string text(as_text(*bytes));
    const auto at = text.find("12:piece layersd32:");
    ASSERT_NE(at, std::string::npos);
    const auto layer = text.find(':', at + 19 + 32) + 1;
    (*bytes)[layer + 5] ^= std::byte{0x40};
    const auto meta = v2::parse_torrent_v2(*bytes);
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error().chain(), "v2 piece layers for big.bin do not hash to its pieces root");
}

INSTANTIATE_TEST_SUITE_P(Versions, RoundTrip, ::testing::Values(tc::TorrentVersion::V2, tc::TorrentVersion::Hybrid),
                         [](const auto& p) { return p.param == tc::TorrentVersion::V2 ? "v2" : "hybrid"; });

// --- writing the file ---

TEST(WriteTorrentFile, ReplacesTheTargetWholeAndLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path target = dir.path() / "out.torrent";
    write_text(target, "old");
    ASSERT_TRUE(tc::write_torrent_file(target, swarmkeep_bencode::as_bytes("d1:ai1ee")));
    EXPECT_EQ(swarmkeep_bencode::to_string(read_file(target)), "d1:ai1ee");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WriteTorrentFile, FailureLeavesNothingBehind) {
    TempDir dir;
    const auto got = tc::write_torrent_file(dir.path() / "missing" / "out.torrent", swarmkeep_bencode::as_bytes("de"));
    EXPECT_FALSE(got);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 0);
}

}  // namespace
