// The authentication layer in front of every route: stream tokens, cross-site
// writes, the compatibility API's sessions, the lock-out and Basic credentials.
#include "webui/server/auth_layer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <boost/asio/post.hpp>

#include "support/app_env.hpp"
#include "swarmkeep/base/log.hpp"
#include "webui/qbt/qbt.hpp"

namespace {

using webui::Request;
using webui::Response;
using webui_test::basic;
using webui_test::request;
namespace links = core::stream_links;
namespace log = swarmkeep::log;
using namespace std::chrono_literals;

// Forty hex digits, the length of a v1 info-hash in hex. Tokens are minted for this value and the
// stream paths are built from it, so a token and its path agree unless a test changes one of them.
const std::string k_hash = "0123456789abcdef0123456789abcdef01234567";

// Its body "ok" proves that a request passed the layer and reached a handler, which a status of
// 200 alone would show less clearly.
boost::asio::awaitable<Response> ok_route(webui::RequestContext&) { co_return webui::text_response(200, "ok"); }

// The remote's own stream route answers a request the layer let through; with
// no torrent service behind it, that answer is its 404 for a file it cannot open.
bool reached_the_stream_route(const Response& r) {
    // The status is not enough: the router answers 404 for an unknown path as well. The body tells
    // the two apart.
    return r.status == 404u && r.body == "no such torrent, file, or metadata not resolved yet";
}

// Fixture for a whole application with the layer in front. The application is made from
// app_env.env, so a test that changes a field there (credentials, host_names, checks, attempts)
// calls build() again before it sends anything.
class AuthLayer : public testing::Test {
protected:
    // The test framework constructs the fixture without arguments, hence the default. The loops of
    // five wrong passwords below depend on this 5: change it and they no longer end exactly at the
    // lock-out.
    explicit AuthLayer(std::uint32_t max_failures = 5) : app_env(max_failures) {}

    webui_test::AppEnv app_env;
    // Declared after app_env so that it is destroyed first, while the environment it was built
    // from still exists.
    std::unique_ptr<webui::App> application;

    void build() {
        // The POST route on the stream path makes sure that a refused POST there is the layer's
        // doing and not a missing route.
        app_env.env.extra_routes = [](webui::Router& router) {
            router.add("POST", "/api/torrents/{hash}/files/{index}/stream", &ok_route);
            router.add("GET", "/ok", &ok_route);
            router.add("POST", "/ok", &ok_route);
        };
        application = webui::app(app_env.env);
    }
    // Virtual, so that a derived fixture can fill in more of the environment before the one
    // build() call.
    void SetUp() override { build(); }

    Response send(Request r) { return webui_test::run(*application, std::move(r)); }
    // Starts the request on `io` without running it; the answer arrives as io runs.
    std::future<Response> start(boost::asio::io_context& io, Request r) {
        // The coroutine runs after this function has returned, when the parameter r is gone. The
        // lambda therefore shares ownership of a heap copy. It holds the application as a plain
        // pointer, so build() must not replace the application while a started request is
        // unanswered.
        auto shared = std::make_shared<Request>(std::move(r));
        return boost::asio::co_spawn(
            io,
            [app = application.get(), shared]() -> boost::asio::awaitable<Response> {
                co_return co_await app->handle(*shared);
            },
            boost::asio::use_future);
    }
    // Another client's check on io, which holds a thread of the check queue
    // until released.
    std::future<bool> hold_the_check_thread(boost::asio::io_context& io, std::promise<void>& release) {
        // The job blocks its thread until the test sets `release`, so the promise must be set
        // before checks->join(), which would otherwise wait without end. A promise gives out its
        // future once, so use a new one for each call. Nothing is queued until io runs.
        return boost::asio::co_spawn(io,
                                     app_env.env.checks->run("203.0.113.1",
                                                             [done = release.get_future().share()] {
                                                                 done.wait();
                                                                 return false;
                                                             }),
                                     boost::asio::use_future);
    }
    // Runs io until `answer` is ready; how many of `others` were answered by then.
    static int answered_before(boost::asio::io_context& io, std::future<Response>& answer,
                               std::vector<std::future<Response>>& others) {
        // run_one_for returns 0 when io has no work left or 30 seconds pass without a handler, and
        // then the loop gives up. The answer may still be missing, so callers assert that it is
        // ready before they call get().
        while (answer.wait_for(0s) != std::future_status::ready && io.run_one_for(30s) > 0) {
        }
        int answered = 0;
        for (auto& f : others) {
            // A wait of zero only polls: the futures keep their results, and unanswered ones do
            // not block.
            answered += f.wait_for(0s) == std::future_status::ready ? 1 : 0;
        }
        return answered;
    }
    Response with_password(Request r, const std::string& password) {
        // The user is fixed to "admin". Tests that need another user name or a malformed header
        // add the Authorization header themselves and call send().
        r.headers.add("Authorization", basic("admin", password));
        return send(std::move(r));
    }
    std::string token_for(const std::string& hash, std::uint64_t index) {
        // mint_token takes no store, so the application's own store has to be installed first; it
        // is taken out again afterwards. The token stays in app_env.state->stream_tokens, where
        // the layer finds it and where the expiry tests change its times.
        links::install_store(app_env.state->stream_tokens);
        auto token = links::mint_token(hash, index);
        links::clear_store();
        return *token;
    }
};

TEST_F(AuthLayer, MissingAppDataDeniesWithTheChallenge) {
    app_env.env.credentials = nullptr;
    // SetUp has already built an application with credentials; this one replaces it.
    build();
    // Created before the request, because the capture has to exist when the line is logged.
    const log::Capture capture;
    const auto r = send(request("GET", "/ok"));
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(*r.headers.find("WWW-Authenticate"), "Basic realm=\"Ferrowisp\"");
    EXPECT_TRUE(capture.contains(log::Level::error, "auth middleware is missing its app data - denying"));
}

TEST_F(AuthLayer, TheRightPasswordPassesAndWrongOnesGetTheChallenge) {
    EXPECT_EQ(with_password(request("GET", "/ok"), "s3cret-pass").body, "ok");
    const log::Capture capture;
    // Differs from the right password in the case of the last letter alone, so the comparison must
    // be exact.
    const auto wrong = with_password(request("GET", "/ok"), "s3cret-pasS");
    EXPECT_EQ(wrong.status, 401u);
    EXPECT_EQ(wrong.body, "");
    EXPECT_TRUE(capture.contains(log::Level::warn, "rejected web request to /ok from 192.0.2.10"));
    // Authenticated, an unknown path is the router's 404.
    EXPECT_EQ(with_password(request("GET", "/api/v2/app/version"), "s3cret-pass").status, 404u);
}

TEST_F(AuthLayer, CredentialsInTheQueryStringAreNoCredentials) {
    EXPECT_EQ(send(request("GET", "/ok?username=admin&password=s3cret-pass")).status, 401u);
    // A complete Authorization value, with %20 for its space, counts for nothing in the query:
    // credentials are read from the header.
    EXPECT_EQ(send(request("GET", "/ok?Authorization=Basic%20YWRtaW46czNjcmV0LXBhc3M=")).status, 401u);
}

TEST_F(AuthLayer, StreamTokenPassesWithoutCredentialsEvenWhenLockedOut) {
    const std::string token = token_for(k_hash, 3);
    // Five failures reach the limit. No password was verified for this client before, so the right
    // one is refused as well, and what passes below does so by its token.
    for (int n = 0; n < 5; ++n) {
        with_password(request("GET", "/ok"), "wrong");
    }
    ASSERT_EQ(with_password(request("GET", "/ok"), "s3cret-pass").status, 429u);
    const std::string path = "/api/torrents/" + k_hash + "/files/3/stream";
    EXPECT_TRUE(reached_the_stream_route(send(request("GET", path + "?token=" + token))));
    // Two token parameters, the first one wrong: the right one behind it is still found. HEAD is
    // accepted like GET.
    EXPECT_TRUE(reached_the_stream_route(send(request("HEAD", path + "?a=b&token=zz&token=" + token))));
    // The index is compared as a number, so "+3" matches the token minted for file 3.
    EXPECT_TRUE(
        reached_the_stream_route(send(request("GET", "/api/torrents/" + k_hash + "/files/+3/stream?token=" + token))));
    // Another file, another method, a longer path: no pass.
    EXPECT_EQ(send(request("GET", "/api/torrents/" + k_hash + "/files/4/stream?token=" + token)).status, 429u);
    // The token does not cover POST, so the request is treated like one without a token and meets
    // the lock-out: 429, although the route exists.
    EXPECT_EQ(send(request("POST", path + "?token=" + token)).status, 429u);
    EXPECT_EQ(send(request("GET", path + "/x?token=" + token)).status, 429u);
}

TEST_F(AuthLayer, AStreamTokenIdleForHalfAnHourIsDropped) {
    const std::string token = token_for(k_hash, 0);
    const std::string url = "/api/torrents/" + k_hash + "/files/0/stream?token=" + token;
    {
        const std::lock_guard lock(app_env.state->stream_tokens->mutex);
        // The token is made older by moving its time stamp back, under the store's mutex, instead
        // of waiting. 1799 s is one second short of the half hour.
        app_env.state->stream_tokens->tokens.at(token).created -= 1799s;
    }
    // Used just in time: the use renews it.
    EXPECT_TRUE(reached_the_stream_route(send(request("GET", url))));
    {
        const std::lock_guard lock(app_env.state->stream_tokens->mutex);
        // Exactly 1800 s: the limit itself already counts as expired.
        app_env.state->stream_tokens->tokens.at(token).created -= 1800s;
    }
    // 401 and not 429, because this client has no failed attempts; the dead token leaves it as a
    // request without credentials.
    EXPECT_EQ(send(request("GET", url)).status, 401u);
    const std::lock_guard lock(app_env.state->stream_tokens->mutex);
    // The refused request also removed the entry, so expired tokens do not stay in the store once
    // they are presented.
    EXPECT_FALSE(app_env.state->stream_tokens->tokens.contains(token));
}

TEST_F(AuthLayer, AStreamTokenInUseStillEndsADayAfterItWasMinted) {
    const std::string token = token_for(k_hash, 0);
    const std::string url = "/api/torrents/" + k_hash + "/files/0/stream?token=" + token;
    // Moves `minted` and leaves `created` alone, so the idle limit plays no part and a refusal can
    // come from the one-day limit alone.
    const auto age = [&](std::chrono::seconds by) {
        const std::lock_guard lock(app_env.state->stream_tokens->mutex);
        app_env.state->stream_tokens->tokens.at(token).minted -= by;
    };
    // A film watched on and off all day: every use renews it, until its day is over.
    age(24h - 1s);
    EXPECT_TRUE(reached_the_stream_route(send(request("GET", url))));
    // Together with the first step this makes 24 h - 1 s + 1 s = 24 h, and a full day is already
    // too old, however recently the token was used.
    age(1s);
    EXPECT_EQ(send(request("GET", url)).status, 401u);
    const std::lock_guard lock(app_env.state->stream_tokens->mutex);
    EXPECT_FALSE(app_env.state->stream_tokens->tokens.contains(token));
}

// One row of the table below. `name` becomes part of the test's name, so it must be unique and
// consist of letters, digits and underscores.
struct SiteCase {
    std::string name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool cross_site;
};

// Needs no application: the rule is a plain function of the request's method and headers.
class CrossSite : public testing::TestWithParam<SiteCase> {};

TEST_P(CrossSite, Decision) {
    Request r = request(GetParam().method, "/ok");
    for (const auto& [name, value] : GetParam().headers) {
        r.headers.add(name, value);
    }
    EXPECT_EQ(webui::auth::is_cross_site(r), GetParam().cross_site);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CrossSite,
    testing::Values(
        SiteCase{"same_origin", "POST", {{"Host", "box:8443"}, {"Origin", "https://box:8443"}}, false},
        SiteCase{"origin_case_ignored", "POST", {{"Host", "box:8443"}, {"Origin", "https://BOX:8443"}}, false},
        SiteCase{"foreign_origin", "POST", {{"Host", "box:8443"}, {"Origin", "https://evil.example"}}, true},
        SiteCase{"null_origin", "DELETE", {{"Host", "box:8443"}, {"Origin", "Null"}}, true},
        SiteCase{"port_as_written", "POST", {{"Host", "box:80"}, {"Origin", "http://box"}}, true},
        SiteCase{"get_is_never", "GET", {{"Host", "box"}, {"Origin", "https://evil.example"}}, false},
        SiteCase{"options_is_never", "OPTIONS", {{"Host", "box"}, {"Origin", "null"}}, false},
        SiteCase{"no_origin_no_referer", "POST", {{"Host", "box"}}, false},
        SiteCase{"foreign_referer", "POST", {{"Host", "box:8443"}, {"Referer", "https://evil.example/form"}}, true},
        SiteCase{"same_referer", "POST", {{"Host", "box:8443"}, {"Referer", "https://box:8443/?x=1"}}, false},
        SiteCase{"origin_decides_over_referer",
                 "POST",
                 {{"Host", "box"}, {"Origin", "http://box"}, {"Referer", "http://evil/"}},
                 false}),
    [](const auto& tc) { return tc.param.name; });

TEST_F(AuthLayer, ACrossSiteWriteIsRefusedBeforeCredentials) {
    Request r = request("POST", "/ok");
    // An IP address passes the check of the host name, which comes earlier and would answer 421.
    // The 403 below is therefore due to the Origin.
    r.headers.add("Host", "127.0.0.1:8443");
    r.headers.add("Origin", "http://evil.example");
    const log::Capture capture;
    // Sent with the right password: it would succeed but for the Origin, so the refusal does not
    // depend on the credentials.
    const auto refused = with_password(r, "s3cret-pass");
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, "cross-site requests cannot change anything here");
    EXPECT_EQ(refused.headers.find("Content-Type"), nullptr);
    EXPECT_TRUE(capture.contains(log::Level::warn, "refused a cross-site POST to /ok"));
    Request same = request("POST", "/ok");
    same.headers.add("Host", "127.0.0.1:8443");
    same.headers.add("Origin", "https://127.0.0.1:8443");
    EXPECT_EQ(with_password(same, "s3cret-pass").body, "ok");
}

TEST_F(AuthLayer, AFewWrongPasswordsCostSecondsAndAGuesserWaitsLongerEachTime) {
    // The fifth failure is still answered with 401; the wait it starts shows from the next request
    // on.
    for (int n = 0; n < 5; ++n) {
        EXPECT_EQ(with_password(request("GET", "/ok"), "wrong").status, 401u) << n;
    }
    const log::Capture capture;
    const auto waiting = with_password(request("GET", "/ok"), "s3cret-pass");
    // The right password is refused too, since it was never verified for this client and is not
    // checked while the wait lasts.
    EXPECT_EQ(waiting.status, 429u);
    EXPECT_EQ(waiting.body, "too many failed attempts");
    EXPECT_EQ(*waiting.headers.find("Retry-After"), "1");
    EXPECT_TRUE(capture.contains(log::Level::warn, "locked out 192.0.2.10 for another 1s"));
    // Without credentials too, while the wait lasts.
    EXPECT_EQ(send(request("GET", "/ok")).status, 429u);
    // A guesser that goes on waits twice as long after each further failure.
    for (const std::string wait : {"2", "4", "8"}) {
        // Half of the new wait is the previous one, which has to pass before a password is checked
        // again: 1 s, then 2 s, then 4 s.
        app_env.clock.now += std::chrono::seconds(std::stoi(wait) / 2);
        EXPECT_EQ(with_password(request("GET", "/ok"), "wrong").status, 401u);
        // This second request comes during the wait, so it gets 429 and reads the new wait without
        // adding a failure. If it counted, the next round would show more than double.
        EXPECT_EQ(*with_password(request("GET", "/ok"), "x").headers.find("Retry-After"), wait);
    }
    // The owner gets in once the wait is over.
    app_env.clock.now += 8s;
    EXPECT_EQ(with_password(request("GET", "/ok"), "s3cret-pass").status, 200u);
}

TEST_F(AuthLayer, NoHeaderDoesNotCountAMalformedOneDoes) {
    for (int n = 0; n < 10; ++n) {
        // Twice the limit, yet no lock-out: a request without the header is how a client first
        // learns that it must authenticate.
        EXPECT_EQ(send(request("GET", "/ok")).status, 401u);
    }
    // Checked normally, which shows that the ten requests were not counted. It also makes the pair
    // a remembered one, as the last line of this test needs.
    EXPECT_EQ(with_password(request("GET", "/ok"), "s3cret-pass").status, 200u);
    // The third value is the one that TheSchemeNameIsReadInAnyLetterCase accepts, less its final
    // "=": missing padding makes the header malformed.
    for (const std::string bad :
         {"Basic !!!", "Basic YWJj", "Basic YWRtaW46czNjcmV0LXBhc3M", "Basic \x01", "Bearer x"}) {
        Request r = request("GET", "/ok");
        r.headers.add("Authorization", bad);
        EXPECT_EQ(send(std::move(r)).status, 401u) << bad;
    }
    // Four counted (the control byte makes the header count as absent); one more blocks.
    EXPECT_EQ(with_password(request("GET", "/ok"), "wrong").status, 401u);
    // The four malformed headers and the wrong password before this make five, so this one is
    // refused unchecked.
    EXPECT_EQ(with_password(request("GET", "/ok"), "another-guess").status, 429u);
    // A pair verified minutes ago is the owner's: failures do not keep it out.
    EXPECT_EQ(with_password(request("GET", "/ok"), "s3cret-pass").status, 200u);
}

TEST_F(AuthLayer, TheSchemeNameIsReadInAnyLetterCase) {
    for (const std::string scheme : {"basic", "BASIC", "bAsIc"}) {
        Request r = request("GET", "/ok");
        r.headers.add("Authorization", scheme + " YWRtaW46czNjcmV0LXBhc3M=");
        EXPECT_EQ(send(std::move(r)).status, 200u) << scheme;
    }
}

TEST_F(AuthLayer, ASuccessStartsTheCountAgain) {
    for (int n = 0; n < 4; ++n) {
        // Four failures stay one short of the limit, so the right password that follows is still
        // checked.
        with_password(request("GET", "/ok"), "wrong");
    }
    EXPECT_EQ(with_password(request("GET", "/ok"), "s3cret-pass").status, 200u);
    for (int n = 0; n < 4; ++n) {
        with_password(request("GET", "/ok"), "wrong");
    }
    EXPECT_EQ(with_password(request("GET", "/ok"), "s3cret-pass").status, 200u);
}

TEST_F(AuthLayer, AnIpv6NeighbourInTheSameSlash64SharesTheLockOut) {
    for (int n = 0; n < 5; ++n) {
        // Under another user name, which would otherwise wait too.
        Request guess = request("GET", "/ok", "2001:db8:aa:bb::" + std::to_string(n + 1));
        // Five addresses, ::1 to ::5, fail once each. They add up to the limit of five because the
        // count belongs to their /64.
        guess.headers.add("Authorization", basic("intruder", "wrong"));
        send(std::move(guess));
    }
    // Another address, but the same first four groups, so it is locked out without a failure of
    // its own.
    EXPECT_EQ(with_password(request("GET", "/ok", "2001:db8:aa:bb:1234::9"), "s3cret-pass").status, 429u);
    // The fourth group is "bc" instead of "bb": another /64 with its own count.
    EXPECT_EQ(with_password(request("GET", "/ok", "2001:db8:aa:bc::1"), "s3cret-pass").status, 200u);
}

TEST_F(AuthLayer, RequestsWithoutAPeerShareOneCount) {
    Request r = request("GET", "/ok");
    r.peer.reset();
    EXPECT_EQ(webui::auth::client_address(r), "unknown");
    for (int n = 0; n < 5; ++n) {
        // with_password adds a header to what it is given, so each round works on a copy and r
        // keeps no Authorization header.
        Request again = r;
        with_password(std::move(again), "wrong");
    }
    // All five failures went to the key "unknown", which this request shares.
    EXPECT_EQ(with_password(r, "s3cret-pass").status, 429u);
}

TEST_F(AuthLayer, ARequestForAForeignHostNameIsRefusedBeforeAnythingElse) {
    // A POST without Origin or Referer is not cross-site, so the host name decides here before the
    // password does.
    const auto for_host = [&](const std::string& host, const std::string& password) {
        Request r = request("POST", "/ok");
        r.headers.add("Host", host);
        return with_password(std::move(r), password);
    };
    const log::Capture capture;
    const auto refused = for_host("rebound.evil.example:8443", "s3cret-pass");
    EXPECT_EQ(refused.status, 421u);
    EXPECT_EQ(refused.body,
              "this server does not answer to that host name: open it by its IP address, as localhost, by the "
              "machine's name or by a name of its certificate");
    EXPECT_TRUE(capture.contains(log::Level::warn, "refused a request for the unknown host rebound.evil.example:8443"));
    // Refused before the lock-out is consulted: none of these is booked.
    for (int n = 0; n < 10; ++n) {
        // Ten wrong passwords are twice the limit. The next request, from the same client with a
        // pair not verified so far, passes, so they left no trace in the count.
        EXPECT_EQ(for_host("rebound.evil.example", "wrong").status, 421u);
    }
    EXPECT_EQ(for_host("127.0.0.1:8443", "s3cret-pass").body, "ok");
    EXPECT_EQ(for_host("localhost:8443", "s3cret-pass").body, "ok");
    EXPECT_EQ(for_host("[::1]:8443", "s3cret-pass").body, "ok");
    // Refused for now, because the server knows no name "box"; the same host passes further down
    // once host_names contains it.
    EXPECT_EQ(for_host("box:8443", "s3cret-pass").status, 421u);
    // A name the server was told about passes; a stream token does not get
    // past a foreign name either.
    app_env.env.host_names = {"box"};
    build();
    // The name is compared without regard to letter case, and the port is not part of the
    // comparison.
    EXPECT_EQ(for_host("BOX:8443", "s3cret-pass").body, "ok");
    // The token is valid for this path, so the 421 is due to the host name alone.
    Request stream = request("GET", "/api/torrents/" + k_hash + "/files/0/stream?token=" + token_for(k_hash, 0));
    stream.headers.add("Host", "evil.example");
    EXPECT_EQ(send(std::move(stream)).status, 421u);
    // An absolute request target is judged by its authority too.
    Request absolute = request("GET", "http://evil.example/ok");
    // An acceptable Host header does not make up for the foreign authority in the request target.
    absolute.headers.add("Host", "127.0.0.1");
    EXPECT_EQ(with_password(std::move(absolute), "s3cret-pass").status, 421u);
}

TEST_F(AuthLayer, AVerifiedPairNeedsNoFurtherPasswordCheckAWrongOneDoes) {
    // One password thread, which the test can keep busy.
    app_env.env.checks = std::make_shared<webui::auth::CheckQueue>(1);
    build();
    // Verifies the pair for the default peer while the thread is still free; `remembered` below
    // relies on it.
    EXPECT_EQ(with_password(request("GET", "/ok"), "s3cret-pass").status, 200u);
    std::promise<void> release;
    boost::asio::io_context io;
    // Spawned first, so that it has the only thread by the time the two requests start.
    auto busy = hold_the_check_thread(io, release);
    Request right = request("GET", "/ok");
    right.headers.add("Authorization", basic("admin", "s3cret-pass"));
    auto remembered = start(io, std::move(right));
    // From another address, so that it waits for the thread and not for its own client's turn.
    Request wrong = request("GET", "/ok", "192.0.2.99");
    wrong.headers.add("Authorization", basic("admin", "s3cret-pasS"));
    auto checked = start(io, std::move(wrong));
    io.run_for(500ms);
    ASSERT_EQ(remembered.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(remembered.get().status, 200u);
    // The wrong one waits for the busy password thread.
    EXPECT_EQ(checked.wait_for(0s), std::future_status::timeout);
    release.set_value();
    // If io ran out of work it is stopped, and further run calls would return at once without
    // this.
    io.restart();
    while (checked.wait_for(0s) != std::future_status::ready && io.run_one_for(10s) > 0) {
    }
    ASSERT_EQ(checked.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(checked.get().status, 401u);
    io.run_for(1s);
    EXPECT_EQ(busy.wait_for(0s), std::future_status::ready);
    // io is a local and goes before the fixture does, so the pool must have finished its jobs by
    // then.
    app_env.env.checks->join();
}

TEST_F(AuthLayer, GuessesFromOneAddressDoNotHoldUpACheckFromAnother) {
    boost::asio::io_context io;
    std::vector<std::future<Response>> guesses;
    for (int n = 0; n < 20; ++n) {
        Request guess = request("GET", "/ok", "198.51.100.7");
        guess.headers.add("Authorization", basic("admin", "guess-" + std::to_string(n)));
        guesses.push_back(start(io, std::move(guess)));
    }
    Request owner = request("GET", "/ok", "192.0.2.20");
    owner.headers.add("Authorization", basic("admin", "s3cret-pass"));
    // Started last, behind twenty guesses. In a single queue for all clients it would be answered
    // after them.
    auto answer = start(io, std::move(owner));
    const int answered = answered_before(io, answer, guesses);
    ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(answer.get().status, 200u);
    // One guess at a time had the other password thread; the owner's check
    // ran beside the first, not behind the queue.
    EXPECT_LE(answered, 2);
    // Lets the remaining guesses finish while io and the application still exist. It returns early
    // once nothing is left to do.
    io.run_for(30s);
    app_env.env.checks->join();
}

// Guesses spread over many /64s of one /48 take one turn between them: a
// first check from another network waits for one of them, not for all.
TEST_F(AuthLayer, GuessesFromManyNetworksOfOnePrefixHoldUpACheckFromElsewhereByOne) {
    // With a single thread the checks run one after another, so the order in which networks get
    // their turn can be counted.
    app_env.env.checks = std::make_shared<webui::auth::CheckQueue>(1);
    build();
    boost::asio::io_context io;
    std::promise<void> release;
    auto busy = hold_the_check_thread(io, release);
    std::vector<std::future<Response>> guesses;
    for (int n = 0; n < 20; ++n) {
        // Gives 2001:db8:7:1::1 to 2001:db8:7:20::1: twenty /64s, all inside 2001:db8:7::/48. None
        // fails more than once, so the lock-out stays out of it.
        Request guess = request("GET", "/ok", "2001:db8:7:" + std::to_string(n + 1) + "::1");
        guess.headers.add("Authorization", basic("admin", "guess-" + std::to_string(n)));
        guesses.push_back(start(io, std::move(guess)));
    }
    io.run_for(200ms);  // every guess waits for the thread
    Request owner = request("GET", "/ok", "2001:db8:9:1::1");
    owner.headers.add("Authorization", basic("admin", "s3cret-pass"));
    auto answer = start(io, std::move(owner));
    // Puts the owner's check in the queue before the thread is released. Otherwise the guesses
    // could run before it had even arrived.
    io.run_for(100ms);
    release.set_value();
    const int answered = answered_before(io, answer, guesses);
    ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(answer.get().status, 200u);
    EXPECT_LE(answered, 1);
    io.run_for(30s);
    EXPECT_EQ(busy.wait_for(0s), std::future_status::ready);
    app_env.env.checks->join();
}

// The pair the owner verified is remembered for the owner's client only: a
// guesser elsewhere that is locked out gets the same 429 for the right
// password as for a wrong one, while the owner's requests still pass.
TEST_F(AuthLayer, ARememberedPairLetsOnlyItsOwnClientPastALockOut) {
    // Owner and guesser differ in the third group, so they share neither a /64 nor a /48.
    const std::string owner = "2001:db8:1:1::10";
    const std::string guesser = "2001:db8:2:2::66";
    ASSERT_EQ(with_password(request("GET", "/ok", owner), "s3cret-pass").status, 200u);
    for (int n = 0; n < 5; ++n) {
        ASSERT_EQ(with_password(request("GET", "/ok", guesser), "guess-" + std::to_string(n)).status, 401u) << n;
    }
    const auto wrong = with_password(request("GET", "/ok", guesser), "guess-5");
    const auto right = with_password(request("GET", "/ok", guesser), "s3cret-pass");
    EXPECT_EQ(right.status, 429u);
    // Body and Retry-After must match those for the wrong password, or the answer would tell the
    // guesser that this one is right.
    EXPECT_EQ(right.body, wrong.body);
    EXPECT_EQ(*right.headers.find("Retry-After"), *wrong.headers.find("Retry-After"));
    EXPECT_EQ(with_password(request("GET", "/ok", owner), "s3cret-pass").status, 200u);
    // Once the wait is over the guesser's right password is checked like any.
    app_env.clock.now += 1s;
    // The 401s, the wait and this success all belong to the guesser's own client; the owner's
    // remembered pair had no part in them.
    EXPECT_EQ(with_password(request("GET", "/ok", guesser), "s3cret-pass").status, 200u);
}

// Malformed headers (no password work) from the other /64s of a guesser's /48
// fill a small book, which folds them into the /48: the guesser's own wait
// stays, and the owner elsewhere is let in.
TEST_F(AuthLayer, AGuessersWaitOutlastsAFloodThatFoldsItsNetwork) {
    // The last argument, 64, limits the entries in the book and is small enough for the flood to
    // exceed. The lambda hands it the test's clock, so waits pass when the test moves that clock.
    app_env.env.attempts = std::make_shared<webui::auth::Attempts>(
        60s, 3600s, 5, [this] { return app_env.clock.now; }, 64);
    build();
    const std::string guesser = "2001:db8:5:1::7";
    for (int n = 0; n < 7; ++n) {
        ASSERT_EQ(with_password(request("GET", "/ok", guesser), "guess-" + std::to_string(n)).status, 401u) << n;
        if (n == 4 || n == 5) {  // the waits of 1 and 2 s sat out; 4 s now
            // Failure five (n = 4) starts a wait of 1 s and the clock moves by 1 << 0 = 1. Failure
            // six starts 2 s and the clock moves by 1 << 1 = 2. Failure seven then starts 4 s,
            // which is left running.
            app_env.clock.now += std::chrono::seconds(1 << (n - 4));
        }
    }
    ASSERT_EQ(*with_password(request("GET", "/ok", guesser), "x").headers.find("Retry-After"), "4");
    for (int n = 0; n < 100; ++n) {
        // The groups run from 100 to 199, a hundred different /64s and more than the book's 64
        // entries, so it has to fold some together. The guesser's own /64 is not among them.
        Request flood = request("GET", "/ok", "2001:db8:5:" + std::to_string(100 + n) + "::1");
        flood.headers.add("Authorization", "Basic !!!");
        // Still 401 each time: folding does not carry the guesser's lock-out over to its
        // neighbours.
        EXPECT_EQ(send(std::move(flood)).status, 401u) << n;
    }
    EXPECT_LE(app_env.env.attempts->size(), 64u);
    const auto held = with_password(request("GET", "/ok", guesser), "s3cret-pass");
    EXPECT_EQ(held.status, 429u);
    // The clock has stood still since the wait began, so the same 4 s are due: the flood neither
    // shortened nor lengthened them.
    EXPECT_EQ(*held.headers.find("Retry-After"), "4");
    EXPECT_EQ(with_password(request("GET", "/ok", "2001:db8:6:1::1"), "s3cret-pass").status, 200u);
}

class CompatibilityApi : public AuthLayer {
protected:
    void SetUp() override {
        // The session store is what switches the compatibility API on, so it must be set before
        // build(). The false is the value that secure() reports.
        app_env.env.session_ids = std::make_shared<webui::qbt::Sids>(false);
        build();
    }
};

TEST_F(CompatibilityApi, SessionCookieLoginPathOrBasic) {
    // Without a session or an Authorization header this API answers 403 and sends no Basic
    // challenge.
    EXPECT_EQ(send(request("GET", "/api/v2/app/version")).status, 403u);
    EXPECT_EQ(send(request("GET", "/api/v2/app/version")).body, "Forbidden");
    const std::string sid = app_env.env.session_ids->issue("192.0.2.10");
    Request with_cookie = request("GET", "/api/v2/app/version");
    // The session is found behind another cookie in the same header.
    with_cookie.headers.add("Cookie", "lang=en; SID=" + sid);
    // Passed the layer: the endpoint answers, here with the failure of a
    // blocking job, since this environment has no blocking pool.
    EXPECT_EQ(send(std::move(with_cookie)).status, 500u);
    Request stale = request("GET", "/api/v2/app/version");
    stale.headers.add("Cookie", "SID=ffff");
    EXPECT_EQ(send(std::move(stale)).status, 403u);
    // The login path has to pass without credentials, since that is where a session is obtained.
    // An empty form is a failed login, reported as 200 with "Fails." in the body.
    const auto login = send(request("POST", "/api/v2/auth/login"));
    EXPECT_EQ(login.status, 200u);
    EXPECT_EQ(login.body, "Fails.");
    EXPECT_EQ(with_password(request("GET", "/api/v2/app/version"), "s3cret-pass").status, 500u);
    // A request that brings a Basic header is judged by it and gets the 401 of the other routes,
    // not the API's 403.
    EXPECT_EQ(with_password(request("GET", "/api/v2/app/version"), "wrong").status, 401u);
}

Request login_request(const std::string& password, std::string peer = "192.0.2.10") {
    Request r = request("POST", "/api/v2/auth/login", std::move(peer));
    r.headers.add("Content-Type", "application/x-www-form-urlencoded");
    // The password goes into the form unescaped, so use only characters that need no encoding
    // there.
    r.body = "username=admin&password=" + password;
    return r;
}

TEST_F(CompatibilityApi, ALoginIsAcceptedRejectedOrBannedLikeABasicCheck) {
    // Verifies the pair for this client, which is why it still passes during the lock-out further
    // down.
    EXPECT_EQ(send(login_request("s3cret-pass")).body, "Ok.");
    const log::Capture capture;
    for (int n = 0; n < 5; ++n) {
        EXPECT_EQ(send(login_request("wrong")).body, "Fails.") << n;
    }
    EXPECT_TRUE(capture.contains(log::Level::warn, "rejected a qBittorrent API login from 192.0.2.10"));
    // Basic failures and logins share the book.
    const auto banned = send(login_request("guess"));
    // The same lock-out that gives 429 on other routes is reported here with the API's own status
    // and text.
    EXPECT_EQ(banned.status, 403u);
    EXPECT_EQ(banned.body, "Your IP address has been banned after too many failed authentication attempts.");
    // The five failures were logins, yet they lock out a Basic request from the same address.
    EXPECT_EQ(with_password(request("GET", "/ok"), "another-guess").status, 429u);
    // The pair verified minutes ago is let through all the same.
    EXPECT_EQ(send(login_request("s3cret-pass")).body, "Ok.");
    app_env.clock.now += 1s;
    const auto again = send(login_request("s3cret-pass"));
    EXPECT_EQ(again.body, "Ok.");
    EXPECT_TRUE(again.headers.contains("Set-Cookie"));
}

TEST_F(CompatibilityApi, ALockedOutClientsRightPasswordIsBannedWhileTheOwnersLoginPasses) {
    const std::string owner = "192.0.2.10";
    const std::string guesser = "198.51.100.20";
    ASSERT_EQ(send(login_request("s3cret-pass", owner)).body, "Ok.");
    for (int n = 0; n < 5; ++n) {
        ASSERT_EQ(send(login_request("guess-" + std::to_string(n), guesser)).body, "Fails.") << n;
    }
    const auto right = send(login_request("s3cret-pass", guesser));
    EXPECT_EQ(right.status, 403u);
    // A refused login must not hand out a session, whatever the password.
    EXPECT_FALSE(right.headers.contains("Set-Cookie"));
    EXPECT_EQ(send(login_request("s3cret-pass", owner)).body, "Ok.");
}

TEST_F(CompatibilityApi, ALoginWaitingForItsAddressesTryHoldsNoPasswordThread) {
    app_env.env.checks = std::make_shared<webui::auth::CheckQueue>(1);
    build();
    // A check of the same address is under way (a Basic request, say).
    auto running = app_env.env.attempts->begin("192.0.2.10", "admin", [] {});
    // begin() can also return something other than a Try. Only a Try means that the address's turn
    // is taken, and without that the login below would have nothing to wait for.
    ASSERT_TRUE(std::holds_alternative<webui::auth::Attempts::Try>(running));
    boost::asio::io_context io;
    auto login = start(io, login_request("s3cret-pass"));
    io.run_for(300ms);
    EXPECT_EQ(login.wait_for(0s), std::future_status::timeout);
    // The one password thread is free meanwhile.
    std::promise<void> ran;
    // Runs on the pool's single thread. If the waiting login held it, this job would not run and
    // the wait below would time out.
    boost::asio::post(app_env.env.checks->pool(), [&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
    // Ends the turn with one failure, far from the limit, so the login's own check can begin.
    std::get<webui::auth::Attempts::Try>(running).failed();
    io.restart();
    while (login.wait_for(0s) != std::future_status::ready && io.run_one_for(10s) > 0) {
    }
    ASSERT_EQ(login.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(login.get().body, "Ok.");
    // The pool's side of a job ends after its answer: let it, before io goes.
    app_env.env.checks->join();
}

TEST_F(AuthLayer, WithoutTheCompatibilityApiItsPathsWantBasic) {
    // 401 with no session store, where CompatibilityApi gets 403 for the same request.
    EXPECT_EQ(send(request("GET", "/api/v2/app/version")).status, 401u);
}

TEST(SidCookie, FirstSidPieceOfAnyCookieHeader) {
    webui::Headers h;
    h.add("Cookie", "a=1; sid=lower");
    // The lower-case "sid" in the first header does not count, spaces around a piece are dropped,
    // and the first of the two SID pieces wins.
    h.add("Cookie", " b=2 ;  SID=abc ; SID=later");
    EXPECT_EQ(webui::qbt::sid_cookie(h), "abc");
    // An empty value is still a value: the piece is there, unlike in the next case, where "SIDX"
    // is another name and yields nullopt.
    EXPECT_EQ(webui::qbt::cookie_sid_value(" SID= "), "");
    EXPECT_EQ(webui::qbt::cookie_sid_value("SIDX=1"), std::nullopt);
}

TEST(Sids, AnHourIdleEndsASession) {
    auto now = std::chrono::steady_clock::time_point(10h);
    // The clock lambda refers to `now`, so moving that variable moves the sessions' time.
    webui::qbt::Sids sids(true, [&] { return now; });
    const std::string id = sids.issue("192.0.2.10");
    now += 3599s;
    EXPECT_TRUE(sids.check(id));
    now += 3600s;
    // Exactly 3600 s without use: the full hour is already too long.
    EXPECT_FALSE(sids.check(id));
    // Asking again gives the same answer; the failed check did not revive the session.
    EXPECT_FALSE(sids.check(id));
    EXPECT_TRUE(sids.secure());
}

TEST(TextReply, JsonAndText) {
    const auto json = webui::qbt::text_reply_into_response(webui::qbt::JsonReply{"[1]"});
    EXPECT_EQ(json.status, 200u);
    EXPECT_EQ(*json.headers.find("Content-Type"), "application/json");
    // A text reply brings its own status, and here 403 is kept. A JSON reply carries none and
    // becomes 200.
    const auto text = webui::qbt::text_reply_into_response(webui::qbt::TextReply{403, "Fails."});
    EXPECT_EQ(text.status, 403u);
    EXPECT_EQ(*text.headers.find("Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(text.body, "Fails.");
}

}  // namespace
