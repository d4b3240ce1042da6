// The web remote's routes over real HTTP against a running service that
// downloaded a real torrent from an aria2c seeder on loopback: per route group
// a table of requests and the answers they must get, the error feed, failed
// database writes answered as errors, and a file streamed with Range requests
// while its torrent is still downloading.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "core/database.hpp"
#include "core/settings.hpp"
#include "core/stream_links.hpp"
#include "core/torrent_records.hpp"
#include "one_peer_tracker.hpp"
#include "support/engine_peers.hpp"
#include "support/programs.hpp"
#include "support/server_harness.hpp"
#include "support/web_service.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "webui/server/detail/base64.hpp"

namespace {

namespace fs = std::filesystem;
namespace bt = bittorrent::testing;
using namespace std::chrono_literals;
using webui_test::Answer;
using webui_test::Client;

// The seeded folder: a 1,000-byte clip, a larger file over many pieces, a
// subtitle whose name holds double quotes and a file without an extension.
struct SeedFile {
    // Also the key into `data` and `index`, and the text between the braces of a placeholder, so
    // the spelling has to match exactly everywhere a test uses it.
    const char* name;
    std::size_t size;
};
// The sizes add up to 1000 + 1,500,000 + 3000 + 2000 = 1,506,000 bytes, the total that the list
// and inspect cases expect; changing a size means changing those numbers too. The upper-case MP4
// extension is used to check that the content type does not depend on letter case.
constexpr SeedFile k_files[] = {{"clip.MP4", 1000}, {"big.bin", 1'500'000}, {"say \"hi\".srt", 3000}, {"noext", 2000}};
// The accented letter and the space are there for the magnet case, which expects the name
// percent-encoded as `Caf%C3%A9%20pack`, while the JSON answers carry it unchanged.
constexpr const char* k_torrent_name = "Café pack";

// Every test asks this first and skips when either program is missing, since the fixture can
// neither make nor seed its torrent without them.
bool have_peers() { return bt::have_program("aria2c") && bt::have_program("mktorrent"); }

// Fixture that GoogleTest builds anew for each test, so no torrent, setting or index carries over
// between tests. A test calls `start()` or `start_complete()` once, and only then may it use
// `server`, `hash`, `index` and the helpers that read them.
class RemoteRoutes : public testing::Test {
public:
    // Seeds the folder with aria2c (at most `upload_limit` when given), starts
    // the service and the web server, learns the file indexes from the inspect
    // route and adds the torrent with `options` (JSON members, placeholders as
    // in fill()), or its magnet link when `by_magnet`.
    void start(const std::string& upload_limit = {}, const std::string& options = {}, bool by_magnet = false) {
        // The folder carries the torrent's name and lies inside `seed`, the directory given to
        // aria2c, so that aria2c finds the existing files where the torrent says they are.
        const fs::path folder = dir.path() / "seed" / k_torrent_name;
        fs::create_directories(folder);
        // Each file gets its own seed, 7 to 10 in table order, and its bytes are kept in `data` so
        // that `slice()` can later compare streamed bytes with what was seeded.
        std::uint64_t seed = 7;
        for (const auto& f : k_files) {
            data[f.name] = bt::write_random_file(folder / f.name, f.size, seed++);
        }
        // The order of these steps matters: the tracker has to know the seeder's port, the torrent
        // has to hold the tracker's URL, and aria2c is started with both the port and the finished
        // torrent.
        aria2_port = bt::free_tcp_port();
        tracker = std::make_unique<tracker_test::OnePeerTracker>(aria2_port);
        torrent_path = dir.path() / "pack.torrent";
        // `-l 15` sets pieces of 2^15 = 32,768 bytes, so 1,506,000 bytes make 46 pieces. The files
        // are not aligned to pieces, so a piece can hold the end of one file and the start of the
        // next; a file left out may therefore still get some of its bytes.
        const auto made = bt::run_program(
            {"mktorrent", "-l", "15", "-a", tracker->url(), "-o", torrent_path.string(), folder.string()});
        ASSERT_EQ(made.exit_code, 0) << made.output;
        const auto bytes = bt::read_file(torrent_path);
        torrent_b64 =
            webui::detail::encode_base64(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));

        auto argv = bt::aria2_args(dir.path() / "seed", aria2_port);
        if (!upload_limit.empty()) {
            argv.push_back("--max-upload-limit=" + upload_limit);
        }
        // A seed ratio of 0 keeps aria2c seeding however much it has uploaded, and the integrity
        // check makes it accept the files already on disk as complete instead of looking for peers
        // to download from.
        argv.insert(argv.end(), {"--seed-ratio=0", "--check-integrity=true", torrent_path.string()});
        ASSERT_TRUE(aria2.start(argv, dir.path() / "aria2c.log"));
        // The torrent is added only once the seeder accepts connections, so that a first attempt
        // by the service does not meet a closed port. On failure the aria2c log is printed.
        ASSERT_TRUE(bt::wait_until([&] { return bt::accepts_connections(aria2_port); }, 60s))
            << bt::read_text(dir.path() / "aria2c.log");

        // The web server works on the running service's own session, config and profile, so a test
        // may change or read the state directly through `service` and see the same state that the
        // routes see.
        auto in = webui_test::plain_inputs();
        in.session = service.session();
        ASSERT_TRUE(in.session);
        in.config = service.config;
        in.profile = service.profile;
        server = std::make_unique<webui_test::TestServer>(in);

        // Inspecting comes before adding because `options` may name files by placeholder, and
        // `fill()` can only turn `{clip.MP4}` into a number once `index` is known. It also serves
        // the magnet case, where the service itself has no file list yet.
        const auto inspected = call("POST", "/api/torrents/inspect", R"({"torrent_file":")" + torrent_b64 + R"("})");
        ASSERT_EQ(inspected.status, 200) << inspected.body;
        learn_indexes(inspected.body, "path");
        // A failed ASSERT inside `learn_indexes()` returns from that method only, so the failure
        // has to be checked again here to stop `start()` as well. The tests do the same after
        // calling `start()` or `start_complete()`.
        ASSERT_FALSE(HasFatalFailure());
        const auto meta = swarmkeep_bencode::parse_torrent(bytes);
        ASSERT_TRUE(meta);
        // `source` is the first JSON member without a trailing comma, so a non-empty `options`
        // must begin with one. With `,"only_files":[{clip.MP4}]` and index 1 for the clip, the
        // body ends in `,"only_files":[1]}`.
        const std::string source =
            by_magnet ? R"("magnet":"magnet:?xt=urn:btih:)" + meta->info_hash.to_hex() + "&tr=" + tracker->url() + "\""
                      : R"("torrent_file":")" + torrent_b64 + "\"";
        const auto added = call("POST", "/api/torrents", "{" + source + fill(options) + "}");
        ASSERT_EQ(added.status, 202) << added.body;
        // The 202 only says that the request was accepted, so the list is polled until the torrent
        // shows up. `hash` stays empty until then, which means `{hash}` must not be used in
        // `options`.
        ASSERT_TRUE(bt::wait_until([&] { return !hash_from_list().empty(); }, 30s));
        hash = hash_from_list();
    }

    // Downloads the whole torrent and learns the file indexes.
    void start_complete() {
        start();
        ASSERT_FALSE(HasFatalFailure());
        // The state "uploading" is taken as the sign that every selected file is complete. The
        // list and the aria2c log are printed when 90 seconds were not enough.
        ASSERT_TRUE(bt::wait_until(
            [&] { return call("GET", "/api/torrents").body.find(R"("state":"uploading")") != std::string::npos; }, 90s))
            << call("GET", "/api/torrents").body << bt::read_text(dir.path() / "aria2c.log");
        // The indexes are learned again from the files route, whose rows call the path `name`
        // where the inspect rows call it `path`. From then on the tests use the numbers that the
        // added torrent itself reports.
        const auto files = call("GET", "/api/torrents/" + hash + "/files");
        ASSERT_EQ(files.status, 200);
        learn_indexes(files.body, "name");
    }

    // Rows are {"index":N,"<member>":"...",...}; names are JSON texts.
    void learn_indexes(const std::string& body, const std::string& member) {
        // Both results are reset first, because `start_complete()` runs this a second time and old
        // entries would hide a file missing from the second answer.
        index.clear();
        file_count = 0;
        // The name pattern takes either a plain character or a backslash with the character after
        // it, so the escaped quotes in `say \"hi\".srt` do not end the match early.
        const std::regex row(R"re(\{"index":(\d+),")re" + member + R"re(":"((?:[^"\\]|\\.)*)")re");
        for (auto it = std::sregex_iterator(body.begin(), body.end(), row); it != std::sregex_iterator(); ++it) {
            std::string name = (*it)[2];
            for (const auto& f : k_files) {
                // The table holds the plain name, but the answer holds JSON text, so each quote
                // gets a backslash before the two are compared.
                const std::string quoted = std::regex_replace(std::string(f.name), std::regex("\""), "\\\"");
                // Only the end is compared, since the row may put folders before the file name.
                // The index is taken from the answer because the order of files in the torrent
                // need not be the order of `k_files`.
                if (name.ends_with(quoted)) {
                    index[f.name] = std::stoul((*it)[1]);
                }
            }
            // Rows that match no known file are counted too, so `{files}` stands for the number of
            // rows: the first index past the end.
            ++file_count;
        }
        // All four files must be found, so a later `index.at()` cannot throw because a name was
        // missed.
        ASSERT_EQ(index.size(), std::size(k_files)) << body;
    }

    // Returns the first info hash in the list, or an empty string when there is none. It
    // identifies the test's torrent only while that is the sole one listed, which is why `start()`
    // stores the result in `hash`.
    std::string hash_from_list() {
        const auto list = call("GET", "/api/torrents");
        const std::regex hex(R"re("info_hash":"([0-9a-f]{40})")re");
        std::smatch m;
        return std::regex_search(list.body, m, hex) ? m[1].str() : std::string();
    }

    // Sends one request with the login on a new connection and waits for the complete answer.
    // `extra` must consist of whole header lines, each ending in CRLF, because it is put into the
    // request as it stands. An answer that does not come within 60 seconds would stall here, so a
    // request whose body is held back needs its own `Client`.
    Answer call(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& type = "application/json", const std::string& extra = "") {
        Client c(server->port());
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
                              webui_test::basic("admin", "s3cret-pass") + "\r\n" + extra;
        // A POST without a body still declares a length of 0, while a GET without one sends
        // neither of the two headers. An empty `type` leaves out Content-Type alone.
        if (!body.empty() || method == "POST") {
            if (!type.empty()) {
                request += "Content-Type: " + type + "\r\n";
            }
            request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        }
        c.send(request + "\r\n" + body);
        // An answer to HEAD may declare a Content-Length but carries no body, so the reader must
        // be told not to wait for one.
        auto a = c.answer(60s, method == "HEAD");
        // An ASSERT cannot be used in a method that returns a value, so a missing answer is
        // recorded as a failure and the caller goes on with an empty `Answer`.
        EXPECT_TRUE(a) << method << " " << target;
        return a ? *a : Answer{};
    }

    // The target and body with {hash}, {HASH} (upper case) and {<file name>}
    // (its index) filled in.
    std::string fill(std::string text) const {
        const auto put = [&](const std::string& key, const std::string& value) {
            // The search goes on behind the inserted value, so a value that contained its own key
            // could not make this loop forever.
            for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
                text.replace(at, key.size(), value);
            }
        };
        std::string upper = hash;
        std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
        put("{hash}", hash);
        put("{HASH}", upper);
        put("{files}", std::to_string(file_count));
        // The braces belong to the key, so `{"index":{big.bin},"priority":0}` becomes
        // `{"index":0,"priority":0}` when big.bin has index 0, and the braces of the JSON object
        // stay. A placeholder with an unknown name is left in the text unchanged.
        for (const auto& [name, n] : index) {
            put("{" + std::string(name) + "}", std::to_string(n));
        }
        put("{torrent}", torrent_b64);
        return text;
    }

    // Returns the seeded bytes from `first` to `last`, both included as in an HTTP range: 100 and
    // 199 give 199 - 100 + 1 = 100 bytes. There is no check against the file's size, so the caller
    // has to keep `last` below it.
    std::string slice(const char* name, std::size_t first, std::size_t last) const {
        const auto& bytes = data.at(name);
        return std::string(reinterpret_cast<const char*>(bytes.data()) + first, last - first + 1);
    }

    // The order of the members matters, since they are destroyed from last to first: aria2c goes
    // before the tracker it announces to, the web server before the service whose session it uses,
    // and the folder that holds the seeded files last of all.
    bt::TempDir dir;
    webui_test::WebService service;
    std::unique_ptr<webui_test::TestServer> server;
    std::unique_ptr<tracker_test::OnePeerTracker> tracker;
    bt::Child aria2;
    std::uint16_t aria2_port = 0;
    fs::path torrent_path;
    std::string torrent_b64;
    // Info hash in lower-case hex as the list shows it; `{HASH}` is made from it to try the routes
    // with upper case.
    std::string hash;
    // The seeded bytes by file name, the reference for everything that is streamed.
    std::map<std::string, std::vector<std::byte>> data;
    // File name to the index that the routes use for the file.
    std::map<std::string, std::size_t> index;
    std::size_t file_count = 0;
};

// One request and what its answer must be. `body` is matched whole unless
// `match` says "prefix" or "contains" (each of the texts separated by "|").
struct Case {
    const char* name;
    const char* method;
    const char* target;
    const char* body = "";
    // The default matches no real answer, so each case has to give a status.
    int status = 0;
    // A case that stops at its status leaves this empty, and with the default exact match the
    // answer must then have no body at all, as the 204 rows rely on.
    const char* expect = "";
    const char* match = "exact";
    // Sent with the request only when there is a body or the method is POST, because `call()`
    // leaves the header out otherwise.
    const char* type = "application/json";
};

constexpr const char* k_unknown = "0123456789abcdef0123456789abcdef01234567";

// Runs one case through `call()` and compares status, body and the common headers. Failures do not
// stop the test, so the later rows of a table still run, even when they build on the state this
// one should have left.
void check(RemoteRoutes& t, const Case& c) {
    SCOPED_TRACE(c.name);
    const Answer a = t.call(c.method, t.fill(c.target), t.fill(c.body), c.type);
    EXPECT_EQ(a.status, c.status) << a.body;
    // The expected text goes through `fill()` as well, so it can hold the same placeholders as the
    // request.
    const std::string expect = t.fill(c.expect);
    const std::string_view match = c.match;
    if (match == "exact") {
        EXPECT_EQ(a.body, expect);
    } else if (match == "prefix") {
        EXPECT_TRUE(a.body.starts_with(expect)) << a.body;
    } else {
        // Splits the expected text at each bar and looks for every part from the start of the
        // body, so the order of the parts is not checked. For `a|b` the first round takes `a` and
        // moves `start` to 2; the second finds no more bars, takes `b` and ends. The bars let a
        // case pass over values that change from run to run, such as a port or a date.
        std::size_t start = 0;
        for (;;) {
            const auto bar = expect.find('|', start);
            const std::string part = expect.substr(start, bar == std::string::npos ? bar : bar - start);
            EXPECT_NE(a.body.find(part), std::string::npos) << part << " in " << a.body;
            if (bar == std::string::npos) {
                break;
            }
            start = bar + 1;
        }
    }
    // Errors must be plain text, unless they have no body, as with a path that no route answers. A
    // 200 must be JSON, so a successful stream cannot be checked with this function and the stream
    // tests read those answers themselves.
    if (a.status >= 400 && !a.body.empty()) {
        EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
    } else if (a.status == 200) {
        EXPECT_EQ(a.header("Content-Type"), "application/json");
    }
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, and from a helper
// function it would leave the test body running.
#define SKIP_WITHOUT_PEERS()                                    \
    if (!have_peers()) {                                        \
        GTEST_SKIP() << "aria2c or mktorrent is not installed"; \
    }

TEST_F(RemoteRoutes, StatusListAndConventions) {
    SKIP_WITHOUT_PEERS();
    start_complete();
    ASSERT_FALSE(HasFatalFailure());
    // The two limits rows for an unknown torrent show the order of the checks: a body that is not
    // JSON gets 400 although the torrent does not exist, and only a readable body gets as far as
    // the 404. The files route finds the torrent by an upper-case hash but not with spaces around
    // it.
    const Case cases[] = {
        {"session", "GET", "/api/session", "", 200,
         R"({"version":"0.4.8","listen_port":|,"dht_nodes":null,"download_rate":|"torrents":1,"clients":0,"alt_speed":false,"speed_in_title":false})",
         "contains"},
        {"list", "GET", "/api/torrents", "", 200,
         R"([{"info_hash":"{hash}","name":"Café pack","state":"uploading","paused":false,"progress":1.0,"size":1506000,"remaining":0,|"label":null,"queue_position":0,"added_on":"|"error":null}])",
         "contains"},
        {"no_errors", "GET", "/api/errors", "", 200, R"({"errors":[]})"},
        {"trailing_slash", "GET", "/api/torrents/", "", 404, ""},
        {"put", "PUT", "/api/torrents", "", 404, ""},
        {"unknown_torrent", "GET", "/api/torrents/0123456789abcdef0123456789abcdef01234567/files", "", 404,
         "no torrent with that info hash"},
        {"spaces_around", "GET", "/api/torrents/%20{hash}%20/files", "", 404, "no torrent with that info hash"},
        {"upper_case_finds_it", "GET", "/api/torrents/{HASH}/files", "", 200, R"({"index":)", "contains"},
        {"text_plain", "POST", "/api/speed/alt", R"({"enabled":true})", 400, "Content type error", "exact",
         "text/plain"},
        {"limits_not_json_unknown", "POST", "/api/torrents/0123456789abcdef0123456789abcdef01234567/limits", "{x", 400,
         "Json deserialize error: ", "prefix"},
        {"limits_unknown", "POST", "/api/torrents/0123456789abcdef0123456789abcdef01234567/limits", R"({"ratio":1})",
         404, "no torrent with that info hash"},
    };
    for (const auto& c : cases) {
        check(*this, c);
    }
    // A declared length over 8 MiB is refused before the body is read.
    Client c(server->port());
    // Sent by hand because `call()` always declares the length it really sends. The declared
    // 8,388,609 bytes are one more than 8 * 1024 * 1024, and none of them follow, so an answer can
    // only come if the server does not wait for them.
    c.send("POST /api/speed/alt HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
           webui_test::basic("admin", "s3cret-pass") +
           "\r\nContent-Type: application/json\r\nContent-Length: 8388609\r\n\r\n");
    const auto big = c.answer(30s);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
    EXPECT_EQ(big->body, "JSON payload (8388609 bytes) is larger than allowed (limit: 8388608 bytes)");
}

TEST_F(RemoteRoutes, AddingAndInspecting) {
    SKIP_WITHOUT_PEERS();
    start_complete();
    ASSERT_FALSE(HasFatalFailure());
    // Errors name the entry of the batch, counted from 1, and a single object counts as entry 1.
    // Blanks around the base64 text are accepted, as the duplicate row shows, but a line break
    // inside it is not. The same empty file gets different messages from inspecting and adding, so
    // the two routes have to be checked separately.
    const Case cases[] = {
        {"inspect_one", "POST", "/api/torrents/inspect", R"({"torrent_file":"{torrent}"})", 200,
         R"([{"name":"Café pack","total_size":1506000,"files":[{"index":|"path":"|clip.MP4|"size":1000})", "contains"},
        {"inspect_empty", "POST", "/api/torrents/inspect", "[]", 400, "no torrents given"},
        {"inspect_second_bad", "POST", "/api/torrents/inspect",
         R"([{"torrent_file":"{torrent}"},{"torrent_file":"!!"},{"torrent_file":"{torrent}"}])", 400,
         "torrent 2: not valid base64: ", "prefix"},
        {"inspect_empty_file", "POST", "/api/torrents/inspect", R"({"torrent_file":""})", 400,
         "torrent 1: Failed to parse torrent file: ", "prefix"},
        {"add_empty", "POST", "/api/torrents", "[]", 400, "no torrents given"},
        {"add_second_capital_scheme", "POST", "/api/torrents",
         R"([{"magnet":"magnet:?xt=urn:btih:1111111111111111111111111111111111111111"},{"magnet":"MAGNET:?xt=urn:btih:2222222222222222222222222222222222222222"}])",
         400, "torrent 2: magnet must start with 'magnet:'"},
        {"add_both", "POST", "/api/torrents", R"({"magnet":"magnet:?x","torrent_file":"ZA=="})", 400,
         "torrent 1: provide exactly one of 'magnet' or 'torrent_file'"},
        {"add_neither", "POST", "/api/torrents", R"({"magnet":null,"torrent_file":null})", 400,
         "torrent 1: provide exactly one of 'magnet' or 'torrent_file'"},
        {"add_leading_space", "POST", "/api/torrents", R"({"magnet":" magnet:?x"})", 400,
         "torrent 1: magnet must start with 'magnet:'"},
        {"add_empty_file", "POST", "/api/torrents", R"({"torrent_file":""})", 400,
         "torrent 1: torrent_file decoded to zero bytes"},
        {"add_inner_line_break", "POST", "/api/torrents", R"({"torrent_file":"ZG\nFh"})", 400,
         "torrent 1: torrent_file is not valid base64: ", "prefix"},
        {"add_start_string", "POST", "/api/torrents", R"({"magnet":"magnet:?x","start":"yes"})", 400,
         "Json deserialize error: data did not match any variant of untagged enum OneOrMany"},
        // Counted, and named as one the client holds already, so that the page
        // does not report it as added.
        {"add_duplicate", "POST", "/api/torrents", "{\"torrent_file\":\"\\n {torrent} \\n\"}", 202,
         R"({"count":1,"status":"accepted","already_present":["{hash}"]})"},
        {"add_not_a_torrent", "POST", "/api/torrents", R"({"torrent_file":"bm90IGEgdG9ycmVudA=="})", 400,
         "torrent 1: could not add the torrent: ", "prefix"},
        {"add_save_path_with_nul", "POST", "/api/torrents",
         R"({"torrent_file":"{torrent}","save_path":"/tmp/a\u0000b"})", 400,
         "torrent 1: save_path must not contain a NUL character"},
        // A relative folder would land under the server's working folder.
        {"add_save_path_relative", "POST", "/api/torrents", R"({"torrent_file":"{torrent}","save_path":"rel/dir"})",
         400, "torrent 1: save_path must be absolute"},
        {"add_save_path_climbing", "POST", "/api/torrents",
         R"({"magnet":"magnet:?xt=urn:btih:1111111111111111111111111111111111111111","save_path":"/tmp/a/../../etc"})",
         400, "torrent 1: save_path must not contain '..'"},
    };
    for (const auto& c : cases) {
        check(*this, c);
    }
    // The refused batch added nothing; the duplicate is still one torrent.
    const auto list = call("GET", "/api/torrents").body;
    // The first magnet of the refused batch was valid, so its absence shows that entries are not
    // added before the whole body has been checked.
    EXPECT_EQ(list.find("1111111111111111111111111111111111111111"), std::string::npos);
    // Each torrent is one flat object in the list, so the number of opening braces is the number
    // of torrents.
    EXPECT_EQ(std::ranges::count(list, '{'), 1) << list;
    // The bytes that are no torrent also come back as an error message, once.
    std::string errors;
    ASSERT_TRUE(bt::wait_until(
        [&] {
            // Reading the feed also empties it, so the texts are collected over all rounds;
            // otherwise a message read in an earlier round would be lost from the failure output.
            errors += call("GET", "/api/errors").body;
            return errors.find("Failed to add the torrent") != std::string::npos;
        },
        20s))
        << errors;
    // The message was handed out by the read that found it and must not come a second time.
    EXPECT_EQ(call("GET", "/api/errors").body, R"({"errors":[]})");

    // Three magnets in one body: all counted, all waiting for their metadata.
    const auto three =
        call("POST", "/api/torrents",
             R"([{"magnet":"magnet:?xt=urn:btih:3333333333333333333333333333333333333333"},)"
             R"({"magnet":"magnet:?xt=urn:btih:4444444444444444444444444444444444444444"},)"
             R"({"magnet":"magnet:?xt=urn:btih:5555555555555555555555555555555555555555","start":false}])");
    EXPECT_EQ(three.status, 202);
    // `already_present` is missing from the answer when no entry was a duplicate, so the whole
    // body is compared.
    EXPECT_EQ(three.body, R"({"count":3,"status":"accepted"})");
    // Waits for the last magnet of the body and then expects the first one without a further wait,
    // so the entries must appear in the list in the order given. The last one has `start` set to
    // false and must be listed all the same.
    ASSERT_TRUE(
        bt::wait_until([&] { return call("GET", "/api/torrents").body.find("5555555555") != std::string::npos; }, 20s));
    EXPECT_NE(call("GET", "/api/torrents").body.find("3333333333"), std::string::npos);

    // Two files at one path: inspecting and adding refuse it alike, and a
    // nested path is shown with this system's separator.
    const auto torrent_of = [](const std::string& second_path) {
        // Builds a small torrent by hand. In bencode a text is preceded by its length and a path
        // is a list of its parts, so `3:sub7:one.bin` means sub/one.bin. Two files of one byte fit
        // into a single piece of 16,384 bytes, which needs one hash of 20 bytes; the x's can stand
        // for it because nothing is downloaded or verified.
        const std::string text = "d4:infod5:filesld6:lengthi1e4:pathl3:sub7:one.bineed6:lengthi1e4:pathl" +
                                 second_path +
                                 "eee4:name4:dupe12:piece lengthi16384e6:pieces20:" + std::string(20, 'x') + "ee";
        return webui::detail::encode_base64(text);
    };
    const std::string duplicate = torrent_of("3:sub7:one.bin");
    // Differs from the other torrent only in the second path, so its success shows that the
    // repeated path is the reason for the refusal.
    const std::string distinct = torrent_of("3:sub7:two.bin");
    const std::string refusal = "Failed to parse torrent file: duplicate filenames in torrent";
    const auto inspected_duplicate =
        call("POST", "/api/torrents/inspect", R"({"torrent_file":")" + duplicate + R"("})");
    EXPECT_EQ(inspected_duplicate.status, 400);
    EXPECT_EQ(inspected_duplicate.body, "torrent 1: " + refusal);
    const auto added_duplicate = call("POST", "/api/torrents", R"({"torrent_file":")" + duplicate + R"("})");
    EXPECT_EQ(added_duplicate.status, 400);
    EXPECT_EQ(added_duplicate.body, "torrent 1: could not add the torrent: " + refusal);
    const auto inspected = call("POST", "/api/torrents/inspect", R"({"torrent_file":")" + distinct + R"("})");
    EXPECT_EQ(inspected.status, 200);
    EXPECT_NE(inspected.body.find(R"("path":"sub/one.bin")"), std::string::npos) << inspected.body;
    EXPECT_NE(inspected.body.find(R"("path":"sub/two.bin")"), std::string::npos) << inspected.body;
    // Neither the refused adding nor the two inspections may leave a torrent in the list.
    EXPECT_EQ(call("GET", "/api/torrents").body.find("\"dupe\""), std::string::npos);
}

TEST_F(RemoteRoutes, Control) {
    SKIP_WITHOUT_PEERS();
    start_complete();
    ASSERT_FALSE(HasFatalFailure());
    const auto waiting = call("POST", "/api/torrents",
                              R"({"magnet":"magnet:?xt=urn:btih:6666666666666666666666666666666666666666&dn=w"})");
    ASSERT_EQ(waiting.status, 202);
    // The magnet has no tracker and no seeder, so it stays without metadata, which the cases below
    // need. It has to be listed before they ask for it.
    ASSERT_TRUE(
        bt::wait_until([&] { return call("GET", "/api/torrents").body.find("6666666666") != std::string::npos; }, 20s));
    // The rows run in order and build on each other: the second pause needs the first, the resume
    // ends it, and the waiting magnet is deleted last because an earlier row still reads it.
    // Unlike the resume route, the magnet route does not accept an upper-case hash. A bad
    // `delete_files` gets 400 before the torrent is looked up, and each such row must leave the
    // torrent in place for the checks that follow.
    const Case cases[] = {
        {"magnet", "GET", "/api/torrents/{hash}/magnet", "", 200,
         R"({"magnet":"magnet:?xt=urn:btih:{hash}&dn=Caf%C3%A9%20pack"})"},
        {"magnet_upper_case", "GET", "/api/torrents/{HASH}/magnet", "", 404, "no torrent with that info hash"},
        {"magnet_waiting", "GET", "/api/torrents/6666666666666666666666666666666666666666/magnet", "", 200,
         R"({"magnet":"magnet:?xt=urn:btih:6666666666666666666666666666666666666666&dn=)", "prefix"},
        {"pause", "POST", "/api/torrents/{hash}/pause", "", 204, ""},
        {"pause_again", "POST", "/api/torrents/{hash}/pause", "", 204, ""},
        {"reannounce_paused", "POST", "/api/torrents/{hash}/reannounce", "", 204, ""},
        {"resume_upper_case", "POST", "/api/torrents/{HASH}/resume", "", 204, ""},
        {"pause_unknown", "POST", "/api/torrents/0123456789abcdef0123456789abcdef01234567/pause", "", 404,
         "no torrent with that info hash"},
        {"queue_capital", "POST", "/api/torrents/{hash}/queue", R"({"to":"Up"})", 400,
         "Json deserialize error: ", "prefix"},
        {"queue_missing", "POST", "/api/torrents/{hash}/queue", "{}", 400, "Json deserialize error: ", "prefix"},
        {"queue_not_json_unknown", "POST", "/api/torrents/0123456789abcdef0123456789abcdef01234567/queue", "up", 400,
         "Json deserialize error: ", "prefix"},
        {"queue_unknown", "POST", "/api/torrents/0123456789abcdef0123456789abcdef01234567/queue", R"({"to":"up"})", 404,
         "no torrent with that info hash"},
        {"queue_up_first", "POST", "/api/torrents/{hash}/queue", R"({"to":"up"})", 204, ""},
        {"queue_array_down", "POST", "/api/torrents/{hash}/queue", R"(["down"])", 204, ""},
        {"delete_digit", "DELETE", "/api/torrents/{hash}?delete_files=1", "", 400,
         "Query deserialize error: provided string was not `true` or `false`"},
        {"delete_capitals", "DELETE", "/api/torrents/{hash}?delete_files=TRUE", "", 400,
         "Query deserialize error: ", "prefix"},
        {"delete_empty_value", "DELETE", "/api/torrents/{hash}?delete_files=", "", 400,
         "Query deserialize error: ", "prefix"},
        {"delete_twice", "DELETE", "/api/torrents/{hash}?delete_files=false&delete_files=true", "", 400,
         "Query deserialize error: ", "prefix"},
        {"delete_unknown_bad_query", "DELETE", "/api/torrents/0123456789abcdef0123456789abcdef01234567?delete_files=x",
         "", 400, "Query deserialize error: ", "prefix"},
        {"delete_unknown", "DELETE", "/api/torrents/0123456789abcdef0123456789abcdef01234567?delete_files=true", "",
         404, "no torrent with that info hash"},
        {"delete_waiting_magnet", "DELETE", "/api/torrents/6666666666666666666666666666666666666666", "", 204, ""},
    };
    for (const auto& c : cases) {
        check(*this, c);
    }
    // The second pause failed inside the service: 204 all the same, and the
    // error feed says why.
    std::string errors;
    ASSERT_TRUE(bt::wait_until(
        [&] {
            // The texts are added up because each read empties the feed and the reason for the
            // failure is looked for afterwards in all that was read.
            errors += call("GET", "/api/errors").body;
            return errors.find("Failed to pause the torrent") != std::string::npos;
        },
        20s))
        << errors;
    EXPECT_NE(errors.find("already paused"), std::string::npos) << errors;
    EXPECT_EQ(call("GET", "/api/torrents").body.find("6666666666"), std::string::npos);

    // Removed with its files, the folder goes away.
    const fs::path downloaded = service.folder() / "downloads" / k_torrent_name;
    // Checked before the removal, as the file's absence afterwards would prove nothing if it had
    // never been there.
    ASSERT_TRUE(fs::exists(downloaded / "clip.MP4"));
    EXPECT_EQ(call("DELETE", "/api/torrents/" + hash + "?delete_files=true").status, 204);
    // The answer may come before the files are gone from the disk, so this is polled.
    EXPECT_TRUE(bt::wait_until([&] { return !fs::exists(downloaded / "clip.MP4"); }, 20s));
    // The list is empty only because the waiting magnet was already deleted by the last row of the
    // table.
    EXPECT_EQ(call("GET", "/api/torrents").body, "[]");
    EXPECT_EQ(call("POST", "/api/torrents/" + hash + "/pause").status, 404);
}

TEST_F(RemoteRoutes, LimitsAndAlternativeSpeed) {
    SKIP_WITHOUT_PEERS();
    start_complete();
    ASSERT_FALSE(HasFatalFailure());
    const auto database = service.config->database();
    // Reads the limits from the database and not from an answer, so the cases prove what was
    // really stored. A failed read is recorded and gives empty limits.
    const auto limits = [&] {
        auto stored = core::database::torrent_share_limits(database, hash);
        EXPECT_TRUE(stored);
        return stored ? *stored : core::database::ShareLimits{};
    };
    // The two values are what the database must hold after the request, not what the request sent.
    struct LimitCase {
        Case request;
        std::optional<double> ratio;
        std::optional<std::int64_t> minutes;
    };
    // The expected values carry over from row to row. A member left out keeps its stored value, so
    // 90 minutes leave the ratio at 1.5, while an explicit null clears it. The three refused
    // bodies leave 2.0 and 90 untouched. An array gives the members by position: `[0.5]` sets the
    // ratio only, and `[]` changes nothing.
    const LimitCase cases[] = {
        {{"ratio_only", "POST", "/api/torrents/{hash}/limits", R"({"ratio":1.5})", 204}, 1.5, std::nullopt},
        {{"minutes", "POST", "/api/torrents/{hash}/limits", R"({"seed_minutes":90})", 204}, 1.5, 90},
        {{"integer_ratio", "POST", "/api/torrents/{hash}/limits", R"({"ratio":2})", 204}, 2.0, 90},
        {{"fraction_minutes", "POST", "/api/torrents/{hash}/limits", R"({"seed_minutes":1.5})", 400,
          "Json deserialize error: ", "prefix"},
         2.0,
         90},
        {{"twice", "POST", "/api/torrents/{hash}/limits", R"({"ratio":1,"ratio":3})", 400,
          "Json deserialize error: ", "prefix"},
         2.0,
         90},
        {{"three_elements", "POST", "/api/torrents/{hash}/limits", "[1,2,3]", 400,
          "Json deserialize error: ", "prefix"},
         2.0,
         90},
        {{"empty_array", "POST", "/api/torrents/{hash}/limits", "[]", 204}, 2.0, 90},
        {{"array_ratio", "POST", "/api/torrents/{hash}/limits", "[0.5]", 204}, 0.5, 90},
        {{"clear_both", "POST", "/api/torrents/{hash}/limits", R"({"ratio":null,"seed_minutes":null})", 204},
         std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        check(*this, c.request);
        const auto now = limits();
        EXPECT_EQ(now.ratio_limit, c.ratio) << c.request.name;
        EXPECT_EQ(now.seed_time_limit, c.minutes) << c.request.name;
    }

    // The session answer is read after each switch to show that the new value is in force. The
    // last switch leaves the alternative speed off, which the final check of this test relies on.
    const Case alt[] = {
        {"alt_on", "POST", "/api/speed/alt", R"({"enabled":true})", 204},
        {"alt_shows", "GET", "/api/session", "", 200, R"("alt_speed":true)", "contains"},
        {"alt_empty", "POST", "/api/speed/alt", "{}", 400, "Json deserialize error: ", "prefix"},
        {"alt_string", "POST", "/api/speed/alt", R"({"enabled":"false"})", 400, "Json deserialize error: ", "prefix"},
        {"alt_array_off", "POST", "/api/speed/alt", "[false]", 204},
        {"alt_off_shows", "GET", "/api/session", "", 200, R"("alt_speed":false)", "contains"},
    };
    for (const auto& c : alt) {
        check(*this, c);
    }

    // A database that refuses the writes: the routes say so instead of 204.
    {
        // TEMP triggers exist only for the connection that created them, so they are made on the
        // service's own connection. They fail each UPDATE of the two tables while reads still
        // work. The block gives up the lock before the requests go out, as a route that needs the
        // same lock would otherwise wait for it.
        auto guard = database.lock();
        ASSERT_TRUE(guard->connection.exec(
            "CREATE TEMP TRIGGER refuse_setting BEFORE UPDATE ON setting BEGIN SELECT RAISE(ABORT, 'refused'); END;"
            "CREATE TEMP TRIGGER refuse_torrent BEFORE UPDATE ON torrent BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    }
    // The last row has no limit to store, so no write is tried and it still gets 204 while the
    // others get 500.
    const Case refused[] = {
        {"alt_write_fails", "POST", "/api/speed/alt", R"({"enabled":true})", 500, "the setting could not be stored"},
        {"ratio_write_fails", "POST", "/api/torrents/{hash}/limits", R"({"ratio":4})", 500,
         "the ratio limit could not be stored"},
        {"minutes_write_fails", "POST", "/api/torrents/{hash}/limits", R"({"seed_minutes":4})", 500,
         "the seeding time limit could not be stored"},
        {"nothing_to_write", "POST", "/api/torrents/{hash}/limits", "{}", 204},
    };
    for (const auto& c : refused) {
        check(*this, c);
    }
    {
        auto guard = database.lock();
        // The connection belongs to the service, which goes on using it until the fixture is
        // destroyed, so the triggers are taken away again.
        ASSERT_TRUE(guard->connection.exec("DROP TRIGGER refuse_setting; DROP TRIGGER refuse_torrent;"));
    }
    // The setting was off before the refused request to turn it on, so a failed write must leave
    // it off.
    EXPECT_FALSE(core::settings::speed::alt_enabled.get(*service.config));
}

TEST_F(RemoteRoutes, FilesAndPriorities) {
    SKIP_WITHOUT_PEERS();
    start_complete();
    ASSERT_FALSE(HasFatalFailure());
    const auto waiting =
        call("POST", "/api/torrents", R"({"magnet":"magnet:?xt=urn:btih:7777777777777777777777777777777777777777"})");
    ASSERT_EQ(waiting.status, 202);
    ASSERT_TRUE(
        bt::wait_until([&] { return call("GET", "/api/torrents").body.find("7777777777") != std::string::npos; }, 20s));
    // The priority is checked before the torrent is looked up: -1 gets 400 for an unknown hash,
    // where 2 gets 404. An index past the end is answered with 204, and the `stored` row after it
    // checks that the clip still has 2 and the large file 0. The array `[{clip.MP4},2]` gives
    // index and priority by position.
    const Case cases[] = {
        {"list", "GET", "/api/torrents/{hash}/files", "", 200,
         R"({"index":{clip.MP4},"name":"|clip.MP4","length":1000,"progress":1.0,"priority":1}|{"index":{big.bin},"name":"|big.bin","length":1500000,"progress":1.0,"priority":1})",
         "contains"},
        {"waiting_magnet_lists_none", "GET", "/api/torrents/7777777777777777777777777777777777777777/files", "", 200,
         "[]"},
        {"priority_4", "POST", "/api/torrents/{hash}/files", R"({"index":0,"priority":4})", 400,
         "priority must be 0 (skip), 1 (normal), 2 (high) or 3 (maximum)"},
        {"priority_minus_1_unknown", "POST", "/api/torrents/0123456789abcdef0123456789abcdef01234567/files",
         R"({"index":0,"priority":-1})", 400, "priority must be 0 (skip), 1 (normal), 2 (high) or 3 (maximum)"},
        {"unknown", "POST", "/api/torrents/0123456789abcdef0123456789abcdef01234567/files",
         R"({"index":0,"priority":2})", 404, "no torrent with that info hash"},
        {"missing_index", "POST", "/api/torrents/{hash}/files", R"({"priority":2})", 400,
         "Json deserialize error: ", "prefix"},
        {"skip_big", "POST", "/api/torrents/{hash}/files", R"({"index":{big.bin},"priority":0})", 204},
        {"high_clip_as_array", "POST", "/api/torrents/{hash}/files", "[{clip.MP4},2]", 204},
        {"index_past_the_end", "POST", "/api/torrents/{hash}/files", R"({"index":999,"priority":3})", 204},
        {"stored", "GET", "/api/torrents/{hash}/files", "", 200,
         R"("length":1000,"progress":1.0,"priority":2}|"length":1500000,"progress":1.0,"priority":0})", "contains"},
        {"unknown_list", "GET", "/api/torrents/0123456789abcdef0123456789abcdef01234567/files", "", 404,
         "no torrent with that info hash"},
    };
    for (const auto& c : cases) {
        check(*this, c);
    }
}

// A magnet link added with a file left out: once its metadata has come from the
// seeder and the rest is downloaded, a change of another file's priority leaves
// that file out still.
TEST_F(RemoteRoutes, AMagnetAddedWithAFileLeftOutKeepsItOutWhenAnotherFileChanges) {
    SKIP_WITHOUT_PEERS();
    // The indexes in `only_files` come from inspecting the torrent file, since a magnet link names
    // no files. All but big.bin are selected.
    start("", R"(,"only_files":[{clip.MP4},{say "hi".srt},{noext}])", true);
    ASSERT_FALSE(HasFatalFailure());
    // The state is reached without big.bin, because only the selected files count towards it.
    ASSERT_TRUE(bt::wait_until(
        [&] { return call("GET", "/api/torrents").body.find(R"("state":"uploading")") != std::string::npos; }, 90s))
        << call("GET", "/api/torrents").body << bt::read_text(dir.path() / "aria2c.log");
    // Returns the priority of big.bin as a digit, or the whole answer when the row is not found,
    // so that a failed comparison prints what came back.
    const auto big_priority = [&] {
        const auto files = call("GET", "/api/torrents/" + hash + "/files").body;
        // The progress may be any number, as pieces shared with the neighbouring files can bring
        // in a few bytes of the file that is left out.
        const std::regex big(R"re(big\.bin","length":1500000,"progress":[0-9.e-]+,"priority":(\d))re");
        std::smatch m;
        return std::regex_search(files, m, big) ? m[1].str() : files;
    };
    EXPECT_EQ(big_priority(), "0");
    const Case cases[] = {
        {"high_clip", "POST", "/api/torrents/{hash}/files", R"({"index":{clip.MP4},"priority":2})", 204},
        {"clip_high", "GET", "/api/torrents/{hash}/files", "", 200,
         R"(clip.MP4","length":1000,"progress":1.0,"priority":2})", "contains"},
    };
    for (const auto& c : cases) {
        check(*this, c);
    }
    EXPECT_EQ(big_priority(), "0");
    const auto stored = core::database::torrent_file_priorities(service.config->database(), hash);
    ASSERT_TRUE(stored);
    // The file left out at the start and the one changed later must both be stored. The two files
    // with the normal priority have no entry, so the map is compared as a whole.
    EXPECT_EQ(*stored, (std::map<std::int64_t, std::int64_t>{{static_cast<std::int64_t>(index.at("big.bin")), 0},
                                                             {static_cast<std::int64_t>(index.at("clip.MP4")), 2}}));
}

// Range requests and their answers on the finished 1,000-byte clip.
TEST_F(RemoteRoutes, StreamRangesOfAFinishedFile) {
    SKIP_WITHOUT_PEERS();
    start_complete();
    ASSERT_FALSE(HasFatalFailure());
    const std::string clip = "/api/torrents/" + hash + "/files/" + std::to_string(index.at("clip.MP4")) + "/stream";
    struct RangeCase {
        const char* name;
        std::string range;  // the header line, empty for none
        int status;
        const char* content_range;  // empty: none
        // First and last byte expected in the body, both included, also when the answer has no
        // Content-Range.
        std::size_t first;
        std::size_t last;
    };
    // An end past the file is cut to 999, and a suffix counts from the end: 1000 - 100 = 900, so
    // `-100` gives 900 to 999. A suffix longer than the file gives all of it, but still as 206. A
    // value with a byte above ASCII is treated as if there were no Range header, and gets the
    // whole file with 200.
    const RangeCase cases[] = {
        {"whole", "", 200, "", 0, 999},
        {"open_end", "bytes=0-", 206, "bytes 0-999/1000", 0, 999},
        {"middle", "bytes=100-199", 206, "bytes 100-199/1000", 100, 199},
        {"end_past_the_file", "bytes=500-99999", 206, "bytes 500-999/1000", 500, 999},
        {"suffix", "bytes=-100", 206, "bytes 900-999/1000", 900, 999},
        {"suffix_longer_than_the_file", "bytes=-5000", 206, "bytes 0-999/1000", 0, 999},
        {"blanks_around", " bytes= 10-20 ", 206, "bytes 10-20/1000", 10, 20},
        {"byte_above_ascii", "bytes=0-\xE9", 200, "", 0, 999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty `range` leaves the header out altogether, which is not the same as sending it
        // with an empty value.
        const auto a = call("GET", clip, "", "", c.range.empty() ? "" : "Range: " + c.range + "\r\n");
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.header("Content-Range").value_or(""), c.content_range);
        EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
        EXPECT_EQ(a.header("Content-Length"), std::to_string(c.last - c.first + 1));
        EXPECT_EQ(a.header("Content-Type"), "video/mp4");
        EXPECT_EQ(a.header("Content-Disposition"), "inline; filename=\"clip.MP4\"");
        EXPECT_FALSE(a.header("Cache-Control"));
        // Compared inside EXPECT_TRUE so that a failure does not print the random bytes.
        EXPECT_TRUE(a.body == slice("clip.MP4", c.first, c.last));
    }
    for (const char* bad :
         {"bytes=1000-", "bytes=5-3", "bytes=-0", "bytes=-", "bytes=0-1,5-6", "items=0-1", "Bytes=0-1", ""}) {
        SCOPED_TRACE(bad);
        const auto a = call("GET", clip, "", "", "Range: " + std::string(bad) + "\r\n");
        EXPECT_EQ(a.status, 416);
        EXPECT_EQ(a.header("Content-Range"), "bytes */1000");
        EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
        EXPECT_EQ(a.body, "");
    }
    // HEAD must give the same status and headers as a GET of that range: bytes 0 to 9 are 10
    // bytes.
    const auto head = call("HEAD", clip, "", "", "Range: bytes=0-9\r\n");
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.header("Content-Range"), "bytes 0-9/1000");
    EXPECT_EQ(head.header("Content-Length"), "10");

    const auto quoted =
        call("GET", "/api/torrents/" + hash + "/files/" + std::to_string(index.at("say \"hi\".srt")) + "/stream");
    EXPECT_EQ(quoted.status, 200);
    // The quotes in the name become underscores, since a bare quote would end the quoted
    // `filename` value too early.
    EXPECT_EQ(quoted.header("Content-Disposition"), "inline; filename=\"say _hi_.srt\"");
    EXPECT_EQ(quoted.header("Content-Type"), "application/x-subrip");
    EXPECT_TRUE(quoted.body == slice("say \"hi\".srt", 0, 2999));
    const auto bare = call("HEAD", "/api/torrents/" + hash + "/files/" + std::to_string(index.at("noext")) + "/stream");
    EXPECT_EQ(bare.status, 200);
    // Without an extension there is nothing to derive a type from, so the general binary type is
    // expected.
    EXPECT_EQ(bare.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(bare.header("Content-Length"), "2000");

    const auto waiting =
        call("POST", "/api/torrents", R"({"magnet":"magnet:?xt=urn:btih:8888888888888888888888888888888888888888"})");
    // There is no wait for the magnet to be listed, because its row expects the same refusal
    // whether the torrent is still unknown or has no metadata yet.
    ASSERT_EQ(waiting.status, 202);
    // `{files}` is the number of files, so with four of them it asks for index 4, the first that
    // does not exist.
    const Case refusals[] = {
        {"past_the_last_file", "GET", "/api/torrents/{hash}/files/{files}/stream", "", 404,
         "no such torrent, file, or metadata not resolved yet"},
        {"unknown", "GET", "/api/torrents/0123456789abcdef0123456789abcdef01234567/files/0/stream", "", 404,
         "no such torrent, file, or metadata not resolved yet"},
        {"waiting_magnet", "GET", "/api/torrents/8888888888888888888888888888888888888888/files/0/stream", "", 404,
         "no such torrent, file, or metadata not resolved yet"},
        {"index_not_a_number", "GET", "/api/torrents/{hash}/files/abc/stream", "", 404,
         "can not parse \"abc\" to a u64"},
    };
    for (const auto& c : refusals) {
        check(*this, c);
    }
}

// The large file streams while its torrent downloads: added without it, the
// torrent completes its other files; a range of it asked for then gets its
// headers at once and its bytes once the file is selected and the download
// reaches them. Later ranges follow the slow seeder; every byte is the seeder's.
// A stream link ends with its torrent: once the torrent is removed its links
// are refused as any request without a login, and adding the same torrent again
// does not bring them back.
TEST_F(RemoteRoutes, AStreamLinkEndsWithItsTorrent) {
    SKIP_WITHOUT_PEERS();
    start_complete();
    ASSERT_FALSE(HasFatalFailure());
    const std::size_t clip = index.at("clip.MP4");
    const std::string path = "/api/torrents/" + hash + "/files/" + std::to_string(clip) + "/stream?token=";
    // Sends no Authorization header, so only the token can let the request in. Returns 0 when no
    // answer comes, which equals none of the expected statuses.
    const auto without_login = [&](const std::string& token) {
        Client c(server->port());
        c.send("GET " + path + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const auto a = c.answer(60s);
        return a ? a->status : 0;
    };
    // The tokens are minted directly in this process, where the web server runs too. There are two
    // of them so that the test covers a link that has been opened and one that was never used
    // before the torrent went away.
    const auto used = core::stream_links::mint_token(hash, clip);
    const auto unused = core::stream_links::mint_token(hash, clip);
    ASSERT_TRUE(used && unused);
    // Shows that the token works while the torrent exists, so the later 401 can only come from the
    // removal.
    ASSERT_EQ(without_login(*used), 200);
    service.session()->remove_torrents({hash}, false);
    // Checked without polling: the link must be refused as soon as `remove_torrents()` has
    // returned.
    EXPECT_EQ(without_login(*used), 401);
    const auto added = call("POST", "/api/torrents", R"({"torrent_file":")" + torrent_b64 + R"("})");
    ASSERT_EQ(added.status, 202) << added.body;
    // The hash and the file index are the same as before, so the path of the old links is valid
    // again and only their tokens can be the reason for a refusal.
    ASSERT_TRUE(bt::wait_until([&] { return hash_from_list() == hash; }, 30s));
    EXPECT_EQ(without_login(*unused), 401);
    EXPECT_EQ(without_login(*used), 401);
    // A link minted for the torrent now plays.
    const auto fresh = core::stream_links::mint_token(hash, clip);
    ASSERT_TRUE(fresh);
    // Polled because a torrent that has just been added again may need a moment before its file
    // can be streamed.
    EXPECT_TRUE(bt::wait_until([&] { return without_login(*fresh) == 200; }, 30s));
}

TEST_F(RemoteRoutes, StreamsAFileWhileItsTorrentDownloads) {
    SKIP_WITHOUT_PEERS();
    // At 200 KiB per second the 1,500,000 bytes of big.bin take at least 7 seconds, which leaves
    // time to ask for ranges that have not arrived yet.
    start("200K", R"(,"only_files":[{clip.MP4},{say "hi".srt},{noext}])");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(bt::wait_until(
        [&] { return call("GET", "/api/torrents").body.find(R"("state":"uploading")") != std::string::npos; }, 90s))
        << call("GET", "/api/torrents").body;
    const std::string big = "/api/torrents/" + hash + "/files/" + std::to_string(index.at("big.bin")) + "/stream";
    const auto before = call("GET", "/api/torrents/" + hash + "/files").body;
    const std::regex big_progress(R"re("big.bin","length":1500000,"progress":([0-9.e-]+))re");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(before, m, big_progress)) << before;
    // Not compared with 0, because up to two pieces of big.bin can be shared with its neighbours:
    // 2 * 32,768 of 1,500,000 bytes is about 0.044.
    EXPECT_LT(std::stod(m[1]), 0.1) << before;

    // A client of its own is needed because `call()` returns only with the complete body, and
    // these bytes cannot arrive before the file is selected further down.
    Client tail(server->port());
    tail.send("GET " + big + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
              webui_test::basic("admin", "s3cret-pass") + "\r\nRange: bytes=-70000\r\n\r\n");
    const auto head = tail.head(30s);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 206);
    // The last 70,000 bytes start at 1,500,000 - 70,000 = 1,430,000. The headers depend on the
    // file's size alone, so they can be sent before any of the bytes are there.
    EXPECT_EQ(head->header("Content-Range"), "bytes 1430000-1499999/1500000");
    EXPECT_EQ(head->header("Content-Length"), "70000");

    // Selecting the file while the first request is still open is what lets its bytes arrive; that
    // request must carry on without being sent again.
    EXPECT_EQ(call("POST", "/api/torrents/" + hash + "/files", fill(R"({"index":{big.bin},"priority":1})")).status,
              204);
    // The loop ends with all 70,000 bytes, a closed connection or the deadline, whichever comes
    // first. The comparison after it fails in the last two cases and prints how many bytes had
    // come.
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (tail.pending().size() < 70000 && !tail.closed && std::chrono::steady_clock::now() < until) {
        tail.fill(1s);
    }
    EXPECT_TRUE(tail.pending() == slice("big.bin", 1'430'000, 1'499'999)) << tail.pending().size();

    // The next ranges follow the slow seeder as it goes on.
    const auto middle = call("GET", big, "", "", "Range: bytes=600000-799999\r\n");
    EXPECT_EQ(middle.status, 206);
    EXPECT_TRUE(middle.body == slice("big.bin", 600'000, 799'999));
    // Without a Range header the answer is a 200 with the full length, even if parts of the file
    // are still missing when the request is made.
    const auto whole = call("GET", big);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("Content-Length"), "1500000");
    EXPECT_TRUE(whole.body == slice("big.bin", 0, 1'499'999));
}

}  // namespace
