// The handlers' shared conventions through the application pipeline: the
// per-torrent lookup and its 404, the action's 204, the pool's 500, and the
// refusals of a path index, a JSON body and a query string, each before the
// job would run.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/thread_pool.hpp>

#include "support/app_env.hpp"
#include "webui/remote/records.hpp"
#include "webui/remote/remote.hpp"

namespace {

using webui::RequestContext;
using webui::Response;
using webui_test::basic;
using webui_test::request;

std::atomic<int> g_jobs_run{0};

boost::asio::awaitable<Response> action_route(RequestContext& ctx) {
    auto body = webui::json_input(ctx, &webui::read_alt_speed_request);
    if (!body) {
        co_return std::move(body.error());
    }
    co_return co_await webui::torrent_action(ctx, webui::hash_param(ctx),
                                             [](const webui::AppState&, const std::string&) { ++g_jobs_run; });
}

boost::asio::awaitable<Response> query_route(RequestContext& ctx) {
    auto flag = webui::query_input(ctx, &webui::read_delete_files);
    if (!flag) {
        co_return std::move(flag.error());
    }
    co_return webui::text_response(200, *flag ? "true" : "false");
}

boost::asio::awaitable<Response> index_route(RequestContext& ctx) {
    auto index = webui::index_param(ctx, "index");
    if (!index) {
        co_return std::move(index.error());
    }
    co_return webui::text_response(200, std::to_string(*index));
}

struct Conventions : testing::Test {
    webui_test::AppEnv app_env;
    boost::asio::thread_pool pool{1};
    std::unique_ptr<webui::App> application;

    Conventions() {
        g_jobs_run = 0;
        app_env.env.extra_routes = [](webui::Router& router) {
            auto t = router.scope("/t");
            t.add("POST", "/torrents/{hash}/act", &action_route);
            t.add("DELETE", "/query", &query_route);
            t.add("GET", "/files/{index}", &index_route);
        };
    }

    Response send(webui::Request r, bool with_pool = true) {
        app_env.env.blocking_pool = with_pool ? &pool : nullptr;
        application = webui::app(app_env.env);
        r.headers.add("Authorization", basic("admin", "s3cret-pass"));
        return webui_test::run(*application, std::move(r));
    }

    static webui::Request post_json(std::string target, std::string body, std::string type = "application/json") {
        auto r = request("POST", std::move(target));
        r.headers.add("Content-Type", type);
        r.declared_length = body.size();
        r.body = std::move(body);
        return r;
    }
};

TEST_F(Conventions, AnUnknownTorrentIs404AndTheJobDoesNotRun) {
    const auto r = send(post_json("/t/torrents/0123456789abcdef0123456789abcdef01234567/act", R"({"enabled":true})"));
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, "no torrent with that info hash");
    EXPECT_EQ(*r.headers.find("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(g_jobs_run.load(), 0);
}

TEST_F(Conventions, WithoutAPoolTheAnswerIs500) {
    const auto r = send(post_json("/t/torrents/abc/act", R"({"enabled":true})"), false);
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, "Blocking thread pool is shut down unexpectedly");
}

struct BodyCase {
    const char* name;
    const char* type;
    const char* body;
    unsigned status;
    const char* prefix;
};

class BodyRefusals : public Conventions, public testing::WithParamInterface<BodyCase> {};

// The body is taken before the lookup, so these come even for an unknown torrent.
TEST_P(BodyRefusals, ComeBeforeTheLookup) {
    const auto& c = GetParam();
    const auto r = send(post_json("/t/torrents/unknown/act", c.body, c.type));
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.starts_with(c.prefix)) << r.body;
    EXPECT_EQ(g_jobs_run.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, BodyRefusals,
    testing::Values(BodyCase{"TextPlain", "text/plain", R"({"enabled":true})", 400, "Content type error"},
                    BodyCase{"NotJson", "application/json", "{enabled", 400, "Json deserialize error: "},
                    BodyCase{"MissingMember", "application/json", "{}", 400, "Json deserialize error: "},
                    BodyCase{"WrongType", "application/problem+json", R"({"enabled":"yes"})", 400,
                             "Json deserialize error: "}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(Conventions, ADeclaredLengthOverTheLimitIs413) {
    auto r = post_json("/t/torrents/unknown/act", "");
    r.body_state = webui::BodyState::declared_too_big;
    r.declared_length = 8388609;
    const auto a = send(std::move(r));
    EXPECT_EQ(a.status, 413u);
    EXPECT_EQ(a.body, "JSON payload (8388609 bytes) is larger than allowed (limit: 8388608 bytes)");
}

TEST_F(Conventions, QueryRefusalsNameTheParser) {
    EXPECT_EQ(send(request("DELETE", "/t/query?delete_files=true")).body, "true");
    EXPECT_EQ(send(request("DELETE", "/t/query")).body, "false");
    const auto bad = send(request("DELETE", "/t/query?delete_files=1"));
    EXPECT_EQ(bad.status, 400u);
    EXPECT_EQ(bad.body, "Query deserialize error: provided string was not `true` or `false`");
}

TEST_F(Conventions, AnIndexThatIsNoNumberIs404) {
    EXPECT_EQ(send(request("GET", "/t/files/12")).body, "12");
    const auto bad = send(request("GET", "/t/files/abc"));
    EXPECT_EQ(bad.status, 404u);
    EXPECT_EQ(bad.body, "can not parse \"abc\" to a u64");
}

}  // namespace
