// .torrent files made by other programs (mktorrent, transmission-create) from
// random data written here: they parse, their layout matches the data, and their
// info hash is the one transmission-show prints.
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_program.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "swarmkeep/bencode/sha.hpp"

namespace {

using namespace swarmkeep_bencode;
using namespace swarmkeep_bencode::testing_support;
namespace fs = std::filesystem;

std::string random_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string out(n, '\0');
    for (char& c : out) {
        c = static_cast<char>(rng() & 0xff);
    }
    return out;
}

void write_file(const fs::path& path, const std::string& data) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

ByteBuffer slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return to_buffer(s);
}

// The "Hash:" line of transmission-show.
std::string transmission_hash(const fs::path& torrent) {
    const ProgramResult r = run_program({"transmission-show", torrent.string()});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    const std::size_t at = r.output.find("Hash: ");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no hash in: " << r.output;
        return {};
    }
    return r.output.substr(at + 6, 40);
}

std::string joined(const InfoFile& f) {
    std::string s;
    for (const ByteView c : f.path) {
        if (!s.empty()) {
            s += '/';
        }
        s += as_text(c);
    }
    return s;
}

// Every piece hash agrees with the data laid end to end in the torrent's file order.
void expect_pieces_match(const TorrentMetaV1Info& info, const std::string& stream) {
    ASSERT_EQ(stream.size(), info.total_length);
    for (std::uint32_t i = 0; i < info.piece_count(); ++i) {
        const std::string_view piece =
            std::string_view(stream).substr(std::size_t{i} * info.piece_length, info.piece_size(i));
        EXPECT_EQ(sha1(as_bytes(piece)), *info.piece_hash(i)) << "piece " << i;
    }
}

class TorrentTools : public testing::Test {
protected:
    void SetUp() override {
        if (!have_program("transmission-show")) {
            GTEST_SKIP() << "transmission-show (transmission-cli) is not installed";
        }
        m_files = {
            {"a.bin", random_bytes(70000, 1)},
            {"sub/b.bin", random_bytes(5, 2)},
            {"sub/deeper/c.bin", random_bytes(65536, 3)},
        };
        for (const auto& [name, data] : m_files) {
            write_file(m_dir.path() / "content" / name, data);
        }
        m_single = random_bytes(100000, 4);
        write_file(m_dir.path() / "one.bin", m_single);
    }

    // Checks a parsed multi-file torrent against the files written.
    void expect_content(const TorrentMetaV1& meta) {
        EXPECT_EQ(as_text(*meta.info.name), "content");
        EXPECT_TRUE(meta.info.multi_file);
        std::map<std::string, std::string> seen;
        std::string stream;
        for (const InfoFile& f : meta.info.files) {
            EXPECT_EQ(f.offset, stream.size());
            const auto it = m_files.find(joined(f));
            ASSERT_NE(it, m_files.end()) << joined(f);
            EXPECT_EQ(f.length, it->second.size());
            seen.insert(*it);
            stream += it->second;
        }
        EXPECT_EQ(seen, m_files);
        expect_pieces_match(meta.info, stream);
    }

    TempDir m_dir;
    std::map<std::string, std::string> m_files;
    std::string m_single;
};

TEST_F(TorrentTools, MktorrentMultiFilePrivateWithTiersAndWebSeeds) {
    if (!have_program("mktorrent")) {
        GTEST_SKIP() << "mktorrent is not installed";
    }
    const fs::path out = m_dir.path() / "multi.torrent";
    const ProgramResult r =
        run_program({"mktorrent", "-l", "15", "-p", "-a", "http://127.0.0.1:1/announce,udp://127.0.0.1:2", "-a",
                     "http://127.0.0.1:3/announce", "-w", "http://127.0.0.1:4/ws/", "-w", "http://127.0.0.1:5/ws/",
                     "-c", "made for a test", "-o", out.string(), (m_dir.path() / "content").string()});
    ASSERT_EQ(r.exit_code, 0) << r.output;

    const ByteBuffer bytes = slurp(out);
    auto meta = parse_torrent(bytes);
    ASSERT_TRUE(meta.has_value()) << meta.error().chain();
    EXPECT_EQ(meta->info_hash.to_hex(), transmission_hash(out));
    EXPECT_EQ(meta->info.piece_length, 32768u);
    EXPECT_TRUE(meta->info.is_private);
    EXPECT_EQ(as_text(*meta->announce), "http://127.0.0.1:1/announce");
    ASSERT_EQ(meta->announce_list.size(), 2u);
    ASSERT_EQ(meta->announce_list[0].size(), 2u);
    EXPECT_EQ(as_text(meta->announce_list[0][1]), "udp://127.0.0.1:2");
    EXPECT_EQ(as_text(meta->announce_list[1][0]), "http://127.0.0.1:3/announce");
    ASSERT_EQ(meta->url_list.size(), 2u);
    EXPECT_EQ(as_text(meta->url_list[1]), "http://127.0.0.1:5/ws/");
    EXPECT_EQ(as_text(*meta->comment), "made for a test");
    expect_content(*meta);
}

TEST_F(TorrentTools, MktorrentSingleFile) {
    if (!have_program("mktorrent")) {
        GTEST_SKIP() << "mktorrent is not installed";
    }
    const fs::path out = m_dir.path() / "single.torrent";
    const ProgramResult r = run_program({"mktorrent", "-l", "16", "-a", "http://127.0.0.1:1/announce", "-o",
                                         out.string(), (m_dir.path() / "one.bin").string()});
    ASSERT_EQ(r.exit_code, 0) << r.output;

    const ByteBuffer bytes = slurp(out);
    auto meta = parse_torrent(bytes);
    ASSERT_TRUE(meta.has_value()) << meta.error().chain();
    EXPECT_EQ(meta->info_hash.to_hex(), transmission_hash(out));
    EXPECT_EQ(as_text(*meta->info.name), "one.bin");
    EXPECT_FALSE(meta->info.multi_file);
    EXPECT_FALSE(meta->info.is_private);
    ASSERT_EQ(meta->info.files.size(), 1u);
    EXPECT_EQ(meta->info.files[0].length, m_single.size());
    EXPECT_EQ(meta->info.piece_count(), 2u);
    expect_pieces_match(meta->info, m_single);
}

TEST_F(TorrentTools, TransmissionCreateSingleFile) {
    if (!have_program("transmission-create")) {
        GTEST_SKIP() << "transmission-create is not installed";
    }
    const fs::path out = m_dir.path() / "tr-single.torrent";
    const ProgramResult r = run_program({"transmission-create", "-s", "32", "-t", "udp://127.0.0.1:9/announce", "-o",
                                         out.string(), (m_dir.path() / "one.bin").string()});
    ASSERT_EQ(r.exit_code, 0) << r.output;

    const ByteBuffer bytes = slurp(out);
    auto meta = parse_torrent(bytes);
    ASSERT_TRUE(meta.has_value()) << meta.error().chain();
    EXPECT_EQ(meta->info_hash.to_hex(), transmission_hash(out));
    EXPECT_EQ(meta->info.piece_length, 32768u);
    EXPECT_EQ(meta->info.piece_count(), 4u);
    EXPECT_EQ(as_text(*meta->announce), "udp://127.0.0.1:9/announce");
    ASSERT_TRUE(meta->created_by.has_value());
    expect_pieces_match(meta->info, m_single);
}

TEST_F(TorrentTools, TransmissionCreateMultiFilePrivate) {
    if (!have_program("transmission-create")) {
        GTEST_SKIP() << "transmission-create is not installed";
    }
    const fs::path out = m_dir.path() / "tr-multi.torrent";
    const ProgramResult r =
        run_program({"transmission-create", "-p", "-s", "16", "-t", "http://127.0.0.1:1/announce", "-t",
                     "udp://127.0.0.1:2", "-o", out.string(), (m_dir.path() / "content").string()});
    ASSERT_EQ(r.exit_code, 0) << r.output;

    const ByteBuffer bytes = slurp(out);
    auto meta = parse_torrent(bytes);
    ASSERT_TRUE(meta.has_value()) << meta.error().chain();
    EXPECT_EQ(meta->info_hash.to_hex(), transmission_hash(out));
    EXPECT_TRUE(meta->info.is_private);
    EXPECT_EQ(meta->info.piece_length, 16384u);
    EXPECT_EQ(meta->announce_list.size(), 2u);
    expect_content(*meta);
}

}  // namespace
