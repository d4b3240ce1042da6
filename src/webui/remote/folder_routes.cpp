// The folder picker's routes.
#include "webui/remote/folder_routes.hpp"

#include <optional>
#include <string>

#include "core/configuration.hpp"
#include "core/detail/database_text.hpp"
#include "core/settings.hpp"
#include "core/utils.hpp"
#include "platform/folders.hpp"
#include "webui/remote/folders.hpp"
#include "webui/remote/records.hpp"
#include "webui/remote/remote.hpp"

namespace webui {

namespace asio = boost::asio;

namespace {

// The file system would end the path at a NUL and use another folder.
std::optional<Response> nul_refusal(std::string_view path) {
    if (path.find('\0') == std::string_view::npos) {
        return std::nullopt;
    }
    return text_response(400, "path must not contain a NUL character");
}

Response listing_reply(unsigned status, const std::expected<FolderListing, std::string>& listing) {
    if (!listing) {
        return text_response(400, listing.error());
    }
    return json_response(status, to_json(*listing));
}

// The query as a map of texts: one with a broken escape is refused whole
// rather than read in part.
std::expected<std::optional<std::string>, std::string> query_path(std::string_view query) {
    if (!percent_decode(query, true)) {
        return std::unexpected("invalid percent-encoding");
    }
    return query_value(query, "path");
}

std::expected<PathRequest, std::string> read_path_query(std::string_view query) {
    auto path = query_path(query);
    if (!path) {
        return std::unexpected(std::move(path.error()));
    }
    if (!*path) {
        return std::unexpected("missing field `path`");
    }
    return PathRequest{std::move(**path)};
}

}  // namespace

asio::awaitable<Response> fs_roots(RequestContext& ctx) {
    auto job = [] { return download_root_json(); };
    co_return json_result(co_await ctx.blocking(std::move(job)));
}

asio::awaitable<Response> fs_list(RequestContext& ctx) {
    auto request = query_input(ctx, &read_path_query);
    if (!request) {
        co_return std::move(request.error());
    }
    if (auto refused = nul_refusal(request->path)) {
        co_return std::move(*refused);
    }
    auto job = [path = std::move(request->path)] { return list_folder(path); };
    auto result = co_await ctx.blocking(std::move(job));
    if (!result) {
        co_return std::move(result.error());
    }
    co_return listing_reply(200, *result);
}

asio::awaitable<Response> fs_free(RequestContext& ctx) {
    auto given = query_input(ctx, &query_path);
    if (!given) {
        co_return std::move(given.error());
    }
    std::string target;
    if (*given) {
        target = std::string(core::detail::trim_whitespace(**given));
    }
    if (auto refused = nul_refusal(target)) {
        co_return std::move(*refused);
    }
    auto config = ctx.state().config;
    auto job = [target = std::move(target), config]() mutable {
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
    };
    auto result = co_await ctx.blocking(std::move(job));
    co_return json_result(std::move(result));
}

asio::awaitable<Response> fs_mkdir(RequestContext& ctx) {
    auto request = json_input(ctx, &read_path_request);
    if (!request) {
        co_return std::move(request.error());
    }
    if (auto refused = nul_refusal(request->path)) {
        co_return std::move(*refused);
    }
    auto job = [path = std::move(request->path)] { return make_folder(path); };
    auto result = co_await ctx.blocking(std::move(job));
    if (!result) {
        co_return std::move(result.error());
    }
    co_return listing_reply(201, *result);
}

}  // namespace webui
