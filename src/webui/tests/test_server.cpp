// The HTTP(S) server over real sockets on loopback: binding, the deadlines on
// request heads, idle connections and TLS handshakes, body limits before the
// body is read, parallel guesses, the password pool, connection limits, each
// client's share of them, the short stay of refused clients, the login's own
// body limit and the graceful stop.
#include "webui/server/server.hpp"

#include <argon2.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/own_network.hpp"
#include "support/server_harness.hpp"
#include "swarmkeep/base/log.hpp"
#include "temp_dir.hpp"
#include "webui/server/tls.hpp"

namespace {

using namespace std::chrono_literals;
using webui::RequestContext;
using webui::Response;
using webui_test::Client;
using webui_test::get;
using webui_test::OwnNetwork;
using webui_test::TestServer;
namespace log = swarmkeep::log;
namespace asio = boost::asio;

asio::awaitable<Response> wait_then_answer(std::chrono::milliseconds wait, std::string text) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return webui::text_response(200, std::move(text));
}

void test_routes(webui::Router& router) {
    router.add("GET", "/t/ok",
               [](RequestContext&) -> asio::awaitable<Response> { co_return webui::text_response(200, "ok"); });
    router.add("POST", "/t/json", [](RequestContext& ctx) -> asio::awaitable<Response> {
        auto body = webui::json_body(ctx);
        if (!body) {
            co_return std::move(body.error());
        }
        co_return webui::text_response(200, "read " + std::to_string(body->size()));
    });
    router.add("GET", "/t/slow", [](RequestContext&) { return wait_then_answer(1s, "slow"); });
    router.add("GET", "/t/forever", [](RequestContext&) { return wait_then_answer(1h, "never"); });
}

webui::ServeInputs inputs() { return webui_test::plain_inputs(&test_routes); }

// With the compatibility API, whose login anyone may send.
webui::ServeInputs compat_inputs() {
    auto in = inputs();
    in.settings.qbittorrent_api = true;
    return in;
}

// The same server listening on ::1, for clients from OwnNetwork's /64s.
webui::ServeInputs v6(webui::ServeInputs in) {
    in.listen_address = "[::1]:0";
    return in;
}

std::string v6_host(std::string request) {
    const std::string host = "Host: 127.0.0.1";
    return request.replace(request.find(host), host.size(), "Host: [::1]");
}

std::string login_head(const std::string& method, const std::string& framing) {
    return method +
           " /api/v2/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
           framing + "\r\n\r\n";
}

const std::string k_good_login = "username=admin&password=s3cret-pass";

// Room for many hundreds of sockets at once.
void raise_descriptor_limit() {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 4096));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

// This process's resident memory, from the kernel's own count.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(Serve, APortInUseIsTheBindError) {
    TestServer first(inputs());
    auto in = inputs();
    in.listen_address = "127.0.0.1:" + std::to_string(first.port());
    asio::io_context io;
    const auto second = webui::serve(io, in);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().chain().starts_with("cannot bind the web interface to " + in.listen_address +
                                                   ": Address already in use"))
        << second.error().chain();
    const fw_test::TempDir dir;
    auto material = webui::tls::load_or_generate(dir.path());
    ASSERT_TRUE(material);
    in.tls = *material;
    const auto with_tls = webui::serve(io, in);
    ASSERT_FALSE(with_tls);
    EXPECT_EQ(with_tls.error().message(), "cannot bind the web interface to " + in.listen_address + " (TLS)");
}

TEST(Serve, AnUnresolvableNameIsTheBindError) {
    auto in = inputs();
    in.listen_address = "no-such-host.invalid:8443";
    asio::io_context io;
    const auto served = webui::serve(io, in);
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().message(), "cannot bind the web interface to no-such-host.invalid:8443");
    EXPECT_NE(served.error().cause(), nullptr);
}

TEST(Serve, TheIpv6LoopbackWithoutBrackets) {
    auto in = inputs();
    in.listen_address = "::1:0";
    TestServer server(in);
    EXPECT_EQ(server.handle().local_addresses(), std::vector<std::string>{"[::1]:" + std::to_string(server.port())});
    Client c(server.port(), "::1");
    ASSERT_TRUE(c.send(get("/t/ok")));
    const auto a = c.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "ok");
}

TEST(Serve, KeepAliveServesRequestsOneAfterAnother) {
    TestServer server(inputs());
    Client c(server.port());
    ASSERT_TRUE(c.send(get("/t/ok") + get("/t/ok", "")));
    const auto first = c.answer();
    const auto second = c.answer();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(second->status, 401);
    EXPECT_EQ(second->header("WWW-Authenticate"), "Basic realm=\"Ferrowisp\"");
    ASSERT_TRUE(c.send(get("/nowhere")));
    const auto third = c.answer();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->status, 404);
    EXPECT_EQ(third->body, "");
}

TEST(Serve, AHeadSentOneBytePerSecondIsCutAtTheDeadline) {
    TestServer server(inputs());
    Client c(server.port());
    const std::string head = get("/t/ok");
    std::size_t sent = 0;
    const auto started = std::chrono::steady_clock::now();
    while (sent < head.size() && !c.closed) {
        if (!c.send(head.substr(sent, 1))) {
            break;
        }
        ++sent;
        c.closed_within(1s);
    }
    EXPECT_TRUE(c.closed);
    // The five-second request time-out ended it long before the whole head was there.
    EXPECT_LT(sent, 10u);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_EQ(c.pending().find("200"), std::string::npos);
}

TEST(Serve, AnIdleKeepAliveConnectionIsClosedAfterItsTime) {
    webui::ServerTuning tuning;
    tuning.keep_alive = 1s;
    TestServer server(inputs(), tuning);
    Client c(server.port());
    ASSERT_TRUE(c.send(get("/t/ok")));
    ASSERT_TRUE(c.answer());
    EXPECT_TRUE(c.closed_within(5s));
}

TEST(Serve, ADeclaredOversizedBodyIsRefusedWithoutReadingIt) {
    TestServer server(inputs());
    Client c(server.port());
    ASSERT_TRUE(c.send(
        "POST /t/json HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + webui_test::basic("admin", "s3cret-pass") +
        "\r\nContent-Type: application/json\r\nContent-Length: 100000000\r\n\r\n{"));
    // Answered at once: the server does not wait for the 100 MB.
    const auto a = c.answer(5s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 413);
    EXPECT_EQ(a->body, "JSON payload (100000000 bytes) is larger than allowed (limit: 8388608 bytes)");
    EXPECT_EQ(a->header("Connection"), "close");
    EXPECT_TRUE(c.closed_within(10s));
}

TEST(Serve, AChunkedBodyIsCutAtTheLimit) {
    TestServer server(inputs());
    Client c(server.port());
    ASSERT_TRUE(c.send(
        "POST /t/json HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + webui_test::basic("admin", "s3cret-pass") +
        "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk(1024 * 1024, ' ');
    for (int n = 0; n < 9 && c.send("100000\r\n" + chunk + "\r\n"); ++n) {
    }
    const auto a = c.answer(10s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 413);
    EXPECT_EQ(a->body, "JSON payload has exceeded limit (8388608 bytes)");
}

TEST(Serve, ABodyOfExactlyTheLimitIsRead) {
    TestServer server(inputs());
    Client c(server.port());
    const std::string body(8 * 1024 * 1024, ' ');
    ASSERT_TRUE(c.send(
        "POST /t/json HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + webui_test::basic("admin", "s3cret-pass") +
        "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n"));
    ASSERT_TRUE(c.fill(5s));
    EXPECT_TRUE(c.pending().starts_with("HTTP/1.1 100 Continue\r\n\r\n"));
    c.pending().clear();
    ASSERT_TRUE(c.send(body));
    const auto a = c.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "read 8388608");
}

// How a request body is framed: chunks are read strictly, so a broken one is
// answered at once (within a bound far below the body time-out) instead of
// waited on, and a coding the server cannot undo is refused rather than read
// as plain chunks.
struct FramingCase {
    std::string name;
    std::string framing;  // the head's Transfer-Encoding lines
    std::string body;
    int status;
    std::string answer;
};

void PrintTo(const FramingCase& c, std::ostream* out) { *out << c.name; }

class Framing : public testing::TestWithParam<FramingCase> {};

TEST_P(Framing, IsReadOrRefusedAtOnce) {
    const auto& p = GetParam();
    TestServer server(inputs());
    Client c(server.port());
    ASSERT_TRUE(c.send(
        "POST /t/json HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + webui_test::basic("admin", "s3cret-pass") +
        "\r\nContent-Type: application/json\r\n" + p.framing + "\r\n" + p.body));
    const auto a = c.answer(3s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, p.status);
    EXPECT_EQ(a->body, p.answer);
    if (p.status != 200) {
        EXPECT_TRUE(c.closed_within(3s));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Framing,
    testing::Values(FramingCase{"chunked", "Transfer-Encoding: chunked\r\n", "5\r\n[1,2]\r\n0\r\n\r\n", 200, "read 5"},
                    FramingCase{"in_pieces_with_extension_and_trailer", "Transfer-Encoding: Chunked\r\n",
                                "2;note=x\r\n[1\r\nA\r\n,2,3,4,5,6\r\n1 ; a\r\n]\r\n0\r\nX-Sum: 13\r\n\r\n", 200,
                                "read 13"},
                    FramingCase{"a_blank_after_the_size_without_an_extension", "Transfer-Encoding: chunked\r\n",
                                "5 \r\n[1,2]\r\n0\r\n\r\n", 400, "malformed chunked body"},
                    FramingCase{"gzip_then_chunked", "Transfer-Encoding: gzip, chunked\r\n", "5\r\n[1,2]\r\n0\r\n\r\n",
                                501, "transfer codings other than chunked are not supported"},
                    FramingCase{"gzip_in_a_header_of_its_own",
                                "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "5\r\n[1,2]\r\n0\r\n\r\n",
                                501, "transfer codings other than chunked are not supported"},
                    FramingCase{"chunked_twice", "Transfer-Encoding: chunked, chunked\r\n", "5\r\n[1,2]\r\n0\r\n\r\n",
                                400, "bad request"},
                    FramingCase{"bare_lf_after_the_size", "Transfer-Encoding: chunked\r\n", "5\n[1,2]\r\n0\r\n\r\n",
                                400, "malformed chunked body"},
                    FramingCase{"bare_lf_after_the_data", "Transfer-Encoding: chunked\r\n", "5\r\n[1,2]\n0\r\n\r\n",
                                400, "malformed chunked body"},
                    FramingCase{"bare_lfs_ending_the_body", "Transfer-Encoding: chunked\r\n", "5\r\n[1,2]\r\n0\n\n",
                                400, "malformed chunked body"},
                    FramingCase{"bare_lf_in_a_trailer", "Transfer-Encoding: chunked\r\n", "0\r\nX-Sum: 1\n\r\n", 400,
                                "malformed chunked body"},
                    FramingCase{"a_trailer_line_without_a_colon", "Transfer-Encoding: chunked\r\n",
                                "5\r\n[1,2]\r\n0\r\nX-Sum 5\r\n\r\nGET /t/ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400,
                                "malformed chunked body"},
                    FramingCase{"size_not_hexadecimal", "Transfer-Encoding: chunked\r\n", "5g\r\n[1,2]\r\n0\r\n\r\n",
                                400, "malformed chunked body"}),
    [](const auto& tc) { return tc.param.name; });

TEST(Serve, ARequestWithABodyAndConnectionCloseIsClosedAfterItsAnswer) {
    TestServer server(inputs());
    Client c(server.port());
    ASSERT_TRUE(c.send(
        "POST /t/json HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + webui_test::basic("admin", "s3cret-pass") +
        "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}"));
    const auto a = c.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "read 2");
    EXPECT_EQ(a->header("Connection"), "close");
    // Not the 30-second keep-alive.
    EXPECT_TRUE(c.closed_within(2s));
}

TEST(Serve, FiftyParallelGuessesBookExactlyTheLimit) {
    TestServer server(inputs());
    std::vector<std::future<int>> guesses;
    for (int n = 0; n < 50; ++n) {
        guesses.push_back(std::async(std::launch::async, [&server] {
            Client c(server.port());
            c.send(get("/t/ok", "wrong-guess"));
            const auto a = c.answer(60s);
            return a ? a->status : 0;
        }));
    }
    int refused = 0;
    int locked = 0;
    for (auto& g : guesses) {
        const int status = g.get();
        refused += status == 401 ? 1 : 0;
        locked += status == 429 ? 1 : 0;
    }
    EXPECT_EQ(refused, 5);
    EXPECT_EQ(locked, 45);
    // The address waits a second, not an hour.
    Client c(server.port());
    c.send(get("/t/ok"));
    const auto right = c.answer();
    ASSERT_TRUE(right);
    EXPECT_TRUE(right->status == 200 || (right->status == 429 && right->header("Retry-After") == "1")) << right->head;
}

// The credentials of "admin" with the password "pw" under a deliberately costly
// hash (64 MiB and that many passes), so that each check takes a while.
std::shared_ptr<webui::auth::Credentials> costly_credentials(std::uint32_t passes) {
    const std::string salt = "0123456789abcdef";
    std::string costly(argon2_encodedlen(passes, 65536, 1, salt.size(), 32, Argon2_id), '\0');
    if (argon2id_hash_encoded(passes, 65536, 1, "pw", 2, salt.data(), salt.size(), 32, costly.data(), costly.size()) !=
        ARGON2_OK) {
        throw std::runtime_error("cannot make the costly hash");
    }
    costly.resize(costly.find('\0'));
    return std::make_shared<webui::auth::Credentials>("admin", costly);
}

TEST(Serve, AFloodOfSlowLoginsStarvesNeitherWorkerNorOtherRequests) {
    auto in = inputs();
    in.credentials = costly_credentials(10);
    in.settings.auth_max_failures = 0;
    TestServer server(in);
    std::atomic<int> logins_done{0};
    std::vector<std::future<void>> flood;
    for (int n = 0; n < 6; ++n) {
        flood.push_back(std::async(std::launch::async, [&] {
            Client c(server.port());
            c.send(get("/t/ok", "wrong"));
            c.answer(120s);
            ++logins_done;
        }));
    }
    std::this_thread::sleep_for(100ms);  // the checks are under way
    Client other(server.port());
    other.send(get("/t/ok", ""));
    const auto a = other.answer(20s);
    const int done_when_answered = logins_done.load();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 401);
    EXPECT_EQ(done_when_answered, 0);
    for (auto& f : flood) {
        f.get();
    }
}

TEST(Serve, AWorkerAtItsConnectionLimitTakesNoMore) {
    webui::ServerTuning tuning;
    tuning.workers = 1;
    tuning.connections_per_worker = 2;
    TestServer server(inputs(), tuning);
    Client a(server.port());
    Client b(server.port());
    a.send(get("/t/ok"));
    b.send(get("/t/ok"));
    ASSERT_TRUE(a.answer() && b.answer());
    Client third(server.port());  // the kernel accepts; the server does not yet
    third.send(get("/t/ok"));
    EXPECT_FALSE(third.answer(1500ms));
    a.close();
    const auto served = third.answer(5s);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, "ok");
}

TEST(Serve, ARefusedClientKeepsItsConnectionOnlyBriefly) {
    webui::ServerTuning tuning;
    tuning.refused_keep_alive = 500ms;
    TestServer server(inputs(), tuning);
    Client c(server.port());
    ASSERT_TRUE(c.send(get("/t/ok", "")));
    const auto a = c.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 401);
    EXPECT_NE(a->header("Connection"), "close");
    // Long before the 30-second keep-alive.
    EXPECT_TRUE(c.closed_within(5s));
}

TEST(Serve, ASecondRefusalInARowClosesTheConnection) {
    webui::ServerTuning tuning;
    tuning.refused_keep_alive = 500ms;
    TestServer server(inputs(), tuning);
    // A refusal, then the credentials: the connection is the user's again.
    Client user(server.port());
    ASSERT_TRUE(user.send(get("/t/ok", "") + get("/t/ok")));
    const auto refused = user.answer();
    const auto accepted = user.answer();
    ASSERT_TRUE(refused && accepted);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(accepted->status, 200);
    EXPECT_FALSE(user.closed_within(1500ms));
    // Two refusals in a row: the second says close and the connection ends.
    Client stranger(server.port());
    ASSERT_TRUE(stranger.send(get("/t/ok", "") + get("/t/ok", "wrong-guess")));
    const auto first = stranger.answer();
    const auto second = stranger.answer();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->status, 401);
    EXPECT_EQ(second->header("Connection"), "close");
    EXPECT_TRUE(stranger.closed_within(2s));
}

struct KeyCase {
    std::string name;
    std::string a;
    std::string b;
    bool loopback_is_one;
    bool same;
};

void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

class ClientKey : public testing::TestWithParam<KeyCase> {};

TEST_P(ClientKey, TellsWhetherTwoAddressesAreOneClient) {
    const auto& p = GetParam();
    EXPECT_EQ(webui::client_key(asio::ip::make_address(p.a), p.loopback_is_one) ==
                  webui::client_key(asio::ip::make_address(p.b), p.loopback_is_one),
              p.same);
}

INSTANTIATE_TEST_SUITE_P(Table, ClientKey,
                         testing::Values(KeyCase{"two_ipv4_loopbacks", "127.0.0.1", "127.0.0.2", true, true},
                                         KeyCase{"ipv4_and_ipv6_loopback", "127.0.0.1", "::1", true, true},
                                         KeyCase{"mapped_loopback", "::ffff:127.0.0.9", "::1", true, true},
                                         KeyCase{"loopbacks_apart_when_told", "127.0.0.1", "127.0.0.2", false, false},
                                         KeyCase{"mapped_is_its_ipv4", "::ffff:192.0.2.7", "192.0.2.7", true, true},
                                         KeyCase{"other_ipv4", "192.0.2.7", "192.0.2.8", true, false},
                                         KeyCase{"ipv4_is_not_loopback", "192.0.2.7", "127.0.0.1", true, false},
                                         KeyCase{"one_ipv6_64", "2001:db8:1:2::1", "2001:db8:1:2:ffff:1:2:3", true,
                                                 true},
                                         KeyCase{"other_ipv6_64", "2001:db8:1:2::1", "2001:db8:1:3::1", true, false}),
                         [](const auto& tc) { return tc.param.name; });

TEST(ClientShare, SixHundredIdleConnectionsFromOneClientLeaveAnotherAnswered) {
    raise_descriptor_limit();
    webui::ServerTuning tuning;
    tuning.loopback_is_one_client = false;  // so that 127.0.0.2 is another client than 127.0.0.1
    TestServer server(inputs(), tuning);
    std::vector<std::unique_ptr<Client>> idle;
    for (int n = 0; n < 600; ++n) {
        idle.push_back(std::make_unique<Client>(server.port(), "127.0.0.1", "127.0.0.2"));
    }
    Client user(server.port());
    ASSERT_TRUE(user.send(get("/t/ok")));
    const auto a = user.answer(1s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "ok");
    // Those past the client's share were closed as soon as they were accepted;
    // the others wait for the request time-out.
    std::size_t closed = 0;
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (closed < idle.size() - tuning.connections_per_client && std::chrono::steady_clock::now() < until) {
        closed = 0;
        for (auto& c : idle) {
            if (!c->closed) {
                c->fill(0ms);
            }
            closed += c->closed ? 1 : 0;
        }
    }
    EXPECT_EQ(closed, idle.size() - tuning.connections_per_client);
}

// Every local program of one user is one client: a flood from one of them
// takes the oldest of its idle connections, not the owner's fresh one.
TEST(ClientShare, SixHundredIdleConnectionsFromOneLocalProcessLeaveItsUserAnswered) {
    raise_descriptor_limit();
    TestServer server(inputs());
    std::vector<std::unique_ptr<Client>> idle;
    for (int n = 0; n < 600; ++n) {
        idle.push_back(std::make_unique<Client>(server.port()));
    }
    Client user(server.port());
    ASSERT_TRUE(user.send(get("/t/ok")));
    const auto a = user.answer(1s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "ok");
}

// Eight remote networks (IPv6 /64s) at their share fill every worker (2 x 256)
// with connections whose request never authenticated; a client of another
// network is answered at once.
TEST(ClientShare, ConnectionsHoldingTheLoginPathLeaveAnotherClientAnswered) {
    OwnNetwork net;
    if (!net.ok()) {
        GTEST_SKIP() << "needs a network namespace of its own";
    }
    raise_descriptor_limit();
    const webui::ServerTuning tuning;
    TestServer server(v6(compat_inputs()), tuning);
    std::vector<std::unique_ptr<Client>> held;
    char from[64];
    for (int network = 1; network <= 8; ++network) {
        std::snprintf(from, sizeof from, "2001:db8:0:%x::1", network);
        for (std::size_t n = 0; n < tuning.connections_per_client; ++n) {
            held.push_back(std::make_unique<Client>(server.port(), "::1", from));
            held.back()->send("GET /api/v2/auth/login HTTP/1.1\r\nHost: [::1]\r\n\r\n");
        }
    }
    // A server with a session answers them 405; this one, without, 500: either
    // way an answer to a request that did not authenticate.
    std::size_t answered = 0;
    for (auto& c : held) {
        const auto a = c->answer(10s);
        answered += a && a->status >= 400 ? 1 : 0;
    }
    EXPECT_EQ(answered, held.size());
    Client user(server.port(), "::1", "2001:db8:0:99::1");
    ASSERT_TRUE(user.send(v6_host(get("/t/ok"))));
    const auto a = user.answer(1s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "ok");
}

// A server full of connections that have not logged in, whatever they are
// doing, makes room for a newcomer: each of these keeps its connection far
// longer than the newcomer waits.
struct FillCase {
    std::string name;
    std::string request;  // sent after a first refusal on the connection
    bool answered;        // whether the server answers it before it lingers
};

void PrintTo(const FillCase& c, std::ostream* out) { *out << c.name; }

class FullServer : public testing::TestWithParam<FillCase> {};

TEST_P(FullServer, StillAnswersANewClientsRightRequest) {
    auto in = compat_inputs();
    // A check takes seconds, far longer than the newcomer waits.
    in.credentials = costly_credentials(30);
    in.settings.auth_max_failures = 0;  // every guess is checked
    webui::ServerTuning tuning;
    tuning.workers = 1;
    tuning.connections_per_worker = 8;
    tuning.loopback_is_one_client = false;  // so that each source address is a client of its own
    tuning.auth_threads = 1;
    tuning.request_timeout = 60s;
    tuning.disconnect_timeout = 60s;
    tuning.refused_keep_alive = 60s;
    TestServer server(in, tuning);
    std::string sid;
    {
        Client owner(server.port(), "127.0.0.1", "127.0.0.20");
        ASSERT_TRUE(owner.send(login_head("POST", "Content-Length: 26") + "username=admin&password=pw"));
        const auto a = owner.answer(60s);
        ASSERT_TRUE(a);
        ASSERT_EQ(a->body, "Ok.");
        const auto cookie = a->header("Set-Cookie");
        ASSERT_TRUE(cookie);
        sid = cookie->substr(0, cookie->find(';'));
    }
    std::vector<std::unique_ptr<Client>> fill;
    for (int n = 0; n < 8; ++n) {
        fill.push_back(std::make_unique<Client>(server.port(), "127.0.0.1", ("127.0.1." + std::to_string(n)).c_str()));
        // Answered: the server holds the connection.
        ASSERT_TRUE(fill.back()->send(get("/t/ok", "")));
        ASSERT_TRUE(fill.back()->answer()) << n;
    }
    for (auto& c : fill) {
        ASSERT_TRUE(c->send(GetParam().request));
        if (GetParam().answered) {
            ASSERT_TRUE(c->answer());
        }
    }
    Client newcomer(server.port(), "127.0.0.1", "127.0.0.30");
    ASSERT_TRUE(newcomer.send("GET /api/v2/none HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + sid + "\r\n\r\n"));
    // Well inside the fillers' 60 s: answered because one of them was evicted,
    // not because one timed out (a loaded machine can take more than a second).
    const auto a = newcomer.answer(15s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 404);  // past the authentication layer, which knows the session
}

INSTANTIATE_TEST_SUITE_P(Table, FullServer,
                         testing::Values(
                             // The server drains the body it refused before it closes.
                             FillCase{"lingering_after_a_refusal",
                                      "POST /t/json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                      "Content-Length: 8000000\r\n\r\n{\"a\":",
                                      true},
                             FillCase{"sending_a_login_body_slowly",
                                      login_head("POST", "Content-Length: 100") + "username=ad", false},
                             // One check runs at a time; the others wait for their turn.
                             FillCase{"waiting_for_a_password_check", get("/t/ok", "wrong-guess"), false}),
                         [](const auto& tc) { return tc.param.name; });

// A 405 to a stranger is a refusal like a 401: its connection does not keep
// the 30-second keep-alive.
TEST(Serve, AnAnswerToAnUnauthenticatedRequestKeepsTheConnectionOnlyBriefly) {
    webui::ServerTuning tuning;
    tuning.refused_keep_alive = 500ms;
    TestServer server(compat_inputs(), tuning);
    Client c(server.port());
    ASSERT_TRUE(c.send("GET /api/v2/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const auto a = c.answer();
    ASSERT_TRUE(a);
    EXPECT_GE(a->status, 400);  // 405 with a session, 500 in this server without one
    EXPECT_NE(a->header("Connection"), "close");
    EXPECT_TRUE(c.closed_within(5s));
}

// All loopback addresses are one client: at its share, a newcomer from one of
// them closes the oldest waiting connection of another.
TEST(ClientShare, EveryLoopbackAddressIsOneClient) {
    webui::ServerTuning tuning;
    tuning.connections_per_client = 2;
    TestServer server(inputs(), tuning);
    Client a(server.port(), "127.0.0.1", "127.0.0.2");
    Client b(server.port(), "127.0.0.1");
    ASSERT_TRUE(a.send("GET /t/ok HTTP/1.1\r\n") && b.send("GET /t/ok HTTP/1.1\r\n"));
    Client third(server.port(), "127.0.0.1", "127.0.0.3");
    ASSERT_TRUE(third.send(get("/t/ok")));
    const auto served = third.answer(2s);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, "ok");
    // At once, not at the request time-out.
    const bool a_closed = a.closed_within(2s);
    const bool b_closed = b.closed_within(a_closed ? 500ms : 2s);
    EXPECT_NE(a_closed, b_closed);
}

// The share bounds connections that have not logged in: a user's many tools
// that all send credentials keep every connection.
TEST(ClientShare, ConnectionsThatAuthenticatedAreNotCutAtTheShare) {
    webui::ServerTuning tuning;
    tuning.connections_per_client = 4;
    TestServer server(inputs(), tuning);
    std::vector<std::unique_ptr<Client>> pollers;
    for (int n = 0; n < 12; ++n) {
        pollers.push_back(std::make_unique<Client>(server.port()));
        ASSERT_TRUE(pollers.back()->send(get("/t/ok"))) << n;
        const auto a = pollers.back()->answer();
        ASSERT_TRUE(a) << n;
        EXPECT_EQ(a->body, "ok") << n;
    }
    for (std::size_t n = 0; n < pollers.size(); ++n) {
        ASSERT_TRUE(pollers[n]->send(get("/t/ok"))) << n;
        const auto a = pollers[n]->answer();
        ASSERT_TRUE(a) << n;
        EXPECT_EQ(a->body, "ok") << n;
    }
}

struct LoginBodyCase {
    std::string name;
    std::string method;
    std::string framing;  // the head's length header
    std::string body;     // what follows the head
};

void PrintTo(const LoginBodyCase& c, std::ostream* out) { *out << c.name; }

class LoginBody : public testing::TestWithParam<LoginBodyCase> {};

TEST_P(LoginBody, OverTheLoginLimitIsRefusedBeforeTheHandler) {
    auto in = compat_inputs();
    in.settings.auth_max_failures = 1;
    webui::ServerTuning tuning;
    tuning.disconnect_timeout = 1s;  // how long the refused body is drained
    TestServer server(in, tuning);
    Client c(server.port());
    ASSERT_TRUE(c.send(login_head(GetParam().method, GetParam().framing)));
    c.send(GetParam().body);
    const auto a = c.answer(5s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 413);
    EXPECT_EQ(a->body, "request body too large");
    EXPECT_EQ(a->header("Connection"), "close");
    EXPECT_TRUE(c.closed_within(10s));
    // No failure was booked: with a limit of one, the right login still passes.
    Client right(server.port());
    ASSERT_TRUE(
        right.send(login_head("POST", "Content-Length: " + std::to_string(k_good_login.size())) + k_good_login));
    const auto ok = right.answer();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body, "Ok.");
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoginBody,
    testing::Values(LoginBodyCase{"declared_over", "POST", "Content-Length: 16385", ""},
                    LoginBodyCase{"declared_eight_mib", "POST", "Content-Length: 8388608", std::string(65536, 'a')},
                    LoginBodyCase{"chunked_growing_over", "POST", "Transfer-Encoding: chunked",
                                  "4000\r\n" + std::string(16384, 'a') + "\r\n1\r\na\r\n0\r\n\r\n"},
                    LoginBodyCase{"other_method_on_the_path", "GET", "Content-Length: 1048576", ""}),
    [](const auto& tc) { return tc.param.name; });

TEST(LoginBodyLimit, ABodyOfExactlyTheLimitReachesTheLogin) {
    TestServer server(compat_inputs());
    Client c(server.port());
    const std::string body = "username=admin&password=wrong&pad=" + std::string(16384 - 34, 'a');
    ASSERT_EQ(body.size(), webui::k_login_body_limit);
    ASSERT_TRUE(c.send(login_head("POST", "Content-Length: " + std::to_string(body.size())) + body));
    const auto a = c.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "Fails.");
}

TEST(LoginBodyLimit, ALoginBodyMustArriveWithinTheRequestTimeOut) {
    webui::ServerTuning tuning;
    tuning.request_timeout = 1s;
    TestServer server(compat_inputs(), tuning);
    Client c(server.port());
    ASSERT_TRUE(c.send(login_head("POST", "Content-Length: 100") + "username=a"));
    // Not the minute an authenticated body may take.
    EXPECT_TRUE(c.closed_within(5s));
    EXPECT_EQ(c.pending(), "");
}

TEST(LoginBodyLimit, TwoHundredHeldLoginBodiesAddLittleMemory) {
    raise_descriptor_limit();
    webui::ServerTuning tuning;
    tuning.connections_per_client = 1000;  // the body limit on its own
    TestServer server(compat_inputs(), tuning);
    {
        Client warm(server.port());
        warm.send(login_head("POST", "Content-Length: " + std::to_string(k_good_login.size())) + k_good_login);
        ASSERT_TRUE(warm.answer());
    }
    const std::string part(1024 * 1024, 'a');
    const std::size_t before = resident_bytes();
    std::size_t peak = before;
    std::vector<std::unique_ptr<Client>> held;
    for (int n = 0; n < 200; ++n) {
        held.push_back(std::make_unique<Client>(server.port()));
        // Nearly the 8 MiB the server takes from authenticated clients, one
        // MiB of it sent; the rest never comes.
        held.back()->send(login_head("POST", "Content-Length: 8388607") + "username=admin&password=");
        held.back()->send(part);
        peak = std::max(peak, resident_bytes());
    }
    // The server has had the time to take in what was sent.
    for (int n = 0; n < 20; ++n) {
        std::this_thread::sleep_for(50ms);
        peak = std::max(peak, resident_bytes());
    }
    EXPECT_LE(peak - before, 64u * 1024 * 1024) << "grew by " << (peak - before) / 1024 / 1024 << " MiB";
    std::size_t refused = 0;
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (auto& c : held) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        const auto a = c->answer(std::max(left, 1ms));
        refused += a && a->status == 413 ? 1 : 0;
    }
    EXPECT_EQ(refused, held.size());
}

TEST(Serve, TheStopLetsARequestInProgressFinish) {
    TestServer server(inputs());
    Client c(server.port());
    c.send(get("/t/slow"));
    std::this_thread::sleep_for(200ms);
    auto stopped = std::async(std::launch::async, [&] { server.stop(); });
    const auto a = c.answer(5s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "slow");
    EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
    // Nothing listens any more.
    EXPECT_THROW(Client(server.port()), std::runtime_error);
}

TEST(Serve, TheStopEndsARequestThatTakesTooLongAfterTheShutdownTimeOut) {
    webui::ServerTuning tuning;
    tuning.shutdown_timeout = 1s;
    TestServer server(inputs(), tuning);
    Client idle(server.port());
    Client busy(server.port());
    busy.send(get("/t/forever"));
    std::this_thread::sleep_for(200ms);
    const auto started = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_TRUE(idle.closed_within(1s));
    EXPECT_TRUE(busy.closed_within(1s));
}

class TlsServe : public testing::Test {
protected:
    fw_test::TempDir dir;
    webui::tls::ServerConfigPtr material;
    void SetUp() override {
        auto loaded = webui::tls::load_or_generate(dir.path());
        ASSERT_TRUE(loaded);
        material = *loaded;
    }
    webui::ServeInputs tls_inputs() {
        auto in = inputs();
        in.tls = material;
        return in;
    }
    // Runs a command and gives its standard output and exit status.
    static std::pair<std::string, int> run(const std::string& command) {
        std::string out;
        FILE* p = ::popen((command + " 2>&1").c_str(), "r");
        char buf[4096];
        while (const std::size_t n = std::fread(buf, 1, sizeof buf, p)) {
            out.append(buf, n);
        }
        const int status = ::pclose(p);
        return {out, WEXITSTATUS(status)};
    }
};

TEST_F(TlsServe, CurlGetsAnswersOverHttp11) {
    TestServer server(tls_inputs());
    const auto [out, status] =
        run("curl -sk --max-time 20 -u admin:s3cret-pass https://127.0.0.1:" + std::to_string(server.port()) +
            "/t/ok -w ' %{http_version}'");
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "ok 1.1");
}

TEST_F(TlsServe, OnlyHttp11IsOfferedByAlpn) {
    TestServer server(tls_inputs());
    const std::string port = std::to_string(server.port());
    const auto [ok, ok_status] =
        run("echo | timeout 20 openssl s_client -connect 127.0.0.1:" + port + " -alpn http/1.1");
    EXPECT_NE(ok.find("ALPN protocol: http/1.1"), std::string::npos) << ok;
    const auto [h2, h2_status] = run("echo | timeout 20 openssl s_client -connect 127.0.0.1:" + port + " -alpn h2");
    EXPECT_NE(h2_status, 0) << h2;
    EXPECT_NE(h2.find("no application protocol"), std::string::npos) << h2;
}

TEST_F(TlsServe, SilentConnectionsOfOneClientLeaveHandshakesForOthers) {
    raise_descriptor_limit();
    webui::ServerTuning tuning;
    tuning.loopback_is_one_client = false;  // so that 127.0.0.2 is another client than 127.0.0.1
    TestServer server(tls_inputs(), tuning);
    std::vector<std::unique_ptr<Client>> silent;
    for (int n = 0; n < 400; ++n) {
        silent.push_back(std::make_unique<Client>(server.port(), "127.0.0.1", "127.0.0.2"));
    }
    // Well inside the 3-second handshake time-out that would free the slots.
    const auto [out, status] =
        run("curl -sk --max-time 2 -u admin:s3cret-pass https://127.0.0.1:" + std::to_string(server.port()) + "/t/ok");
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "ok");
}

// Eight remote networks (IPv6 /64s) with their 16 silent handshakes each hold
// every handshake slot (2 x 64): the busiest one's make room for a client of
// another network that completes its own.
TEST_F(TlsServe, SilentHandshakesOfEightClientsLeaveHandshakesForOthers) {
    OwnNetwork net;
    if (!net.ok()) {
        GTEST_SKIP() << "needs a network namespace of its own";
    }
    ASSERT_TRUE(net.assign("2001:db8:0:99::1"));
    raise_descriptor_limit();
    const webui::ServerTuning tuning;
    TestServer server(v6(tls_inputs()), tuning);
    std::vector<std::unique_ptr<Client>> silent;
    char from[64];
    for (int network = 1; network <= 8; ++network) {
        std::snprintf(from, sizeof from, "2001:db8:0:%x::1", network);
        for (std::size_t n = 0; n < tuning.tls_handshakes_per_client; ++n) {
            silent.push_back(std::make_unique<Client>(server.port(), "::1", from));
        }
    }
    // Within 1 s (its password checked with Argon2 on the way), well inside the
    // 3-second handshake time-out that would free the slots by itself.
    const auto [out, status] =
        run("curl -sk --max-time 1 -u admin:s3cret-pass --interface 2001:db8:0:99::1 https://[::1]:" +
            std::to_string(server.port()) + "/t/ok");
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "ok");
}

TEST_F(TlsServe, AnUnfinishedHandshakeIsDroppedAtItsTimeOut) {
    webui::ServerTuning tuning;
    tuning.tls_handshake_timeout = 500ms;
    TestServer server(tls_inputs(), tuning);
    Client c(server.port());
    EXPECT_TRUE(c.closed_within(5s));
}

}  // namespace
