// Loading allow and block lists from files and over HTTP, plain and gzip.
#include <zlib.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loopback_servers.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/http/http_client.hpp"
#include "swarmkeep/ip_ranges.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "temp_dir.hpp"

namespace {

using swarmkeep::ip_ranges::IpAddr;
using swarmkeep::ip_ranges::IpRanges;
using swarmkeep::log::Capture;
using swarmkeep::log::Level;
using swarmkeep::runtime::block_on;
using swarmkeep::runtime::Runtime;
using swarmkeep_http::testing::HttpReply;
using swarmkeep_http::testing::LoopbackHttpServer;

// Loads whole lists through the URL entry point and checks the resulting ranges, the log messages
// and the error text. A shared fixture writes list files into a temporary directory, creates a
// client on its runtime and blocks until the load ends. The format tests send identical bytes
// through a file URL and a loopback HTTP server, so both paths must give the same list. The
// failure tables compare only the start of the error chain.
IpAddr ip(const char* text) { return IpAddr::parse(text).value(); }

// Compresses the whole input in a single call, which works only because the output buffer is sized
// for the worst case beforehand.
std::string gzip(std::string_view plain) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of the zlib
    // wrapper.
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, plain.size()) + 32, '\0');
    // The cast is needed because zlib's input pointer is not const by default; deflate only reads
    // through it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Cuts off the unused tail of the buffer; left in place, its zero bytes would follow the gzip
    // trailer as extra data.
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

// Four lines give ranges, three IPv4 and one IPv6. The comment, the free text and the zero-padded
// line give none. The last range has no line feed after it, so a reader that only handled finished
// lines would lose it. The counts in expect_the_list depend on this text.
const std::string k_list =
    "# blocked networks\n"
    "Some network:192.0.2.0-192.0.2.255\n"
    "a:b:198.51.100.7-198.51.100.7\n"
    "Example net:2001:db8::-2001:db8::ffff\n"
    "not a range at all\n"
    "x:001.002.003.004-001.002.003.010\n"
    "top:255.255.255.0-255.255.255.255";  // no final line feed

class LoadTest : public testing::Test {
protected:
    std::string file_url(const std::string& name, std::string_view content) {
        const auto path = dir.path() / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before anything opens the URL. Binary mode keeps carriage returns and gzip bytes
        // unchanged.
        std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
        return "file://" + path.string();
    }
    // Each call makes its own client, which stays alive on this stack frame until block_on
    // returns. Tests can pass a small cap to reach the size limit with a short body.
    swarmkeep::base::Result<IpRanges> load(const std::string& url,
                                           std::size_t cap = swarmkeep::ip_ranges::k_max_http_list_bytes) {
        auto client = swarmkeep_http::HttpClient::create(rt.executor(), {.user_agent = "test"}).value();
        return block_on(rt, IpRanges::load_from_url(url, client, cap));
    }

    Runtime rt{2, 1};
    fw_test::TempDir dir;
};

void expect_the_list(const IpRanges& list) {
    EXPECT_EQ(list.v4_len(), 3u);
    EXPECT_EQ(list.v6_len(), 1u);
    // Mostly the ends of ranges: both ends of the first, the single address, and the top of the
    // IPv4 space from the unfinished last line.
    for (const char* a : {"192.0.2.0", "192.0.2.255", "198.51.100.7", "2001:db8::ff", "255.255.255.255"}) {
        EXPECT_TRUE(list.contains(ip(a))) << a;
    }
    for (const char* a : {"192.0.3.0", "198.51.100.8", "1.2.3.5", "2001:db8::1:0"}) {
        EXPECT_FALSE(list.contains(ip(a))) << a;
    }
}

struct SourceCase {
    const char* name;
    // GoogleTest finds this by argument lookup and prints the case name where it would otherwise
    // dump the object's bytes.
    friend void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }
    bool compressed;
    bool crlf;
    const char* detected;
};

// The fixture already derives from testing::Test, so the parameter comes in through the interface
// class alone.
class LoadFormats : public LoadTest, public testing::WithParamInterface<SourceCase> {};

TEST_P(LoadFormats, GiveTheSameRangesFromAFileAndOverHttp) {
    const SourceCase& c = GetParam();
    std::string text = k_list;
    // Every line feed becomes a carriage return and line feed. The last line has no line feed and
    // so gets no carriage return either.
    if (c.crlf) {
        std::string with_cr;
        for (char ch : text) {
            if (ch == '\n')
                with_cr += '\r';
            with_cr += ch;
        }
        text = with_cr;
    }
    const std::string bytes = c.compressed ? gzip(text) : text;
    // The handler refers to the bytes rather than copying them, so they must be declared before
    // the server and outlive it.
    LoopbackHttpServer server([&](const auto&) { return HttpReply::ok(bytes); });
    for (const std::string& url : {file_url("list", bytes), server.url("/list.p2p")}) {
        // A new capture for each URL, started before the load, so messages from the file load
        // cannot satisfy the checks for the HTTP load.
        Capture capture;
        auto list = load(url);
        ASSERT_TRUE(list.has_value()) << url << ": " << list.error().chain();
        expect_the_list(*list);
        EXPECT_TRUE(capture.contains(Level::trace, c.detected)) << url;
        // Unparsable lines are reported at debug level and do not fail the load.
        EXPECT_TRUE(capture.contains(Level::debug, "couldn't parse line")) << url;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, LoadFormats,
                         testing::Values(SourceCase{"plain", false, false, "plain text file detected."},
                                         SourceCase{"gzip", true, false, "detected gzip stream, decompressing"},
                                         SourceCase{"plain_crlf", false, true, "plain text file detected."},
                                         SourceCase{"gzip_crlf", true, true, "detected gzip stream, decompressing"}),
                         [](const auto& p) { return std::string(p.param.name); });

struct FailCase {
    const char* name;
    friend void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }
    std::optional<std::string> content;  // none: no file is written
    std::string url_suffix;              // appended to the file URL ("" keeps it)
    std::optional<std::string> url;      // replaces the URL
    const char* error;                   // the chain
};

class LoadFailures : public LoadTest, public testing::WithParamInterface<FailCase> {};

// The URL is put together in steps: a written file or a missing one, then the suffix, then a full
// replacement, which wins over both.
TEST_P(LoadFailures, EndTheLoadWithAnError) {
    const FailCase& c = GetParam();
    std::string url = c.content ? file_url("list", *c.content) : "file://" + (dir.path() / "missing").string();
    url += c.url_suffix;
    if (c.url) {
        url = *c.url;
    }
    auto list = load(url);
    ASSERT_FALSE(list.has_value());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and details after the expected text are allowed.
    EXPECT_EQ(list.error().chain().rfind(c.error, 0), 0u) << list.error().chain();
}

// A gzip header without optional fields takes 10 bytes, so 20 bytes are enough to be recognised as
// gzip but stop inside the compressed data. This must stay below k_list, since globals in one
// source file are initialised in order.
const std::string k_truncated_gzip = gzip(k_list).substr(0, 20);

// An empty string as content writes an empty file, while nullopt writes none. Invalid UTF-8 ends
// the whole load even though a good line precedes it, unlike a line that merely does not parse. A
// path without a scheme is not taken as a file, and a file URL naming another host is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadFailures,
    testing::Values(
        FailCase{"empty_file", "", "", std::nullopt, "content too short: not enough data to determine compression"},
        FailCase{"one_byte", "x", "", std::nullopt, "content too short: not enough data to determine compression"},
        FailCase{"invalid_utf8", "a:1.2.3.4-1.2.3.5\nbad \xff\xfe:1.2.3.4-1.2.3.5\n", "", std::nullopt,
                 "stream did not contain valid UTF-8"},
        FailCase{"truncated_gzip", k_truncated_gzip, "", std::nullopt, "gzip stream ended early"},
        FailCase{"missing_file", std::nullopt, "", std::nullopt, "No such file or directory (os error 2)"},
        FailCase{"not_a_url", std::nullopt, "", "/etc/blocklist.p2p", "failed to parse URL"},
        FailCase{"file_url_on_another_host", std::nullopt, "", "file://fileserver/share/list.p2p",
                 "failed to convert file URL to path"}),
    [](const auto& p) { return std::string(p.param.name); });

// A comment goes through the same path as any unparsable line, debug message included, and a list
// without ranges is a success, not an error.
TEST_F(LoadTest, ACommentOnlyFileGivesAnEmptyList) {
    Capture capture;
    auto list = load(file_url("list", "# nothing here\n"));
    ASSERT_TRUE(list.has_value()) << list.error().chain();
    EXPECT_EQ(list->len(), 0u);
    EXPECT_TRUE(capture.contains(Level::debug, "couldn't parse line"));
}

// Several gzip members in a row are one stream (as `cat a.gz b.gz` makes).
TEST_F(LoadTest, ConcatenatedGzipMembersAreReadWhole) {
    // Reading must go on after the first member's trailer; stopping there would still succeed but
    // lose 192.0.2.9.
    auto list = load(file_url("list", gzip("a:192.0.2.1-192.0.2.1\n") + gzip("b:192.0.2.9-192.0.2.9\n")));
    ASSERT_TRUE(list.has_value()) << list.error().chain();
    EXPECT_TRUE(list->contains(ip("192.0.2.1")));
    EXPECT_TRUE(list->contains(ip("192.0.2.9")));
}

// Millions of bytes without a line feed (a tiny gzip file can inflate to that) are
// one unparsable line, skipped without being held whole; the lines after it count.
TEST_F(LoadTest, AnEndlessLineIsSkipped) {
    // The first line is 8 MiB, 8388608 letters. The length of 1 below shows that it added no range
    // and that reading picked up again at the next line.
    const std::string text = std::string(8u << 20, 'a') + "\nx:192.0.2.1-192.0.2.1\n";
    auto list = load(file_url("list", gzip(text)));
    ASSERT_TRUE(list.has_value()) << list.error().chain();
    EXPECT_EQ(list->len(), 1u);
    EXPECT_TRUE(list->contains(ip("192.0.2.1")));
}

struct HttpFailCase {
    const char* name;
    friend void PrintTo(const HttpFailCase& c, std::ostream* os) { *os << c.name; }
    int status;
    std::string body;
    std::size_t cap;
    const char* error;
};

class HttpFailures : public LoadTest, public testing::WithParamInterface<HttpFailCase> {};

TEST_P(HttpFailures, EndTheLoadWithAnError) {
    const HttpFailCase& c = GetParam();
    // Gives the same status and body to every request, whatever its path.
    LoopbackHttpServer server([&](const auto&) { return HttpReply::with(c.status, c.body); });
    auto list = load(server.url("/list"), c.cap);
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().chain().rfind(c.error, 0), 0u) << list.error().chain();
}

// Status 204 is not reported as an HTTP failure: its empty body reaches the check for compression
// and fails as too short. The 4096-byte body breaks the 1024-byte cap, and the error names the cap
// rather than the body size.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpFailures,
    testing::Values(HttpFailCase{"not_found", 404, "gone", 1024, "error fetching list: HTTP 404 Not Found"},
                    HttpFailCase{"server_error", 503, "", 1024, "error fetching list: HTTP 503 Service Unavailable"},
                    HttpFailCase{"no_content", 204, "", 1024,
                                 "content too short: not enough data to determine compression"},
                    HttpFailCase{"body_over_the_cap", 200, std::string(4096, '#'), 1024,
                                 "error fetching list: response body exceeds 1024 bytes"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
