// What every handler of the web remote shares: taking its inputs (the torrent
// in the path, a file index, a JSON body, a query string) with their refusals,
// the per-torrent lookup on the blocking pool and the 204 of an action.
//
// A handler takes its inputs first, in order, and answers the first refusal
// before any work starts; only then does it submit its one blocking job.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "bittorrent/session.hpp"
#include "core/i18n.hpp"
#include "webui/server/app.hpp"

namespace webui {

inline constexpr std::string_view k_no_torrent = "no torrent with that info hash";

// 404 "no torrent with that info hash".
[[nodiscard]] Response no_torrent_response();

// The texts of the user's language (the setting locale_name, "en-US" when it
// is unset or there are no settings), read afresh on every call so that a
// change shows at once.
[[nodiscard]] i18n::Translations user_language(const core::Configuration& config);
[[nodiscard]] i18n::Translations user_language(const AppState& state);

// The `{hash}` path parameter, unchanged (no trimming, no case folding).
[[nodiscard]] std::string hash_param(const RequestContext& ctx);

// The path parameter `name` as an unsigned decimal; 404 "can not parse "
// + the segment in double quotes + " to a u64" when it does not read as one.
[[nodiscard]] std::expected<std::uint64_t, Response> index_param(const RequestContext& ctx, std::string_view name);

// Logs a refused body at debug level with the request's path; the refusal passes through.
[[nodiscard]] Response refused_body(const RequestContext& ctx, Response refusal);

// The JSON body read into the route's record (see read_json), with the refusal logged.
template <class Reader>
auto json_input(const RequestContext& ctx, Reader reader) -> decltype(read_json(ctx, std::move(reader))) {
    auto record = read_json(ctx, std::move(reader));
    if (!record) {
        return std::unexpected(refused_body(ctx, std::move(record.error())));
    }
    return record;
}

// The query string read into the route's record by `reader` (query text ->
// record or the parser's description): 400 "Query deserialize error: " + the
// description when it does not read.
template <class Reader>
auto query_input(const RequestContext& ctx, Reader reader)
    -> std::expected<typename std::invoke_result_t<Reader, std::string_view>::value_type, Response> {
    auto record = reader(std::string_view(ctx.request().query));
    if (!record) {
        return std::unexpected(text_response(400, "Query deserialize error: " + record.error()));
    }
    return std::move(*record);
}

// What a per-torrent job gets: the state (service and settings, shared) and
// the `{hash}` text.
template <class Job>
using TorrentJobResult = std::invoke_result_t<Job&, const AppState&, const std::string&>;

namespace detail {
struct TorrentAbsent {};
}  // namespace detail

// Runs job(state, hash) as one job on the blocking pool after the service has
// said it knows the torrent (Session::contains with the text unchanged). Not
// run when it does not: 404 "no torrent with that info hash"; the pool failing
// gives the 500 of blocking_pool_failure(). No lock is held between the lookup
// and the job, so the job handles a torrent that went away in between.
template <class Job>
boost::asio::awaitable<std::expected<TorrentJobResult<Job>, Response>> with_torrent(const RequestContext& ctx,
                                                                                    std::string hash, Job job) {
    using R = TorrentJobResult<Job>;
    auto lookup = [state = ctx.env().state, hash = std::move(hash),
                   job = std::move(job)]() mutable -> std::expected<R, detail::TorrentAbsent> {
        if (!state->session || !state->session->contains(hash)) {
            return std::unexpected(detail::TorrentAbsent{});
        }
        if constexpr (std::is_void_v<R>) {
            job(*state, hash);
            return {};
        } else {
            return job(*state, hash);
        }
    };
    auto result = co_await ctx.blocking(std::move(lookup));
    if (!result) {
        co_return std::unexpected(std::move(result.error()));
    }
    if (!*result) {
        co_return std::unexpected(no_torrent_response());
    }
    if constexpr (std::is_void_v<R>) {
        co_return std::expected<void, Response>{};
    } else {
        co_return std::move(**result);
    }
}

// with_torrent for a job that changes something and has no value: 204 with an
// empty body once it ran, or the lookup's refusal.
template <class Job>
requires std::is_void_v<TorrentJobResult<Job>> boost::asio::awaitable<Response> torrent_action(
    const RequestContext& ctx, std::string hash, Job job) {
    auto done = co_await with_torrent(ctx, std::move(hash), std::move(job));
    if (!done) {
        co_return std::move(done.error());
    }
    co_return empty_response(204);
}

// The `{hash}` text once the service has said it knows the torrent (the lookup
// of with_torrent as the one job), or the lookup's refusal.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, Response>> known_torrent(const RequestContext& ctx,
                                                                                         std::string hash);

// torrent_action for a command the engine carries out (bittorrent/session_async.hpp):
// after the lookup, the handler awaits command(session, hash) without holding a
// thread, and answers 204 once the engine has done it.
template <class Command>
boost::asio::awaitable<Response> awaited_action(const RequestContext& ctx, std::string hash, Command command) {
    auto known = co_await known_torrent(ctx, std::move(hash));
    if (!known) {
        co_return std::move(known.error());
    }
    auto done = command(*ctx.state().session, std::move(*known));
    co_await std::move(done);
    co_return empty_response(204);
}

// A JSON text as the 200 answer, or the refusal it carries.
[[nodiscard]] Response json_result(std::expected<std::string, Response> result);

}  // namespace webui
