// Our v1 torrents against other programs' view of the same data: transmission-show
// reports the same info hash, and mktorrent / transmission-create make the same
// files and piece hashes from the same folder with the same piece size.
#include <gtest/gtest.h>

#include <regex>

#include "bittorrent/torrent_create.hpp"
#include "support/programs.hpp"
#include "swarmkeep/bencode/metainfo.hpp"

namespace {

namespace tc = bittorrent::torrent_create;
namespace fs = std::filesystem;
using bittorrent::testing::have_program;
using bittorrent::testing::read_file;
using bittorrent::testing::run_program;
using bittorrent::testing::TempDir;
using bittorrent::testing::write_random_file;
using swarmkeep_bencode::as_text;

constexpr const char* tracker = "http://127.0.0.1:9/announce";

class TorrentTools : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* p : {"transmission-show", "transmission-create", "mktorrent"}) {
            if (!have_program(p)) {
                GTEST_SKIP() << p << " is not installed";
            }
        }
        write_random_file(source() / "movie.bin", 3 * 262144 + 4321, 1);
        write_random_file(source() / "extras" / "notes.txt", 777, 2);
        write_random_file(source() / "extras" / "deep" / "image.raw", 262144, 3);
        write_random_file(source() / "zero.dat", 0, 4);
        write_random_file(source() / "tail.bin", 99, 5);
    }

    [[nodiscard]] fs::path source() const { return dir.path() / "payload"; }

    // Our torrent, written to a file as the create dialog does.
    fs::path ours(bool is_private) {
        tc::TorrentCreateOptions o;
        o.source = source();
        o.trackers = {tracker};
        o.created_by = "Ferrowisp/0.4.8";
        o.piece_size = 262144;
        o.is_private = is_private;
        auto bytes = tc::create(o);
        EXPECT_TRUE(bytes) << bytes.error().chain();
        const fs::path out = dir.path() / (is_private ? "ours-private.torrent" : "ours.torrent");
        EXPECT_TRUE(tc::write_torrent_file(out, *bytes));
        return out;
    }

    std::string shown_hash(const fs::path& torrent) {
        const auto shown = run_program({"transmission-show", torrent.string()});
        std::smatch m;
        EXPECT_EQ(shown.exit_code, 0) << shown.output;
        if (!std::regex_search(shown.output, m, std::regex("Hash: ([0-9a-f]{40})"))) {
            ADD_FAILURE() << "no hash in: " << shown.output;
            return {};
        }
        return m[1];
    }

    TempDir dir;
};

struct Parsed {
    std::vector<std::byte> bytes;
    swarmkeep_bencode::TorrentMetaV1 meta;
};

Parsed parse(const fs::path& p) {
    Parsed out{read_file(p), {}};
    auto meta = swarmkeep_bencode::parse_torrent(out.bytes);
    EXPECT_TRUE(meta) << p << ": " << meta.error().chain();
    if (meta) {
        out.meta = *meta;
    }
    return out;
}

std::vector<std::pair<std::string, std::uint64_t>> files_of(const swarmkeep_bencode::TorrentMetaV1Info& info) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto& f : info.files) {
        std::string path;
        for (const auto c : f.path) {
            path += (path.empty() ? "" : "/") + std::string(as_text(c));
        }
        out.emplace_back(path, f.length);
    }
    return out;
}

void expect_same_content(const Parsed& a, const Parsed& b) {
    EXPECT_EQ(files_of(a.meta.info), files_of(b.meta.info));
    EXPECT_EQ(a.meta.info.piece_length, b.meta.info.piece_length);
    EXPECT_EQ(as_text(a.meta.info.pieces), as_text(b.meta.info.pieces));
    ASSERT_TRUE(a.meta.info.name && b.meta.info.name);
    EXPECT_EQ(as_text(*a.meta.info.name), as_text(*b.meta.info.name));
}

TEST_F(TorrentTools, TransmissionShowReportsOurInfoHash) {
    const Parsed our = parse(ours(false));
    EXPECT_EQ(shown_hash(dir.path() / "ours.torrent"), our.meta.info_hash.to_hex());
    EXPECT_EQ(our.meta.info.piece_count(), 5u);
}

TEST_F(TorrentTools, MktorrentMakesTheSameInfoDictionary) {
    const Parsed our = parse(ours(false));
    const fs::path theirs = dir.path() / "mktorrent.torrent";
    const auto made = run_program({"mktorrent", "-l", "18", "-a", tracker, "-o", theirs.string(), source().string()});
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const Parsed mk = parse(theirs);
    expect_same_content(our, mk);
    // mktorrent writes no other info keys, so the dictionaries are byte for byte equal.
    EXPECT_EQ(as_text(our.meta.info.raw), as_text(mk.meta.info.raw));
    EXPECT_EQ(shown_hash(theirs), our.meta.info_hash.to_hex());
}

TEST_F(TorrentTools, TransmissionCreateMakesTheSameFilesAndPieces) {
    // transmission-create leaves empty files out of its torrents; we list them.
    fs::remove(source() / "zero.dat");
    for (const bool is_private : {false, true}) {
        const Parsed our = parse(ours(is_private));
        const fs::path theirs = dir.path() / (is_private ? "tr-private.torrent" : "tr.torrent");
        std::vector<std::string> argv{"transmission-create", "-s", "256", "-t", tracker, "-o", theirs.string()};
        if (is_private) {
            argv.emplace_back("-p");
        }
        argv.push_back(source().string());
        const auto made = run_program(argv);
        ASSERT_EQ(made.exit_code, 0) << made.output;
        const Parsed tr = parse(theirs);
        expect_same_content(our, tr);
        EXPECT_EQ(our.meta.info.is_private, is_private);
        EXPECT_EQ(tr.meta.info.is_private, is_private);
        if (is_private) {
            // Both write "private" 1 and nothing else beside the geometry.
            EXPECT_EQ(shown_hash(theirs), our.meta.info_hash.to_hex());
        }
    }
}

TEST_F(TorrentTools, SingleFileTorrentMatchesMktorrent) {
    const fs::path file = source() / "movie.bin";
    tc::TorrentCreateOptions o;
    o.source = file;
    o.piece_size = 65536;
    auto bytes = tc::create(o);
    ASSERT_TRUE(bytes) << bytes.error().chain();
    const fs::path out = dir.path() / "single.torrent";
    ASSERT_TRUE(tc::write_torrent_file(out, *bytes));
    const fs::path theirs = dir.path() / "single-mk.torrent";
    ASSERT_EQ(run_program({"mktorrent", "-l", "16", "-a", tracker, "-o", theirs.string(), file.string()}).exit_code, 0);
    const Parsed our = parse(out);
    const Parsed mk = parse(theirs);
    EXPECT_FALSE(our.meta.info.multi_file);
    EXPECT_EQ(as_text(our.meta.info.raw), as_text(mk.meta.info.raw));
    EXPECT_EQ(shown_hash(out), shown_hash(theirs));
}

}  // namespace
