// The application pipeline without sockets: routing, the default-header layer
// and the JSON body reader's refusals.
#include <gtest/gtest.h>

#include "support/app_env.hpp"
#include "webui/server/app.hpp"
#include "webui/server/router.hpp"

namespace {

using webui::Request;
using webui::RequestContext;
using webui::Response;
using webui_test::basic;
using webui_test::request;
using webui_test::run;

boost::asio::awaitable<Response> echo_route(RequestContext& ctx) {
    std::string params;
    for (const char* name : {"hash", "index", "name"}) {
        if (!ctx.param(name).empty()) {
            params += std::string(name) + "=" + std::string(ctx.param(name)) + ";";
        }
    }
    co_return webui::text_response(200, ctx.request().method + " " + params);
}

// The application with a few routes of its own behind the real layers.
struct Routed : testing::Test {
    webui_test::AppEnv app_env;
    std::unique_ptr<webui::App> application;

    Routed() {
        app_env.env.extra_routes = [](webui::Router& router) {
            auto api = router.scope("/t");
            api.add("GET", "/torrents/{hash}/files/{index}/stream", &echo_route);
            api.add("HEAD", "/torrents/{hash}/files/{index}/stream", &echo_route);
            api.add("GET", "/plugins/file-menu", &echo_route);
            api.add("GET", "/plugins/{name}", &echo_route);
            api.add("POST", "/json", [](RequestContext& ctx) -> boost::asio::awaitable<Response> {
                auto body = webui::json_body(ctx);
                if (!body) {
                    co_return std::move(body.error());
                }
                co_return webui::text_response(200, "read " + std::to_string(body->size()));
            });
        };
        application = webui::app(app_env.env);
    }

    Response send(Request r) {
        r.headers.add("Authorization", basic("admin", "s3cret-pass"));
        return run(*application, std::move(r));
    }
};

TEST_F(Routed, ParametersAreOneSegmentPercentDecoded) {
    const auto r = send(request("GET", "/t/torrents/ab%20cd/files/7/stream?token=1"));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "GET hash=ab cd;index=7;");
    EXPECT_EQ(send(request("GET", "/t/torrents/abc/stream")).status, 404u);
    EXPECT_EQ(send(request("GET", "/t/torrents/abc/files/7/stream/")).status, 404u);
    EXPECT_EQ(send(request("GET", "/t/torrents//files/7/stream")).status, 404u);
}

TEST_F(Routed, RoutesAreTriedInTheirOrder) {
    EXPECT_EQ(send(request("GET", "/t/plugins/file-menu")).body, "GET ");
    EXPECT_EQ(send(request("GET", "/t/plugins/x")).body, "GET name=x;");
}

TEST_F(Routed, AMethodReachesOnlyItsOwnRoutes) {
    EXPECT_EQ(send(request("HEAD", "/t/torrents/a/files/1/stream")).body, "HEAD hash=a;index=1;");
    const auto put = send(request("PUT", "/t/plugins/x"));
    EXPECT_EQ(put.status, 404u);
    EXPECT_EQ(put.body, "");
    EXPECT_EQ(send(request("HEAD", "/t/plugins/x")).status, 404u);
}

TEST_F(Routed, RoutedAnswersCarryNosniffTheAuthLayersDoNot) {
    const auto routed = send(request("GET", "/t/plugins/x"));
    ASSERT_NE(routed.headers.find("X-Content-Type-Options"), nullptr);
    EXPECT_EQ(*routed.headers.find("X-Content-Type-Options"), "nosniff");
    const auto missing = send(request("GET", "/nowhere"));
    EXPECT_EQ(missing.status, 404u);
    EXPECT_NE(missing.headers.find("X-Content-Type-Options"), nullptr);
    const auto refused = run(*application, request("GET", "/t/plugins/x"));
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.headers.find("X-Content-Type-Options"), nullptr);
}

struct BodyCase {
    std::string name;
    std::optional<std::string> content_type;
    std::size_t size;
    webui::BodyState state;
    std::optional<std::uint64_t> declared;
    unsigned status;
    std::string body;
};

class JsonBody : public Routed, public testing::WithParamInterface<BodyCase> {};

TEST_P(JsonBody, Refusals) {
    const auto& c = GetParam();
    auto r = request("POST", "/t/json");
    if (c.content_type) {
        r.headers.add("Content-Type", *c.content_type);
    }
    r.body.assign(c.size, ' ');
    r.body_state = c.state;
    r.declared_length = c.declared;
    if (c.state == webui::BodyState::read_failed) {
        r.body_error = "end of stream";
    }
    const auto answer = send(std::move(r));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    if (c.status != 200) {
        EXPECT_EQ(*answer.headers.find("Content-Type"), "text/plain; charset=utf-8");
    }
}

constexpr std::size_t k_limit = 8 * 1024 * 1024;
using webui::BodyState;

INSTANTIATE_TEST_SUITE_P(
    Table, JsonBody,
    testing::Values(
        BodyCase{"json", "application/json", 2, BodyState::complete, 2, 200, "read 2"},
        BodyCase{"json_with_charset", "Application/JSON; charset=utf-8", 2, BodyState::complete, 2, 200, "read 2"},
        BodyCase{"plus_json", "application/vnd.api+json", 2, BodyState::complete, 2, 200, "read 2"},
        BodyCase{"text_plain", "text/plain", 2, BodyState::complete, 2, 400, "Content type error"},
        BodyCase{"no_content_type", std::nullopt, 2, BodyState::complete, 2, 400, "Content type error"},
        BodyCase{"exactly_the_limit", "application/json", k_limit, BodyState::complete, k_limit, 200, "read 8388608"},
        BodyCase{"declared_one_more", "application/json", 0, BodyState::declared_too_big, k_limit + 1, 413,
                 "JSON payload (8388609 bytes) is larger than allowed (limit: 8388608 bytes)"},
        BodyCase{"grew_past_the_limit", "application/json", 0, BodyState::grew_too_big, std::nullopt, 413,
                 "JSON payload has exceeded limit (8388608 bytes)"},
        BodyCase{"read_failed", "application/json", 0, BodyState::read_failed, 10, 400,
                 "Error that occur during reading payload: end of stream"}),
    [](const auto& tc) { return tc.param.name; });

TEST(ReadJson, ReaderErrorsBecomeDeserializeErrors) {
    webui_test::AppEnv app_env;
    Request r = request("POST", "/x");
    r.headers.add("Content-Type", "application/json");
    webui::RequestContext ctx(r, app_env.env, {}, boost::asio::system_executor());
    const auto reader = [](const webui::json::Value& v) -> webui::json::ReadResult<bool> {
        bool flag = false;
        if (auto e = webui::json::read(v, flag)) {
            return std::unexpected(*e);
        }
        return flag;
    };
    r.body = "tru";
    EXPECT_EQ(webui::read_json(ctx, reader).error().body,
              "Json deserialize error: EOF while parsing a value at line 1 column 3");
    r.body = "1";
    EXPECT_EQ(webui::read_json(ctx, reader).error().body,
              "Json deserialize error: invalid type: integer `1`, expected a boolean at line 1 column 1");
    r.body = "true";
    EXPECT_EQ(webui::read_json(ctx, reader), true);
}

}  // namespace
