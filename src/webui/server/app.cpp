// The application pipeline and the JSON body reader.
#include "webui/server/app.hpp"

#include <boost/asio/this_coro.hpp>

#include "webui/qbt/qbt.hpp"
#include "webui/server/auth_layer.hpp"

namespace webui {

namespace asio = boost::asio;

namespace {

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// A media type whose subtype is "json" or carries the suffix "+json".
bool is_json_media_type(const std::string* content_type) {
    if (content_type == nullptr) {
        return false;
    }
    const std::string essence =
        lower_ascii(trim_blanks(std::string_view(*content_type).substr(0, content_type->find(';'))));
    const auto slash = essence.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == essence.size()) {
        return false;
    }
    const std::string_view subtype = std::string_view(essence).substr(slash + 1);
    return subtype == "json" || subtype.ends_with("+json");
}

}  // namespace

Response blocking_pool_failure() { return text_response(500, "Blocking thread pool is shut down unexpectedly"); }

std::string_view RequestContext::param(std::string_view name) const {
    for (const auto& [key, value] : m_params) {
        if (key == name) {
            return value;
        }
    }
    return {};
}

std::expected<std::string_view, Response> json_body(const RequestContext& ctx) {
    const Request& request = ctx.request();
    if (!is_json_media_type(request.headers.find("Content-Type"))) {
        return std::unexpected(text_response(400, "Content type error"));
    }
    const std::size_t limit = ctx.env().json_limit;
    const auto too_big_declared = [&](std::uint64_t declared) {
        return text_response(413, "JSON payload (" + std::to_string(declared) +
                                      " bytes) is larger than allowed (limit: " + std::to_string(limit) + " bytes)");
    };
    const auto too_big_read = [&] {
        return text_response(413, "JSON payload has exceeded limit (" + std::to_string(limit) + " bytes)");
    };
    switch (request.body_state) {
    case BodyState::declared_too_big:
        return std::unexpected(too_big_declared(request.declared_length.value_or(0)));
    case BodyState::grew_too_big:
        return std::unexpected(too_big_read());
    case BodyState::read_failed:
        return std::unexpected(text_response(400, "Error that occur during reading payload: " + request.body_error));
    case BodyState::complete:
        break;
    }
    if (request.declared_length && *request.declared_length > limit) {
        return std::unexpected(too_big_declared(*request.declared_length));
    }
    if (request.body.size() > limit) {
        return std::unexpected(too_big_read());
    }
    return std::string_view(request.body);
}

App::App(AppEnvironment env) : m_env(std::move(env)) {}

asio::awaitable<std::optional<Response>> App::authenticate(Request& request) const {
    co_return co_await auth::middleware(request, m_env);
}

BodyLimit App::body_limit(const Request& request) const {
    if (const auto own = m_router.body_limit(request.path)) {
        return BodyLimit{*own, true};
    }
    return BodyLimit{m_env.json_limit, false};
}

asio::awaitable<Response> App::respond(Request& request) const {
    Response response;
    auto match = m_router.match(request.method, request.path);
    if (!match) {
        response = empty_response(404);
    } else {
        RequestContext ctx(request, m_env, std::move(match->params), co_await asio::this_coro::executor);
        response = co_await (*match->handler)(ctx);
    }
    // The default-header layer: every routed answer, the router's 404 included.
    if (!response.headers.contains("X-Content-Type-Options")) {
        response.headers.add("X-Content-Type-Options", "nosniff");
    }
    co_return response;
}

asio::awaitable<Response> App::handle(Request& request) const {
    if (auto refused = co_await authenticate(request)) {
        co_return std::move(*refused);
    }
    co_return co_await respond(request);
}

std::unique_ptr<App> app(const AppEnvironment& env) {
    auto application = std::make_unique<App>(env);
    if (env.session_ids) {
        qbt::routes(application->router(), env);
    }
    remote_routes(application->router());
    if (env.extra_routes) {
        env.extra_routes(application->router());
    }
    return application;
}

}  // namespace webui
