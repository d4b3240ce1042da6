// The HTTP client against loopback servers: statuses, headers, body cap, redirects,
// schemes, time limits, cancellation, concurrency and the SOCKS5 proxy.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "loopback_servers.hpp"
#include "swarmkeep/http/http_client.hpp"
#include "swarmkeep/runtime/cancellation.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using swarmkeep::runtime::block_on;
using swarmkeep::runtime::CancellationToken;
using swarmkeep::runtime::Runtime;
using swarmkeep_http::ClientOptions;
using swarmkeep_http::connect_failure_memory;
using swarmkeep_http::connect_probe_bound;
using swarmkeep_http::Errc;
using swarmkeep_http::errc_of;
using swarmkeep_http::HttpClient;
using swarmkeep_http::Request;
using swarmkeep_http::Response;
using swarmkeep_http::Result;
using swarmkeep_http::testing::HttpReply;
using swarmkeep_http::testing::HttpRequestRecord;
using swarmkeep_http::testing::LoopbackHttpServer;
using swarmkeep_http::testing::LoopbackSocksServer;

class HttpClientTest : public ::testing::Test {
protected:
    Runtime rt{2, 1};

    HttpClient make_client(ClientOptions options = {}) {
        if (options.user_agent.empty()) {
            options.user_agent = "swarmkeep 9.1.0";
        }
        auto client = HttpClient::create(rt.executor(), std::move(options));
        EXPECT_TRUE(client.has_value());
        return *client;
    }

    Result<Response> get(const HttpClient& client, Request request) {
        return block_on(rt, client.get(std::move(request)));
    }
};

ClientOptions options(std::string user_agent, std::optional<std::string> proxy = std::nullopt,
                      unsigned max_redirects = 10) {
    ClientOptions o;
    o.user_agent = std::move(user_agent);
    o.proxy_url = std::move(proxy);
    o.max_redirects = max_redirects;
    return o;
}

// A port nothing listens on: bound, read back, closed again.
std::uint16_t closed_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

struct StatusCase {
    const char* name;
    int status;
    const char* body;
};

class StatusTest : public HttpClientTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTest, AnyStatusIsAResponseWithItsBody) {
    const StatusCase c = GetParam();
    LoopbackHttpServer server([&](const HttpRequestRecord&) { return HttpReply::with(c.status, c.body); });
    auto r = get(make_client(), Request(server.url("/x"), 1024));
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
}

INSTANTIATE_TEST_SUITE_P(Statuses, StatusTest,
                         ::testing::Values(StatusCase{"ok", 200, "hello"}, StatusCase{"no_content", 204, ""},
                                           StatusCase{"not_found", 404, "missing"},
                                           StatusCase{"server_error", 500, "boom"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(HttpClientTest, SendsUserAgentHeadersAndTheTargetUnchanged) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::ok("ok"); });
    Request req(server.url("/announce?info_hash=%7E%AB-_.~&a=1"), 64);
    req.headers.push_back({"Accept", "application/vnd.github+json"});
    auto r = get(make_client(options("Ferrowisp/0.4.8")), req);
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/announce?info_hash=%7E%AB-_.~&a=1");
    EXPECT_EQ(seen[0].header("User-Agent"), "Ferrowisp/0.4.8");
    EXPECT_EQ(seen[0].header("Accept"), "application/vnd.github+json");
    EXPECT_FALSE(seen[0].header("Accept-Encoding").has_value());
}

// A client given a local address leaves from it: the server sees that address.
TEST_F(HttpClientTest, ALocalAddressIsWhereRequestsLeaveFrom) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::ok("here"); });
    ClientOptions from = options("test");
    from.local_address = "127.0.0.5";
    auto got = get(make_client(from), Request(server.url("/a"), 1024));
    ASSERT_TRUE(got.has_value()) << got.error().chain();
    EXPECT_EQ(got->body, "here");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].from, "127.0.0.5");
}

TEST_F(HttpClientTest, HeaderWithLineBreakIsRefused) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::ok(""); });
    Request req(server.url("/"), 64);
    req.headers.push_back({"X-Test", "a\r\nInjected: yes"});
    auto r = get(make_client(), req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(errc_of(r.error()), Errc::setup);
    EXPECT_EQ(server.request_count(), 0U);
}

struct CapCase {
    const char* name;
    std::size_t body_size;
    std::size_t cap;
    bool content_length;
    bool fits;
};

class BodyCapTest : public HttpClientTest, public ::testing::WithParamInterface<CapCase> {};

TEST_P(BodyCapTest, BodyLongerThanTheCapFails) {
    const CapCase c = GetParam();
    LoopbackHttpServer server([&](const HttpRequestRecord&) {
        return c.content_length ? HttpReply::ok(std::string(c.body_size, 'x'))
                                : HttpReply::streamed(std::string(c.body_size, 'x'));
    });
    auto r = get(make_client(), Request(server.url("/big"), c.cap));
    if (c.fits) {
        ASSERT_TRUE(r.has_value()) << r.error().chain();
        EXPECT_EQ(r->body.size(), c.body_size);
    } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(errc_of(r.error()), Errc::body_too_large);
        EXPECT_EQ(r.error().chain(), "response body exceeds " + std::to_string(c.cap) + " bytes");
    }
}

INSTANTIATE_TEST_SUITE_P(Caps, BodyCapTest,
                         ::testing::Values(CapCase{"exactly_the_cap", 1000, 1000, true, true},
                                           CapCase{"one_over_announced", 1000, 999, true, false},
                                           CapCase{"one_over_streamed", 1000, 999, false, false},
                                           CapCase{"large_streamed", 300000, 100000, false, false},
                                           CapCase{"empty_with_zero_cap", 0, 0, true, true},
                                           CapCase{"one_byte_zero_cap", 1, 0, false, false}),
                         [](const auto& p) { return std::string(p.param.name); });

struct ExpectedStatusCase {
    const char* name;
    HttpReply reply;
    int status;        // of the response
    std::size_t body;  // bytes the response carries
};

class ExpectedStatusTest : public HttpClientTest, public ::testing::WithParamInterface<ExpectedStatusCase> {};

// A server that ignores a range and sends a whole file must not be read into memory.
TEST_P(ExpectedStatusTest, AnotherStatusEndsAtTheHeaders) {
    const ExpectedStatusCase& c = GetParam();
    LoopbackHttpServer server(
        [&](const HttpRequestRecord& r) { return r.target == "/moved" ? HttpReply::redirect("/x") : c.reply; });
    Request req(server.url(c.name == std::string("redirected") ? "/moved" : "/x"), 10);
    req.expected_status = 206;
    auto r = get(make_client(), req);
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body.size(), c.body);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ExpectedStatusTest,
    ::testing::Values(ExpectedStatusCase{"whole_file_announced", HttpReply::ok(std::string(100000, 'x')), 200, 0},
                      ExpectedStatusCase{"whole_file_streamed", HttpReply::streamed(std::string(100000, 'x')), 200, 0},
                      ExpectedStatusCase{"not_found_small", HttpReply::with(404, "gone"), 404, 0},
                      ExpectedStatusCase{"expected", HttpReply::with(206, "0123456789"), 206, 10},
                      ExpectedStatusCase{"redirected", HttpReply::with(206, "abc"), 206, 3}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(HttpClientTest, ExpectedStatusKeepsTheBodyCap) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::with(206, std::string(11, 'x')); });
    Request req(server.url("/x"), 10);
    req.expected_status = 206;
    auto r = get(make_client(), req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(errc_of(r.error()), Errc::body_too_large);
}

TEST_F(HttpClientTest, FollowsRedirects) {
    LoopbackHttpServer server([](const HttpRequestRecord& r) {
        if (r.target == "/a") {
            return HttpReply::redirect("/b");
        }
        return HttpReply::ok("at b");
    });
    auto r = get(make_client(), Request(server.url("/a"), 64));
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "at b");
    EXPECT_EQ(r->url, server.url("/b"));
}

TEST_F(HttpClientTest, RedirectsAreBounded) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::redirect("/loop"); });
    auto r = get(make_client(options("x", std::nullopt, 3)), Request(server.url("/loop"), 64));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(errc_of(r.error()), Errc::too_many_redirects);
    EXPECT_EQ(r.error().message(), "too many redirects");
    EXPECT_EQ(server.request_count(), 4U);
}

TEST_F(HttpClientTest, RedirectToAnotherSchemeIsRefused) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::redirect("file:///etc/hostname"); });
    auto r = get(make_client(), Request(server.url("/"), 64));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(errc_of(r.error()), Errc::invalid_url);
    EXPECT_EQ(r.error().message(), "unsupported URL scheme");
}

struct UrlCase {
    const char* name;
    const char* url;
};

class BadUrlTest : public HttpClientTest, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(BadUrlTest, IsAnInvalidUrlError) {
    auto r = get(make_client(), Request(GetParam().url, 64));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(errc_of(r.error()), Errc::invalid_url) << r.error().chain();
}

INSTANTIATE_TEST_SUITE_P(Urls, BadUrlTest,
                         ::testing::Values(UrlCase{"file", "file:///etc/passwd"}, UrlCase{"ftp", "ftp://127.0.0.1/x"},
                                           UrlCase{"ws", "ws://127.0.0.1:1/announce"}, UrlCase{"no_host", "http://"},
                                           UrlCase{"not_a_url", "not a url"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(HttpClientTest, RefusedConnectionIsAConnectError) {
    auto r = get(make_client(), Request("http://127.0.0.1:" + std::to_string(closed_port()) + "/", 64));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(errc_of(r.error()), Errc::connect);
    EXPECT_EQ(r.error().message(), "error sending request");
    ASSERT_NE(r.error().cause(), nullptr);  // curl's detail
}

TEST_F(HttpClientTest, UnresolvableHostIsAConnectError) {
    // A first label longer than DNS allows: refused by the system resolver, no query sent.
    auto r = get(make_client(), Request("http://" + std::string(64, 'x') + ".invalid/announce", 64));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(errc_of(r.error()), Errc::connect) << r.error().chain();
}

TEST_F(HttpClientTest, BodyCutShortIsAReadError) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::cut(std::string(100, 'x'), 10); });
    auto r = get(make_client(), Request(server.url("/"), 1000));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(errc_of(r.error()), Errc::transfer);
    EXPECT_EQ(r.error().message(), "error reading response body");
}

TEST_F(HttpClientTest, RequestTimeLimit) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::hanging(); });
    Request req(server.url("/slow"), 64);
    req.timeout = 200ms;
    auto r = get(make_client(), req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(errc_of(r.error()), Errc::timeout);
    EXPECT_EQ(r.error().message(), "request timed out");
    EXPECT_TRUE(server.wait_for_abandoned(1));
}

TEST_F(HttpClientTest, SilentServerFailsAfterTheIdleLimit) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::hanging(); });
    ClientOptions o = options("x");
    o.idle_timeout = std::chrono::seconds(1);
    auto r = get(make_client(o), Request(server.url("/silent"), 64));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(errc_of(r.error()), Errc::timeout);
    EXPECT_TRUE(server.wait_for_abandoned(1));
}

TEST_F(HttpClientTest, CancellingTheAwaitingCoroutineEndsTheRequest) {
    CancellationToken token;
    LoopbackHttpServer server([&](const HttpRequestRecord&) {
        token.cancel();  // the request has reached the server: give up on it now
        return HttpReply::hanging();
    });
    HttpClient client = make_client();
    auto outcome = std::make_shared<std::optional<Result<Response>>>();
    auto fetch = [client, outcome, url = server.url("/hang")]() -> asio::awaitable<void> {
        *outcome = co_await client.get(Request(url, 64));
    };
    // On a strand: both branches of `||` may finish at once.
    auto which = asio::co_spawn(
                     asio::make_strand(rt.executor()),
                     [&]() -> asio::awaitable<std::size_t> {
                         using asio::experimental::awaitable_operators::operator||;
                         auto v = co_await (fetch() || token.cancelled());
                         co_return v.index();
                     }(),
                     asio::use_future)
                     .get();
    EXPECT_EQ(which, 1U);
    EXPECT_TRUE(server.wait_for_abandoned(1));  // the connection was closed
    ASSERT_TRUE(outcome->has_value());
    ASSERT_FALSE((*outcome)->has_value());
    EXPECT_EQ(errc_of((*outcome)->error()), Errc::cancelled);
    EXPECT_EQ((*outcome)->error().message(), "request cancelled");
}

asio::awaitable<void> fetch_holding(HttpClient client, std::string url, [[maybe_unused]] std::shared_ptr<int> held) {
    (void)co_await client.get(Request(std::move(url), 64));
}

TEST(HttpClientShutdown, StoppingTheRuntimeWithARequestInFlightFreesEverything) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::hanging(); });
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    {
        Runtime local(2, 1);
        auto client = HttpClient::create(local.executor(), options("x")).value();
        asio::co_spawn(local.executor(), fetch_holding(client, server.url("/"), std::move(held)), asio::detached);
        ASSERT_TRUE(server.wait_for_requests(1));
    }  // the awaiting coroutine holds the client, whose engine holds the coroutine
    EXPECT_TRUE(watch.expired());
}

// The lowest descriptor number not in use, which is what the next open gets.
int next_descriptor() {
    const int fd = ::dup(0);
    ::close(fd);
    return fd;
}

TEST_F(HttpClientTest, OutOfDescriptorsOnlyThatRequestFailsAndTheClientGoesOn) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::ok("fine"); });
    // Listens and never accepts, so that nothing in this process needs a descriptor
    // for the starved request's other end.
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string silent_url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
    HttpClient client = make_client();
    // The sanitizers' type checks need descriptors of their own: the types of the
    // success and failure paths are checked once while there are some.
    ASSERT_TRUE(get(client, Request(server.url("/warm"), 64)).has_value());
    ASSERT_FALSE(get(client, Request("http://127.0.0.1:" + std::to_string(closed_port()) + "/", 64)).has_value());
    EXPECT_FALSE(swarmkeep::base::Error::system(EMFILE).context("reached").chain().empty());
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    {
        // Room for curl's socket and nothing more: watching it needs a second one.
        rlimit lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t>(next_descriptor() + 1);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        Request request(silent_url, 64);
        request.timeout = 10s;
        auto starved = get(client, std::move(request));
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        ASSERT_FALSE(starved.has_value());
        EXPECT_EQ(errc_of(starved.error()), Errc::connect) << starved.error().chain();
    }
    // The client was not given up with that request.
    auto after = get(client, Request(server.url("/after"), 64));
    ASSERT_TRUE(after.has_value()) << after.error().chain();
    EXPECT_EQ(after->body, "fine");
}

TEST_F(HttpClientTest, ManyRequestsAtOnce) {
    LoopbackHttpServer server([](const HttpRequestRecord& r) { return HttpReply::ok(r.target); });
    HttpClient client = make_client();
    std::vector<std::future<Result<Response>>> futures;
    for (int i = 0; i < 24; ++i) {
        futures.push_back(asio::co_spawn(rt.executor(), client.get(Request(server.url("/n" + std::to_string(i)), 64)),
                                         asio::use_future));
    }
    for (int i = 0; i < 24; ++i) {
        auto r = futures[i].get();
        ASSERT_TRUE(r.has_value()) << r.error().chain();
        EXPECT_EQ(r->body, "/n" + std::to_string(i));
    }
}

TEST_F(HttpClientTest, RequestOutlivesTheClientThatMadeIt) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::ok("still here"); });
    auto client = std::make_unique<HttpClient>(make_client());
    auto pending = client->get(Request(server.url("/"), 64));
    client.reset();
    auto r = block_on(rt, std::move(pending));
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    EXPECT_EQ(r->body, "still here");
}

struct ProxyCase {
    const char* name;
    const char* url;
    const char* error;
};

class BadProxyTest : public HttpClientTest, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(BadProxyTest, IsRefusedWhenTheClientIsBuilt) {
    auto client = HttpClient::create(rt.executor(), options("x", GetParam().url));
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(errc_of(client.error()), Errc::invalid_proxy);
    EXPECT_EQ(client.error().chain(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Proxies, BadProxyTest,
                         ::testing::Values(ProxyCase{"http_scheme", "http://127.0.0.1:1080",
                                                     "unsupported proxy URL scheme \"http\""},
                                           ProxyCase{"no_port", "socks5h://127.0.0.1", "missing port"},
                                           ProxyCase{"no_host", "socks5h://:1080", "missing host"},
                                           ProxyCase{"not_a_url", "127.0.0.1 1080", "invalid proxy URL"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(HttpClientTest, Socks5hProxyWithLoginResolvesNamesAtTheProxy) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::ok("via proxy"); });
    LoopbackSocksServer proxy(std::pair<std::string, std::string>{"alice", "s3cret"});
    HttpClient client = make_client(options("x", "socks5h://alice:s3cret@127.0.0.1:" + std::to_string(proxy.port())));
    const std::string url = "http://localhost:" + std::to_string(server.port()) + "/p";
    auto r = get(client, Request(url, 64));
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    EXPECT_EQ(r->body, "via proxy");
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{"localhost:" + std::to_string(server.port())});
}

TEST_F(HttpClientTest, Socks5ProxyWithWrongPasswordFails) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::ok("unreachable"); });
    LoopbackSocksServer proxy(std::pair<std::string, std::string>{"alice", "s3cret"});
    HttpClient client = make_client(options("x", "socks5://alice:wrong@127.0.0.1:" + std::to_string(proxy.port())));
    auto r = get(client, Request(server.url("/p"), 64));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(errc_of(r.error()), Errc::connect) << r.error().chain();
    EXPECT_TRUE(proxy.saw_bad_login());
    EXPECT_EQ(server.request_count(), 0U);
}

// A connection failure noted for one URL, asked for with another at some time after.
struct FailureCase {
    const char* name;
    const char* noted;
    Errc code;
    const char* asked;
    std::chrono::milliseconds after;
    bool given_back;
};

class ConnectFailureTest : public HttpClientTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ConnectFailureTest, IsGivenBackForTheSameHostAndPortForAMoment) {
    const FailureCase& c = GetParam();
    const HttpClient client = make_client();
    const HttpClient copy = client;  // every copy shares what was noted
    const auto at = std::chrono::steady_clock::now();
    const swarmkeep::base::Error error("Connection refused", swarmkeep::base::ErrorKind::http,
                                       static_cast<int>(c.code));
    client.note_connect_failure(c.noted, error.context("error sending request"), at);
    const auto given = copy.recent_connect_failure(c.asked, at + c.after);
    ASSERT_EQ(given.has_value(), c.given_back);
    if (given) {
        EXPECT_EQ(given->chain(), "error sending request: Connection refused");
        EXPECT_EQ(errc_of(*given), Errc::connect);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, ConnectFailureTest,
    ::testing::Values(
        FailureCase{"other_path_and_query", "http://t.example:6969/announce?x=1", Errc::connect,
                    "http://t.example:6969/scrape", 0ms, true},
        FailureCase{"default_port_spelled_out", "http://T.Example/announce", Errc::connect,
                    "http://t.example:80/announce", 999ms, true},
        FailureCase{"other_port", "http://t.example:6969/a", Errc::connect, "http://t.example:6970/a", 0ms, false},
        FailureCase{"other_scheme", "http://t.example/a", Errc::connect, "https://t.example/a", 0ms, false},
        FailureCase{"other_host", "http://t.example/a", Errc::connect, "http://u.example/a", 0ms, false},
        FailureCase{"after_the_memory", "http://t.example/a", Errc::connect, "http://t.example/a", 1000ms, false},
        FailureCase{"asked_before_it_happened", "http://t.example/a", Errc::connect, "http://t.example/a", -1ms, false},
        FailureCase{"not_a_connect_failure", "http://t.example/a", Errc::timeout, "http://t.example/a", 0ms, false},
        FailureCase{"unreadable_url", "not a url", Errc::connect, "not a url", 0ms, false}),
    [](const auto& p) { return std::string(p.param.name); });

// After the memory one caller is let through to try again; the others take the
// failure until its outcome is noted or it has had long enough.
TEST_F(HttpClientTest, OneCallerTriesAgainAfterTheMemoryWhileTheOthersTakeTheFailure) {
    const HttpClient client = make_client();
    const std::string url = "http://t.example:6969/announce";
    const auto at = std::chrono::steady_clock::now();
    const swarmkeep::base::Error refused("Connection refused", swarmkeep::base::ErrorKind::http,
                                         static_cast<int>(Errc::connect));
    const swarmkeep::base::Error not_found("tracker responded with 404");
    const auto past = at + connect_failure_memory;

    client.note_connect_failure(url, refused, at);
    EXPECT_FALSE(client.recent_connect_failure(url, past).has_value()) << "the first after the memory tries";
    EXPECT_TRUE(client.recent_connect_failure(url, past).has_value()) << "the others wait for it";
    EXPECT_TRUE(client.recent_connect_failure(url, past + connect_probe_bound - 1ms).has_value());
    EXPECT_FALSE(client.recent_connect_failure(url, past + connect_probe_bound).has_value())
        << "an attempt that never ended lets another try";

    // Its failure starts a new memory; being reached, or failing other than on
    // connecting, forgets the host's failure at once.
    const auto later = past + connect_probe_bound;
    client.note_connect_failure(url, refused, later);
    EXPECT_TRUE(client.recent_connect_failure(url, later + 999ms).has_value());
    client.note_reached(url);
    EXPECT_FALSE(client.recent_connect_failure(url, later).has_value());
    client.note_connect_failure(url, refused, later);
    client.note_connect_failure(url, not_found, later);
    EXPECT_FALSE(client.recent_connect_failure(url, later).has_value());
}

}  // namespace
