// A multi-file torrent made by mktorrent whose only source is its "url-list",
// fetched piece by piece by our web seed from a loopback server that answers
// Range requests: every piece is checked against mktorrent's hashes and the whole
// download against the files. Servers that ignore ranges or lie about lengths
// make the seed fail, restart and give up without handing over a single byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bittorrent/webseed.hpp"
#include "bittorrent/webseed_peer.hpp"
#include "loopback_servers.hpp"
#include "support/programs.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "swarmkeep/bencode/sha.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace {

namespace ws = bittorrent::webseed;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bittorrent::testing::have_program;
using bittorrent::testing::read_file;
using bittorrent::testing::run_program;
using bittorrent::testing::TempDir;
using bittorrent::testing::write_random_file;
using swarmkeep::runtime::block_on;
using swarmkeep::runtime::Runtime;
using swarmkeep_http::testing::HttpReply;
using swarmkeep_http::testing::HttpRequestRecord;
using swarmkeep_http::testing::LoopbackHttpServer;

// The explicit length keeps zero bytes inside the data; building from the pointer alone would stop
// at the first one.
std::string text(const std::vector<std::byte>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The live torrent's side, as a test needs it: pieces handed out in order, each
// received piece checked against the torrent's hash before it is stored.
class CheckingHost final : public ws::WebSeedHost {
public:
    // The torrent's info is held by reference and must outlive the host; the tests pass the
    // fixture's m_meta. The buffer gets its full size here, so a piece is later copied into place
    // without growing it.
    explicit CheckingHost(const swarmkeep_bencode::TorrentMetaV1Info& info)
        : m_info(info), m_data(info.total_length, std::byte{0}) {}

    // Hands out m_next without advancing it, so a piece that failed is offered again on the next
    // call. Once m_next reaches the piece count there is nothing left to ask for. The body never
    // suspends while it holds the lock, so the mutex is released on the thread that took it.
    boost::asio::awaitable<std::optional<std::uint32_t>> next_piece() override {
        std::lock_guard lock(m_mutex);
        if (m_next >= m_info.piece_count()) {
            co_return std::nullopt;
        }
        co_return m_next;
    }

    // Each call changes exactly one counter: m_bad when the piece is out of turn or its hash
    // differs, m_next when it is stored. A rejected piece leaves m_next where it was.
    boost::asio::awaitable<ws::Status> piece_received(std::uint32_t piece, ws::ByteBuffer bytes) override {
        std::lock_guard lock(m_mutex);
        if (piece != m_next || swarmkeep_bencode::sha1(bytes) != m_info.piece_hash(piece)) {
            ++m_bad;
            co_return swarmkeep::base::fail("piece failed its check");
        }
        // The piece number is widened first so that the offset cannot wrap at 32 bits. Piece 5
        // starts at 5 * 32768 = 163840, and its 6162 bytes end exactly at the total of 170002. The
        // hash check above has already ruled out a wrong length, so the copy stays inside the
        // buffer.
        std::ranges::copy(bytes,
                          m_data.begin() + static_cast<std::ptrdiff_t>(std::uint64_t{piece} * m_info.piece_length));
        ++m_next;
        co_return ws::Status{};
    }

    // Keeps the whole error chain as text, since the test compares complete messages. It leaves
    // m_next alone, so the failed piece is still the next one.
    void piece_failed(std::uint32_t piece, const ws::Error& error) override {
        std::lock_guard lock(m_mutex);
        m_failures.emplace_back(piece, error.chain());
    }

    std::uint32_t received() const {
        std::lock_guard lock(m_mutex);
        return m_next;
    }
    int bad() const {
        std::lock_guard lock(m_mutex);
        return m_bad;
    }
    // Returns a copy made under the lock, so the caller can walk it without holding the mutex.
    std::vector<std::pair<std::uint32_t, std::string>> failures() const {
        std::lock_guard lock(m_mutex);
        return m_failures;
    }
    std::string data() const {
        std::lock_guard lock(m_mutex);
        return text(m_data);
    }

private:
    const swarmkeep_bencode::TorrentMetaV1Info& m_info;
    // Mutable so that the const getters can lock it too.
    mutable std::mutex m_mutex;
    // Both the next piece to hand out and the number stored so far, which agree because pieces are
    // accepted strictly in order.
    std::uint32_t m_next = 0;
    int m_bad = 0;
    std::vector<std::byte> m_data;
    std::vector<std::pair<std::uint32_t, std::string>> m_failures;
};

// How the test's server answers a Range request for a file it holds.
enum class Answer { honest, whole_file_200, one_byte_more, one_byte_less };

class WebSeedDownload : public ::testing::Test {
protected:
    // The keys of m_files are request targets in their percent-encoded form, so a seed that
    // escaped the spaces or the plus sign differently would get a 404.
    void SetUp() override {
        if (!have_program("mktorrent")) {
            GTEST_SKIP() << "mktorrent is not installed";
        }
        // Sizes that are no multiple of the 32 KiB pieces, so pieces cross files.
        m_files["/seed/Web%20Set/a.bin"] = text(write_random_file(content() / "a.bin", 100000, 1));
        m_files["/seed/Web%20Set/sub%20dir/c%20d%2Be.bin"] =
            text(write_random_file(content() / "sub dir" / "c d+e.bin", 70001, 2));
        m_files["/seed/Web%20Set/z.txt"] = text(write_random_file(content() / "z.txt", 1, 3));
        // Left out of m_files: an empty file has no bytes to fetch, so a request for it would be
        // answered with 404 and fail the download test's check of targets.
        write_random_file(content() / "zero.dat", 0, 4);
    }

    fs::path content() const { return m_dir.path() / "Web Set"; }

    // Reads m_files and m_answer, which must be set before the server starts.
    HttpReply answer(const HttpRequestRecord& r) {
        const auto file = m_files.find(r.target);
        const auto range = r.header("Range");
        if (file == m_files.end() || !range || !range->starts_with("bytes=")) {
            return HttpReply::with(404, "");
        }
        const auto dash = range->find('-');
        const std::size_t first = std::stoul(range->substr(6, dash - 6));
        const std::size_t last = std::stoul(range->substr(dash + 1));
        if (dash == std::string::npos || last < first || last >= file->second.size()) {
            return HttpReply::with(416, "");
        }
        // Both ends of a range are inclusive, hence the + 1: bytes=0-32767 is 32768 bytes.
        std::string part = file->second.substr(first, last - first + 1);
        switch (m_answer) {
        case Answer::honest:
            break;
        case Answer::whole_file_200:
            return HttpReply::ok(file->second);
        case Answer::one_byte_more:
            part.push_back('!');
            break;
        case Answer::one_byte_less:
            part.pop_back();
            break;
        }
        return HttpReply::with(206, std::move(part));
    }

    // mktorrent's torrent of the content with the server as its one web seed.
    void make_torrent(const std::string& seed_url) {
        // The seed's URL goes into the torrent, so the server must already be running. The 15 is a
        // power of two: 2^15 = 32768 bytes per piece.
        const fs::path out = m_dir.path() / "web.torrent";
        const auto made =
            run_program({"mktorrent", "-l", "15", "-w", seed_url, "-o", out.string(), content().string()});
        ASSERT_EQ(made.exit_code, 0) << made.output;
        // The raw bytes are kept as well as the parsed form, because the download test reads the
        // url-list from them.
        m_torrent = read_file(out);
        auto parsed = swarmkeep_bencode::parse_torrent(m_torrent);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().chain();
        m_meta = std::move(*parsed);
    }

    // Needs make_torrent to have filled m_meta. The name goes out through the parameter because
    // the caller must build its HttpSource with the same one the file list was made with.
    ws::SeedLayout layout(std::string& name) const {
        name = ws::seed_torrent_name(m_meta->info, "");
        return ws::SeedLayout{ws::seed_files(m_meta->info, name), m_meta->info.piece_length,
                              m_meta->info.piece_count()};
    }

    swarmkeep_http::HttpClient client() {
        swarmkeep_http::ClientOptions options;
        options.user_agent = "Ferrowisp/test";
        auto c = swarmkeep_http::HttpClient::create(m_rt.executor(), options);
        EXPECT_TRUE(c.has_value());
        return *c;
    }

    // The torrent's files as they lie one after another.
    std::string expected_data() const {
        std::string all;
        // The torrent's own file order counts, not the directory's, since pieces are cut from the
        // files joined in that order.
        for (const auto& f : m_meta->info.files) {
            std::string path;
            for (const auto component : f.path) {
                path += "/" + swarmkeep_bencode::to_string(component);
            }
            // The leading slash is dropped because joining an absolute path would replace
            // content() instead of extending it.
            all += text(read_file(content() / path.substr(1)));
        }
        return all;
    }

    TempDir m_dir;
    Runtime m_rt{2, 1};
    std::map<std::string, std::string> m_files;
    Answer m_answer = Answer::honest;
    std::vector<std::byte> m_torrent;
    std::optional<swarmkeep_bencode::TorrentMetaV1> m_meta;
};

TEST_F(WebSeedDownload, EveryPieceComesFromTheUrlListAndMatchesItsHash) {
    LoopbackHttpServer server([this](const HttpRequestRecord& r) { return answer(r); });
    const std::string base = server.url("/seed");
    ASSERT_NO_FATAL_FAILURE(make_torrent(base));

    const auto urls = ws::seed_urls(m_torrent, "url-list");
    ASSERT_EQ(urls, std::vector<std::string>{base});
    std::string name;
    const ws::SeedLayout seed_layout = layout(name);
    ASSERT_EQ(name, "Web Set");
    ASSERT_TRUE(ws::is_multi_file(seed_layout.files, name));
    // 100000 + 70001 + 1 bytes make 170002, which is five full pieces and a sixth of 6162 bytes.
    ASSERT_GT(seed_layout.piece_count, 5U);

    auto source = std::make_shared<const ws::HttpSource>(client(), urls[0], name, true);
    auto host = std::make_shared<CheckingHost>(m_meta->info);
    // Returns when the seed has finished, so the checks below need no waiting.
    block_on(m_rt, ws::run_web_seed(urls[0], seed_layout, source, host, {1ms, 1ms}));

    EXPECT_EQ(host->received(), seed_layout.piece_count);
    EXPECT_EQ(host->bad(), 0);
    EXPECT_TRUE(host->failures().empty());
    const std::string data = host->data();
    // Compared as a bool so that a mismatch does not print both binary strings.
    EXPECT_TRUE(data == expected_data()) << "the download differs from the files";
    for (const auto& r : server.requests()) {
        EXPECT_TRUE(m_files.contains(r.target)) << r.target;
        EXPECT_TRUE(r.header("Range").has_value()) << r.target;
    }
    // A piece that crosses from a.bin into the next file costs one request per file.
    EXPECT_GT(server.request_count(), seed_layout.piece_count);
}

struct LieCase {
    // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    Answer answer;
    const char* error;  // after the URL of the first file
};

class LyingWebSeed : public WebSeedDownload, public ::testing::WithParamInterface<LieCase> {};

TEST_P(LyingWebSeed, FailsRestartsAndGivesUpWithoutStoringAnything) {
    const LieCase& c = GetParam();
    // Set before the server exists, so its first answer is already the lie.
    m_answer = c.answer;
    LoopbackHttpServer server([this](const HttpRequestRecord& r) { return answer(r); });
    const std::string base = server.url("/seed");
    ASSERT_NO_FATAL_FAILURE(make_torrent(base));
    std::string name;
    const ws::SeedLayout seed_layout = layout(name);
    // Piece 0 lies wholly inside this file, which is why the expected messages speak of a full
    // 32768 bytes.
    const ws::SeedFile first = seed_layout.files.at(0);

    // Must exist before the seed runs to catch its log lines.
    swarmkeep::log::Capture capture;
    auto source = std::make_shared<const ws::HttpSource>(client(), base, name, true);
    auto host = std::make_shared<CheckingHost>(m_meta->info);
    block_on(m_rt, ws::run_web_seed(base, seed_layout, source, host, {1ms, 1ms}));

    const std::string expected = ws::span_url(base, name, true, first.path) + c.error;
    const auto failures = host->failures();
    ASSERT_EQ(failures.size(), 6U);  // the first run and five restarts
    for (const auto& [piece, error] : failures) {
        // The host never moves past a piece it has not stored, so every run asks for piece 0
        // again.
        EXPECT_EQ(piece, 0U);
        EXPECT_EQ(error, expected);
    }
    EXPECT_EQ(host->received(), 0U);
    // Together with received() being 0 this shows that piece_received was never called: a call
    // would have raised one of the two counters. The lie is caught before the hash check.
    EXPECT_EQ(host->bad(), 0);
    // Six runs of three attempts each make 18.
    EXPECT_EQ(server.request_count(), 18U);  // three attempts per run
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::debug, "web seed " + base + " stopped: " + expected));
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::debug, "restarting web seed " + base + " attempt=5"));
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::warn, "web seed " + base + " gave up after 5 restarts"));
}

INSTANTIATE_TEST_SUITE_P(
    Servers, LyingWebSeed,
    ::testing::Values(LieCase{"ignores_the_range", Answer::whole_file_200, " answered 200 OK, expected 206"},
                      LieCase{"one_byte_more", Answer::one_byte_more, " returned more than the 32768 bytes asked for"},
                      LieCase{"one_byte_less", Answer::one_byte_less, " returned 32767 bytes, expected 32768"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
