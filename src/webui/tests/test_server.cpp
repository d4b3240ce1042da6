// The HTTP(S) server over real sockets on loopback: binding, the deadlines on
// request heads, idle connections and TLS handshakes, body limits before the
// body is read, parallel guesses, the password pool, connection limits and the
// graceful stop.
#include "webui/server.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/server_harness.hpp"
#include "swarmkeep/base/log.hpp"
#include "temp_dir.hpp"
#include "webui/tls.hpp"

namespace {

using namespace std::chrono_literals;
using webui::RequestContext;
using webui::Response;
using webui_test::Client;
using webui_test::get;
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

TEST(Serve, AFloodOfSlowLoginsStarvesNeitherWorkerNorOtherRequests) {
    // A deliberately costly stored hash, so that each check takes a while.
    const std::string salt = "0123456789abcdef";
    std::string costly(argon2_encodedlen(10, 65536, 1, salt.size(), 32, Argon2_id), '\0');
    ASSERT_EQ(argon2id_hash_encoded(10, 65536, 1, "pw", 2, salt.data(), salt.size(), 32, costly.data(), costly.size()),
              ARGON2_OK);
    costly.resize(costly.find('\0'));
    auto in = inputs();
    in.credentials = std::make_shared<webui::auth::Credentials>("admin", costly);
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

TEST_F(TlsServe, AnUnfinishedHandshakeIsDroppedAtItsTimeOut) {
    webui::ServerTuning tuning;
    tuning.tls_handshake_timeout = 500ms;
    TestServer server(tls_inputs(), tuning);
    Client c(server.port());
    EXPECT_TRUE(c.closed_within(5s));
}

}  // namespace
