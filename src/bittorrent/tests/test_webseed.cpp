// Web-seed sources: the URLs read from a .torrent, the addresses BEP 19 and BEP 17
// sources request, the spans a piece is cut into, and the checked fetches against
// a loopback server that answers rightly, lies about lengths or ignores ranges.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bittorrent/webseed.hpp"
#include "bittorrent/webseed_peer.hpp"
#include "loopback_servers.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace {

namespace ws = bittorrent::webseed;
using namespace std::chrono_literals;
using swarmkeep::runtime::block_on;
using swarmkeep::runtime::Runtime;
using swarmkeep_bencode::as_bytes;
using swarmkeep_http::testing::HttpReply;
using swarmkeep_http::testing::HttpRequestRecord;
using swarmkeep_http::testing::LoopbackHttpServer;

// ---- request addresses -------------------------------------------------------

struct SpanUrlCase {
    const char* name;
    const char* base;
    const char* torrent_name;
    bool multi_file;
    const char* path;
    const char* expected;
};

class SpanUrlTest : public ::testing::TestWithParam<SpanUrlCase> {};

TEST_P(SpanUrlTest, Address) {
    const SpanUrlCase& c = GetParam();
    EXPECT_EQ(ws::span_url(c.base, c.torrent_name, c.multi_file, c.path), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, SpanUrlTest,
    ::testing::Values(SpanUrlCase{"single_without_slash_is_unchanged", "http://h/dl/a.iso", "a b.iso", false, "a b.iso",
                                  "http://h/dl/a.iso"},
                      SpanUrlCase{"single_with_slash_appends_name", "http://h/dl/", "a b.iso", false, "a b.iso",
                                  "http://h/dl/a%20b.iso"},
                      SpanUrlCase{"single_ignores_file_path", "http://h/dl/", "x y.iso", false, "other",
                                  "http://h/dl/x%20y.iso"},
                      SpanUrlCase{"multi_without_slash", "http://h/files", "Set", true, "dir/x y.txt",
                                  "http://h/files/Set/dir/x%20y.txt"},
                      SpanUrlCase{"multi_with_slash_not_doubled", "http://h/files/", "My Disc", true, "sub dir/a+b.txt",
                                  "http://h/files/My%20Disc/sub%20dir/a%2Bb.txt"},
                      SpanUrlCase{"multi_plus_and_space", "http://h/files", "My Disc", true, "sub dir/a+b.txt",
                                  "http://h/files/My%20Disc/sub%20dir/a%2Bb.txt"},
                      SpanUrlCase{"non_ascii_is_utf8_bytes", "https://h/", "Caf\xC3\xA9", true, "\xE2\x82\xAC.txt",
                                  "https://h/Caf%C3%A9/%E2%82%AC.txt"},
                      SpanUrlCase{"unreserved_stay_others_encoded", "http://h/", "-._~", true, "a?b#c&d%e=f:g",
                                  "http://h/-._~/a%3Fb%23c%26d%25e%3Df%3Ag"},
                      SpanUrlCase{"slash_in_name_stays", "http://h", "a/b", true, "c", "http://h/a/b/c"},
                      SpanUrlCase{"empty_base_multi", "", "Set", true, "dir/x y.txt", "/Set/dir/x%20y.txt"},
                      SpanUrlCase{"empty_base_single", "", "Set", false, "Set", ""}),
    [](const auto& p) { return std::string(p.param.name); });

swarmkeep_bencode::Id20 hash_with_prefix(std::initializer_list<unsigned char> prefix) {
    std::array<std::byte, 20> bytes{};
    bytes.fill(std::byte{'a'});
    std::size_t i = 0;
    for (const unsigned char b : prefix) {
        bytes[i++] = std::byte{b};
    }
    return swarmkeep_bencode::Id20(bytes);
}

struct PieceUrlCase {
    const char* name;
    const char* base;
    std::uint32_t piece;
    const char* expected;
};

class PieceUrlTest : public ::testing::TestWithParam<PieceUrlCase> {};

TEST_P(PieceUrlTest, Address) {
    const PieceUrlCase& c = GetParam();
    const auto hash = hash_with_prefix({0x2F, 0x41, 0x7E, 0x2D, 0x00, 0xFF, 0x20});
    EXPECT_EQ(ws::piece_url(c.base, hash, c.piece), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, PieceUrlTest,
    ::testing::Values(PieceUrlCase{"plain_base", "http://h/seed.php", 7,
                                   "http://h/seed.php?info_hash=%2FA~-%00%FF%20aaaaaaaaaaaaa&piece=7"},
                      PieceUrlCase{"base_with_query", "http://h/s?x=1", 7,
                                   "http://h/s?x=1&info_hash=%2FA~-%00%FF%20aaaaaaaaaaaaa&piece=7"},
                      PieceUrlCase{"question_mark_anywhere", "http://h/?", 0,
                                   "http://h/?&info_hash=%2FA~-%00%FF%20aaaaaaaaaaaaa&piece=0"},
                      PieceUrlCase{"large_index", "http://h/s", 4294967295U,
                                   "http://h/s?info_hash=%2FA~-%00%FF%20aaaaaaaaaaaaa&piece=4294967295"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- seed URLs, files and addresses --------------------------------------------

struct SeedUrlsCase {
    const char* name;
    std::string metainfo;
    const char* key;
    std::vector<std::string> expected;
};

class SeedUrlsTest : public ::testing::TestWithParam<SeedUrlsCase> {};

TEST_P(SeedUrlsTest, Urls) {
    const SeedUrlsCase& c = GetParam();
    EXPECT_EQ(ws::seed_urls(as_bytes(c.metainfo), c.key), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Metainfo, SeedUrlsTest,
    ::testing::Values(
        SeedUrlsCase{"single_string", "d4:infod1:ai1ee8:url-list12:http://a/b/ce", "url-list", {"http://a/b/c"}},
        SeedUrlsCase{
            "list_in_order", "d8:url-listl10:http://b/x10:http://a/yee", "url-list", {"http://b/x", "http://a/y"}},
        SeedUrlsCase{
            "dictionary_ends_the_list", "d8:url-listl10:http://a/xd1:ai1ee10:http://b/yee", "url-list", {"http://a/x"}},
        SeedUrlsCase{"schemes_filtered_duplicates_kept",
                     "d8:url-listl10:HTTP://a/x9:ftp://a/x11:https://a/x10:http://a/x10:http://a/xee",
                     "url-list",
                     {"https://a/x", "http://a/x", "http://a/x"}},
        SeedUrlsCase{"file_scheme_dropped", "d8:url-list16:file:///etc/hoste", "url-list", {}},
        SeedUrlsCase{"invalid_utf8_replaced",
                     "d8:url-list10:http://a/\xFF"
                     "e",
                     "url-list",
                     {"http://a/\xEF\xBF\xBD"}},
        SeedUrlsCase{"httpseeds_key",
                     "d9:httpseedsl14:http://s/a.phpe8:url-list10:http://a/xe",
                     "httpseeds",
                     {"http://s/a.php"}},
        SeedUrlsCase{"integer_value", "d8:url-listi3ee", "url-list", {}},
        SeedUrlsCase{"missing_key", "d4:infod1:ai1eee", "url-list", {}},
        SeedUrlsCase{"not_a_dictionary", "l10:http://a/xe", "url-list", {}}),
    [](const auto& p) { return std::string(p.param.name); });

struct MultiFileCase {
    const char* name;
    std::vector<ws::SeedFile> files;
    const char* torrent_name;
    bool expected;
};

class MultiFileTest : public ::testing::TestWithParam<MultiFileCase> {};

TEST_P(MultiFileTest, Decision) {
    const MultiFileCase& c = GetParam();
    EXPECT_EQ(ws::is_multi_file(c.files, c.torrent_name), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, MultiFileTest,
    ::testing::Values(MultiFileCase{"no_files", {}, "x", false},
                      MultiFileCase{"one_file_named_like_torrent", {{"x.iso", 0, 10, false}}, "x.iso", false},
                      MultiFileCase{"one_file_named_otherwise", {{"dir/x.iso", 0, 10, false}}, "x.iso", true},
                      MultiFileCase{"one_data_file_and_padding",
                                    {{"x.iso", 0, 10, false}, {".pad/6", 10, 6, true}, {".pad/2", 16, 2, true}},
                                    "x.iso",
                                    false},
                      MultiFileCase{"two_data_files", {{"x.iso", 0, 10, false}, {"y", 10, 1, false}}, "x.iso", true},
                      MultiFileCase{"padding_first", {{".pad/6", 0, 6, true}, {"x.iso", 6, 10, false}}, "x.iso", true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SeedFiles, MultiFileJoinsComponentsAndKeepsOffsets) {
    const std::string torrent =
        "d4:infod5:filesld6:lengthi10e4:pathl3:sub5:a\\b.ceed4:attr1:p6:lengthi6e4:pathl4:.pad1:6eed6:lengthi20e4:"
        "pathl2:z\xFF"
        "eee4:name3:Set12:piece lengthi16e6:pieces60:" +
        std::string(60, 'h') + "ee";
    const auto parsed = swarmkeep_bencode::parse_torrent(as_bytes(torrent));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().chain();
    const std::string name = ws::seed_torrent_name(parsed->info, "added");
    EXPECT_EQ(name, "Set");
    const std::vector<ws::SeedFile> expected{
        {"sub/a/b.c", 0, 10, false}, {".pad/6", 10, 6, true}, {"z\xEF\xBF\xBD", 16, 20, false}};
    EXPECT_EQ(ws::seed_files(parsed->info, name), expected);
}

TEST(SeedFiles, SingleFileIsNamedByTheTorrent) {
    const std::string torrent =
        "d4:infod6:lengthi5e4:name7:x y.iso12:piece lengthi16e6:pieces20:" + std::string(20, 'h') + "ee";
    const auto parsed = swarmkeep_bencode::parse_torrent(as_bytes(torrent));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().chain();
    const std::string name = ws::seed_torrent_name(parsed->info, "");
    const auto files = ws::seed_files(parsed->info, name);
    EXPECT_EQ(files, (std::vector<ws::SeedFile>{{"x y.iso", 0, 5, false}}));
    EXPECT_FALSE(ws::is_multi_file(files, name));
}

TEST(SeedAddress, NumberedFrom127_88_0_0) {
    EXPECT_EQ(ws::seed_address(0).to_string(), "127.88.0.0:1");
    EXPECT_EQ(ws::seed_address(2).to_string(), "127.88.0.2:1");
    EXPECT_EQ(ws::seed_address(4).to_string(), "127.88.0.4:1");
    EXPECT_EQ(ws::seed_address(256).to_string(), "127.88.1.0:1");
    EXPECT_EQ(ws::seed_address(65535).to_string(), "127.88.255.255:1");
    EXPECT_EQ(ws::seed_address(65536).to_string(), "127.88.0.0:1");
}

class PlanTest : public ::testing::Test {
protected:
    Runtime rt{1, 1};
    swarmkeep_http::HttpClient client() {
        auto c = swarmkeep_http::HttpClient::create(rt.executor(), {});
        EXPECT_TRUE(c.has_value());
        return *c;
    }
};

TEST_F(PlanTest, UrlListSeedsComeFirstThenHttpSeeds) {
    const std::string torrent =
        "d9:httpseedsl12:http://s/a/112:http://s/a/2e4:infod5:filesld6:lengthi3e4:pathl1:xeed6:lengthi2e4:pathl1:"
        "yeee4:name1:T12:piece lengthi4e6:pieces40:" +
        std::string(40, 'h') + "e8:url-listl10:http://u/18:ftp://u/11:https://u/210:http://u/3ee";
    const auto parsed = swarmkeep_bencode::parse_torrent(as_bytes(torrent));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().chain();
    const auto plan = ws::plan_web_seeds(as_bytes(torrent), parsed->info, "", parsed->info_hash, client());
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->torrent_name, "T");
    EXPECT_TRUE(plan->multi_file);
    EXPECT_EQ(plan->layout.piece_length, 4U);
    EXPECT_EQ(plan->layout.piece_count, 2U);
    EXPECT_EQ(plan->layout.files, (std::vector<ws::SeedFile>{{"x", 0, 3, false}, {"y", 3, 2, false}}));
    const std::vector<std::string> labels{"http://u/1", "https://u/2", "http://u/3", "http://s/a/1", "http://s/a/2"};
    ASSERT_EQ(plan->seeds.size(), labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        EXPECT_EQ(plan->seeds[i].label, labels[i]);
        EXPECT_EQ(plan->seeds[i].address.to_string(), "127.88.0." + std::to_string(i) + ":1");
        EXPECT_EQ(plan->seeds[i].source->fetches_whole_pieces(), i >= 3) << i;
    }
}

TEST_F(PlanTest, NoUsableUrlsNoSeeds) {
    const std::string torrent =
        "d4:infod6:lengthi5e4:name1:x12:piece lengthi16e6:pieces20:" + std::string(20, 'h') + "e8:url-list8:ftp://u/e";
    const auto parsed = swarmkeep_bencode::parse_torrent(as_bytes(torrent));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().chain();
    EXPECT_FALSE(ws::plan_web_seeds(as_bytes(torrent), parsed->info, "", parsed->info_hash, client()).has_value());
}

// ---- pieces cut into spans ----------------------------------------------------

// a (10 bytes), an empty file, 6 bytes of padding, b (20 bytes): 36 bytes in
// pieces of 16, so piece 0 crosses from a into the padding.
ws::SeedLayout small_layout() {
    return ws::SeedLayout{
        {{"a", 0, 10, false}, {"empty", 10, 0, false}, {".pad/6", 10, 6, true}, {"b", 16, 20, false}}, 16, 3};
}

struct ExtentCase {
    const char* name;
    std::uint32_t piece;
    std::uint64_t length;
    std::vector<ws::PieceSpan> spans;
};

class ExtentTest : public ::testing::TestWithParam<ExtentCase> {};

TEST_P(ExtentTest, Spans) {
    const ExtentCase& c = GetParam();
    const auto extent = ws::piece_extent(small_layout(), c.piece);
    ASSERT_TRUE(extent.has_value()) << extent.error().chain();
    EXPECT_EQ(extent->length, c.length);
    EXPECT_EQ(extent->spans, c.spans);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, ExtentTest,
    ::testing::Values(ExtentCase{"crosses_into_padding", 0, 16, {{0, 0, 10, false}, {2, 0, 6, true}}},
                      ExtentCase{"inside_one_file", 1, 16, {{3, 0, 16, false}}},
                      ExtentCase{"short_last_piece", 2, 4, {{3, 16, 4, false}}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(PieceExtent, PastTheEndIsAnError) {
    const auto extent = ws::piece_extent(small_layout(), 3);
    ASSERT_FALSE(extent.has_value());
    EXPECT_EQ(extent.error().chain(), "engine asked for piece 3, past the end of the torrent");
}

// ---- fetches against a loopback server ------------------------------------------

class FetchTest : public ::testing::Test {
protected:
    Runtime rt{2, 1};

    swarmkeep_http::HttpClient client() {
        swarmkeep_http::ClientOptions options;
        options.user_agent = "Ferrowisp/test";
        auto c = swarmkeep_http::HttpClient::create(rt.executor(), options);
        EXPECT_TRUE(c.has_value());
        return *c;
    }

    ws::Result<std::string> span(const ws::HttpSource& source, ws::SeedFile file, std::uint64_t offset,
                                 std::uint64_t length) {
        return block_on(rt, source.fetch_span(std::move(file), offset, length));
    }
};

// 200 bytes, "0123456789" repeated.
std::string file_content() {
    std::string s;
    for (int i = 0; i < 20; ++i) {
        s += "0123456789";
    }
    return s;
}

TEST_F(FetchTest, SpanIsARangeRequestAnswered206) {
    LoopbackHttpServer server(
        [](const HttpRequestRecord&) { return HttpReply::with(206, file_content().substr(100, 16)); });
    ws::HttpSource source(client(), server.url("/files"), "My Disc", true);
    auto r = span(source, {"sub dir/a+b.txt", 0, 200, false}, 100, 16);
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    EXPECT_EQ(*r, "0123456789012345");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].target, "/files/My%20Disc/sub%20dir/a%2Bb.txt");
    EXPECT_EQ(seen[0].header("Range"), "bytes=100-115");
}

struct LieCase {
    const char* name;
    HttpReply reply;
    const char* expected;  // after the URL
};

class LyingServerTest : public FetchTest, public ::testing::WithParamInterface<LieCase> {};

TEST_P(LyingServerTest, FailsWithTheUrlAndWhatWasWrong) {
    const LieCase& c = GetParam();
    LoopbackHttpServer server([&](const HttpRequestRecord&) { return c.reply; });
    const std::string url = server.url("/x.iso");
    ws::HttpSource source(client(), url, "x.iso", false);
    auto r = span(source, {"x.iso", 0, 200, false}, 100, 16);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain().substr(0, url.size() + std::strlen(c.expected)), url + c.expected) << r.error().chain();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LyingServerTest,
    ::testing::Values(LieCase{"whole_file_with_200", HttpReply::ok(file_content()), " answered 200 OK, expected 206"},
                      LieCase{"not_found", HttpReply::with(404, "no"), " answered 404 Not Found, expected 206"},
                      LieCase{"one_byte_more_announced", HttpReply::with(206, std::string(17, 'x')),
                              " returned more than the 16 bytes asked for"},
                      LieCase{"one_byte_more_streamed",
                              [] {
                                  auto r = HttpReply::streamed(std::string(17, 'x'));
                                  r.status = 206;
                                  return r;
                              }(),
                              " returned more than the 16 bytes asked for"},
                      LieCase{"one_byte_short", HttpReply::with(206, std::string(15, 'x')),
                              " returned 15 bytes, expected 16"},
                      LieCase{"empty_206", HttpReply::with(206, ""), " returned 0 bytes, expected 16"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(FetchTest, BodyCutShortIsAReadErrorAfterGet) {
    LoopbackHttpServer server([](const HttpRequestRecord&) {
        auto r = HttpReply::cut(std::string(16, 'x'), 5);
        r.status = 206;
        return r;
    });
    const std::string url = server.url("/x.iso");
    ws::HttpSource source(client(), url, "x.iso", false);
    auto r = span(source, {"x.iso", 0, 200, false}, 0, 16);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().chain().starts_with("GET " + url + ": ")) << r.error().chain();
}

TEST_F(FetchTest, SilentServerRunsIntoTheRequestLimit) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::hanging(); });
    const std::string url = server.url("/x.iso");
    ws::HttpSource source(client(), url, "x.iso", false, 300ms);
    auto r = span(source, {"x.iso", 0, 200, false}, 0, 16);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(swarmkeep_http::errc_of(r.error()), swarmkeep_http::Errc::timeout) << r.error().chain();
    EXPECT_TRUE(r.error().chain().starts_with("GET " + url + ": request timed out")) << r.error().chain();
}

TEST_F(FetchTest, OnlyHttpAndHttpsAreFetched) {
    ws::HttpSource source(client(), "file:///etc/hostname", "x", false);
    auto r = span(source, {"x", 0, 200, false}, 0, 16);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(swarmkeep_http::errc_of(r.error()), swarmkeep_http::Errc::invalid_url) << r.error().chain();
}

TEST_F(FetchTest, PasskeyInTheUrlStaysOutOfErrors) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::with(403, ""); });
    ws::HttpSource source(client(), server.url("/x.iso?key=s3cret"), "x.iso", false);
    auto r = span(source, {"x.iso", 0, 200, false}, 0, 16);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(server.requests().at(0).target, "/x.iso?key=s3cret");
    EXPECT_EQ(r.error().chain().find("s3cret"), std::string::npos) << r.error().chain();
    EXPECT_NE(r.error().chain().find("answered 403 Forbidden, expected 206"), std::string::npos);
}

TEST_F(FetchTest, EachSourceAnswersOnlyItsOwnKindOfFetch) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::ok("x"); });
    const ws::HttpSource spans(client(), server.url("/"), "x", false);
    const ws::HttpSeedSource pieces(client(), server.url("/seed"), {});
    EXPECT_FALSE(spans.fetches_whole_pieces());
    EXPECT_TRUE(pieces.fetches_whole_pieces());
    auto a = block_on(rt, spans.fetch_piece(0, 1));
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().chain(), "this source is fetched by file span");
    auto b = block_on(rt, pieces.fetch_span({"x", 0, 1, false}, 0, 1));
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().chain(), "this source is fetched a whole piece at a time");
    EXPECT_EQ(server.request_count(), 0U);
}

struct WholePieceCase {
    const char* name;
    HttpReply reply;
    const char* error;  // after the URL; empty: success
};

class WholePieceTest : public FetchTest, public ::testing::WithParamInterface<WholePieceCase> {};

TEST_P(WholePieceTest, AnyTwoHundredWithThePiecesLength) {
    const WholePieceCase& c = GetParam();
    LoopbackHttpServer server([&](const HttpRequestRecord&) { return c.reply; });
    const ws::HttpSeedSource source(client(), server.url("/seed.php"), hash_with_prefix({0x2F}));
    auto r = block_on(rt, source.fetch_piece(7, 4));
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].target, "/seed.php?info_hash=%2Faaaaaaaaaaaaaaaaaaa&piece=7");
    EXPECT_FALSE(seen[0].header("Range").has_value());
    // The query may carry a passkey, so errors show it hidden.
    const std::string url = server.url("/seed.php?***");
    if (*c.error == '\0') {
        ASSERT_TRUE(r.has_value()) << r.error().chain();
        EXPECT_EQ(*r, "abcd");
    } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().chain(), url + c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, WholePieceTest,
    ::testing::Values(WholePieceCase{"ok", HttpReply::ok("abcd"), ""},
                      WholePieceCase{"non_authoritative", HttpReply::with(203, "abcd"), ""},
                      WholePieceCase{"partial_content", HttpReply::with(206, "abcd"), ""},
                      WholePieceCase{"server_error", HttpReply::with(500, "abcd"),
                                     " answered 500 Internal Server Error"},
                      WholePieceCase{"longer", HttpReply::ok("abcde"), " returned more than the 4 bytes asked for"},
                      WholePieceCase{"shorter", HttpReply::ok("abc"), " returned 3 bytes, expected 4"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- retries and whole pieces -----------------------------------------------------

TEST_F(FetchTest, ThreeFailuresAreLoggedAndTheLastErrorReturned) {
    swarmkeep::log::Capture capture;
    std::atomic<int> calls = 0;
    ws::FetchOperation fetch = [&]() -> boost::asio::awaitable<ws::Result<std::string>> {
        const int n = ++calls;
        co_return swarmkeep::base::fail("refused " + std::to_string(n));
    };
    auto r = block_on(rt, ws::with_retries("fetch", fetch, ws::SeedTimings{1ms, 1ms}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain(), "refused 3");
    EXPECT_EQ(calls, 3);
    for (const char* line : {"web seed fetch failed: refused 1 attempt=0", "web seed fetch failed: refused 2 attempt=1",
                             "web seed fetch failed: refused 3 attempt=2"}) {
        EXPECT_TRUE(capture.contains(swarmkeep::log::Level::debug, line)) << line;
    }
}

TEST_F(FetchTest, ASuccessfulRetryEndsTheAttempts) {
    std::atomic<int> calls = 0;
    ws::FetchOperation fetch = [&]() -> boost::asio::awaitable<ws::Result<std::string>> {
        if (++calls == 1) {
            co_return swarmkeep::base::fail("once");
        }
        co_return std::string("data");
    };
    auto r = block_on(rt, ws::with_retries("fetch", fetch, ws::SeedTimings{1ms, 1ms}));
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    EXPECT_EQ(*r, "data");
    EXPECT_EQ(calls, 2);
}

// Serves the files "a" and "b" of small_layout() under /t/ with ranges.
HttpReply serve_small(const HttpRequestRecord& r) {
    const std::string a = "AAAAAAAAAA";
    const std::string b = "bbbbbbbbbbbbbbbbBBBB";
    const std::string* file = r.target == "/t/a" ? &a : r.target == "/t/b" ? &b : nullptr;
    const auto range = r.header("Range");
    if (file == nullptr || !range || !range->starts_with("bytes=")) {
        return HttpReply::with(404, "");
    }
    const auto dash = range->find('-');
    const std::size_t first = std::stoul(range->substr(6, dash - 6));
    const std::size_t last = std::stoul(range->substr(dash + 1));
    return HttpReply::with(206, file->substr(first, last - first + 1));
}

TEST_F(FetchTest, PieceAcrossAFileAndPaddingIsOneRequest) {
    LoopbackHttpServer server(serve_small);
    auto source = std::make_shared<const ws::HttpSource>(client(), server.url("/"), "t", true);
    const auto layout = small_layout();
    auto piece = block_on(rt, ws::fetch_piece_bytes(source, layout, 0, {1ms, 1ms}));
    ASSERT_TRUE(piece.has_value()) << piece.error().chain();
    std::string expected = "AAAAAAAAAA" + std::string(6, '\0');
    EXPECT_EQ(std::string(swarmkeep_bencode::as_text(*piece)), expected);
    EXPECT_EQ(server.request_count(), 1U);
    auto last = block_on(rt, ws::fetch_piece_bytes(source, layout, 2, {1ms, 1ms}));
    ASSERT_TRUE(last.has_value()) << last.error().chain();
    EXPECT_EQ(std::string(swarmkeep_bencode::as_text(*last)), "BBBB");
}

TEST_F(FetchTest, PieceInsidePaddingNeedsNoRequest) {
    LoopbackHttpServer server(serve_small);
    auto source = std::make_shared<const ws::HttpSource>(client(), server.url("/"), "t", true);
    const ws::SeedLayout layout{{{"a", 0, 8, false}, {".pad/8", 8, 8, true}, {"b", 16, 8, false}}, 8, 3};
    auto piece = block_on(rt, ws::fetch_piece_bytes(source, layout, 1, {1ms, 1ms}));
    ASSERT_TRUE(piece.has_value()) << piece.error().chain();
    EXPECT_EQ(*piece, ws::ByteBuffer(8, std::byte{0}));
    EXPECT_EQ(server.request_count(), 0U);
}

TEST_F(FetchTest, AFailingSpanIsTriedThreeTimes) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::with(503, ""); });
    auto source = std::make_shared<const ws::HttpSource>(client(), server.url("/"), "t", true);
    auto piece = block_on(rt, ws::fetch_piece_bytes(source, small_layout(), 1, {1ms, 1ms}));
    ASSERT_FALSE(piece.has_value());
    EXPECT_EQ(piece.error().chain(), server.url("/t/b") + " answered 503 Service Unavailable, expected 206");
    EXPECT_EQ(server.request_count(), 3U);
}

TEST_F(FetchTest, WholePieceSourceCostsOneRequestPerPiece) {
    swarmkeep::log::Capture capture;
    std::atomic<int> calls = 0;
    LoopbackHttpServer server([&](const HttpRequestRecord& r) {
        if (++calls == 1) {
            return HttpReply::with(503, "");
        }
        return HttpReply::ok(r.target.ends_with("&piece=2") ? "BBBB" : "wrong");
    });
    auto source = std::make_shared<const ws::HttpSeedSource>(client(), server.url("/s"), swarmkeep_bencode::Id20{});
    auto piece = block_on(rt, ws::fetch_piece_bytes(source, small_layout(), 2, {1ms, 1ms}));
    ASSERT_TRUE(piece.has_value()) << piece.error().chain();
    EXPECT_EQ(std::string(swarmkeep_bencode::as_text(*piece)), "BBBB");
    EXPECT_EQ(server.request_count(), 2U);
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::debug, "web seed piece fetch failed: "));
}

}  // namespace
