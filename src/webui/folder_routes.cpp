// The folder picker's routes.
#include "webui/folder_routes.hpp"

#include <optional>
#include <string>

#include "core/configuration.hpp"
#include "core/detail/database_text.hpp"
#include "core/settings.hpp"
#include "core/utils.hpp"
#include "platform/folders.hpp"
#include "webui/folders.hpp"
#include "webui/records.hpp"

namespace webui {

namespace asio = boost::asio;

namespace {

Response listing_reply(unsigned status, const std::expected<FolderListing, std::string>& listing) {
    if (!listing) {
        return text_response(400, listing.error());
    }
    return json_response(status, to_json(*listing));
}

// The pairs of the query string, checked for broken escapes: a query that does
// not decode is refused as a whole rather than read in part.
std::optional<std::string> query_error(std::string_view query) {
    if (!percent_decode(query, true)) {
        return "Query deserialize error: invalid percent-encoding";
    }
    return std::nullopt;
}

}  // namespace

asio::awaitable<Response> fs_roots(RequestContext& ctx) {
    auto result = co_await ctx.blocking([] { return download_root_json(); });
    if (!result) {
        co_return std::move(result.error());
    }
    co_return json_response(200, std::move(*result));
}

asio::awaitable<Response> fs_list(RequestContext& ctx) {
    if (auto refused = query_error(ctx.request().query)) {
        co_return text_response(400, std::move(*refused));
    }
    auto path = query_value(ctx.request().query, "path");
    if (!path) {
        co_return text_response(400, "Query deserialize error: missing field `path`");
    }
    auto result = co_await ctx.blocking([path = std::move(*path)] { return list_folder(path); });
    if (!result) {
        co_return std::move(result.error());
    }
    co_return listing_reply(200, *result);
}

asio::awaitable<Response> fs_free(RequestContext& ctx) {
    if (auto refused = query_error(ctx.request().query)) {
        co_return text_response(400, std::move(*refused));
    }
    std::string target;
    if (auto given = query_value(ctx.request().query, "path")) {
        target = std::string(core::detail::trim_whitespace(*given));
    }
    auto config = ctx.state().config;
    auto result = co_await ctx.blocking([target = std::move(target), config]() mutable {
        if (target.empty() && config) {
            target = core::settings::default_save_path.read(*config).value_or(std::string());
        }
        if (target.empty()) {
            target = platform::downloads_dir().string();
        }
        std::optional<std::uint64_t> free;
        if (auto space = core::utils::free_space(target)) {
            free = space->available;
        }
        return free_space_json(free);
    });
    if (!result) {
        co_return std::move(result.error());
    }
    co_return json_response(200, std::move(*result));
}

asio::awaitable<Response> fs_mkdir(RequestContext& ctx) {
    auto request = read_json(ctx, &read_path_request);
    if (!request) {
        co_return std::move(request.error());
    }
    auto result = co_await ctx.blocking([path = std::move(request->path)] { return make_folder(path); });
    if (!result) {
        co_return std::move(result.error());
    }
    co_return listing_reply(201, *result);
}

}  // namespace webui
