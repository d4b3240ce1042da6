// The web remote's client-wide and one-torrent routes.
#include "webui/remote/torrent_routes.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include "bittorrent/session_async.hpp"
#include "core/settings.hpp"
#include "webui/remote/documents.hpp"
#include "webui/remote/records.hpp"
#include "webui/remote/remote.hpp"
#include "webui/remote/stored_add.hpp"
#include "webui/server/json_write.hpp"

namespace webui {

namespace asio = boost::asio;
namespace bs = bittorrent::session;

namespace {

constexpr std::string_view k_log_target = "ferrowisp_gui::webui";

// A refusal of the handler's own checks: 400 with its text.
Response refused(std::string text) { return text_response(400, std::move(text)); }

// The 1-based positions as runs: "1-3, 5".
std::string position_runs(const std::vector<std::size_t>& positions) {
    std::string out;
    for (std::size_t i = 0; i < positions.size();) {
        std::size_t j = i;
        while (j + 1 < positions.size() && positions[j + 1] == positions[j] + 1) {
            ++j;
        }
        out += (out.empty() ? "" : ", ") + std::to_string(positions[i]);
        if (j > i) {
            out += "-" + std::to_string(positions[j]);
        }
        i = j + 1;
    }
    return out;
}

// For a batch that is answered with the failure of one of its torrents: which
// of them the client holds now and which it does not, so that it tries again
// only those. Empty for a batch of one, whose message says it all.
std::string batch_account(const std::vector<std::optional<bs::StoredAdd>>& outcomes) {
    if (outcomes.size() < 2) {
        return {};
    }
    std::vector<std::size_t> added;
    std::vector<std::size_t> not_added;
    for (std::size_t n = 0; n < outcomes.size(); ++n) {
        const bool kept = outcomes[n] && outcomes[n]->outcome != bs::StoredAdd::Outcome::refused;
        (kept ? added : not_added).push_back(n + 1);
    }
    return " (added: " + (added.empty() ? std::string("none") : position_runs(added)) +
           "; not added: " + position_runs(not_added) + ")";
}

}  // namespace

// --- Status, list and errors

asio::awaitable<Response> get_session(RequestContext& ctx) {
    auto job = [state = ctx.env().state] {
        const std::uint64_t count =
            state->session ? state->session->shared_torrents(state->session->labels())->size() : 0;
        return to_json(session_status(*state, count));
    };
    co_return json_result(co_await ctx.blocking(std::move(job)));
}

asio::awaitable<Response> get_torrents(RequestContext& ctx) {
    auto job = [state = ctx.env().state] { return torrent_list_json(*state); };
    co_return json_result(co_await ctx.blocking(std::move(job)));
}

asio::awaitable<Response> get_errors(RequestContext& ctx) {
    auto job = [state = ctx.env().state] { return error_list_json(drain_errors(*state)); };
    co_return json_result(co_await ctx.blocking(std::move(job)));
}

// --- Adding and inspecting

asio::awaitable<Response> add_torrents(RequestContext& ctx) {
    auto batch = json_input(ctx, &read_add_batch);
    if (!batch) {
        co_return std::move(batch.error());
    }
    if (const std::size_t limit = ctx.env().add_batch_limit; batch->size() > limit) {
        co_return text_response(413, "at most " + std::to_string(limit) + " torrents can be added at once (" +
                                         std::to_string(batch->size()) + " given)");
    }
    // Every entry is checked (and its file decoded) before anything is added.
    auto sources = validate_batch(*batch);
    if (!sources) {
        co_return refused(std::move(sources.error()));
    }
    std::vector<std::pair<bs::TorrentSource, bs::AddTorrentOptions>> torrents;
    torrents.reserve(sources->size());
    for (std::size_t n = 0; n < sources->size(); ++n) {
        torrents.emplace_back(std::move((*sources)[n]), (*batch)[n].options());
    }
    const std::size_t count = torrents.size();
    // Acknowledged only once stored: a crash right after the 202 loses nothing.
    // Every entry is tried, in order; the first one the service refused or did
    // not store in time is the answer. One not stored in time is taken back when
    // it lands, so that the failure the answer reports is what the client keeps.
    const auto bound = ctx.env().add_store_bound;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto added = co_await add_when_stored(ctx, std::move(torrents), deadline, k_log_target, "web remote");
    if (!added) {
        co_return std::move(added.error());
    }
    // Each entry with an outcome is answered as added, whichever entry the
    // answer names as failed.
    added->answer.answered(true);
    // Those the service held already, so that the client does not report them
    // as added.
    std::vector<std::string> present;
    for (std::size_t n = 0; n < added->outcomes.size(); ++n) {
        const auto& outcome = added->outcomes[n];
        const std::string prefix = "torrent " + std::to_string(n + 1) + ": ";
        if (!outcome) {
            const auto seconds = std::chrono::ceil<std::chrono::seconds>(bound).count();
            co_return text_response(503, prefix + "the torrent was not stored within " + std::to_string(seconds) +
                                             " seconds and is not added; try again" + batch_account(added->outcomes));
        }
        if (outcome->outcome == bs::StoredAdd::Outcome::refused) {
            co_return refused(prefix + "could not add the torrent: " + outcome->error + batch_account(added->outcomes));
        }
        if (outcome->outcome == bs::StoredAdd::Outcome::already_present) {
            present.push_back(outcome->info_hash);
        }
    }
    json::Object reply;
    reply.unsigned_integer("count", count).string("status", "accepted");
    if (!present.empty()) {
        reply.raw("already_present", json::string_array(present));
    }
    co_return json_response(202, reply.text());
}

asio::awaitable<Response> inspect_torrents(RequestContext& ctx) {
    auto batch = json_input(ctx, &read_inspect_batch);
    if (!batch) {
        co_return std::move(batch.error());
    }
    auto job = [batch = std::move(*batch)]() -> std::expected<std::string, Response> {
        auto results = inspect_batch(batch);
        if (!results) {
            return std::unexpected(refused(std::move(results.error())));
        }
        std::vector<std::string> texts;
        texts.reserve(results->size());
        for (const auto& result : *results) {
            texts.push_back(to_json(result));
        }
        return json::array(texts);
    };
    auto answer = co_await ctx.blocking(std::move(job));
    if (!answer) {
        co_return std::move(answer.error());
    }
    co_return json_result(std::move(*answer));
}

// --- Control

asio::awaitable<Response> delete_torrent(RequestContext& ctx) {
    auto hash = hash_param(ctx);
    auto delete_files = query_input(ctx, &read_delete_files);
    if (!delete_files) {
        co_return std::move(delete_files.error());
    }
    co_return co_await awaited_action(ctx, std::move(hash), [files = *delete_files](bs::Session& s, std::string h) {
        return bs::async_remove_torrents(s, {std::move(h)}, files);
    });
}

asio::awaitable<Response> pause_torrent(RequestContext& ctx) {
    co_return co_await awaited_action(ctx, hash_param(ctx),
                                      [](bs::Session& s, std::string h) { return bs::async_pause(s, std::move(h)); });
}

asio::awaitable<Response> resume_torrent(RequestContext& ctx) {
    co_return co_await awaited_action(ctx, hash_param(ctx),
                                      [](bs::Session& s, std::string h) { return bs::async_resume(s, std::move(h)); });
}

asio::awaitable<Response> queue_torrent(RequestContext& ctx) {
    auto hash = hash_param(ctx);
    auto body = json_input(ctx, &read_queue_request);
    if (!body) {
        co_return std::move(body.error());
    }
    co_return co_await torrent_action(
        ctx, std::move(hash),
        [to = body->to](const AppState& state, const std::string& h) { state.session->queue_move(h, to); });
}

asio::awaitable<Response> reannounce_torrent(RequestContext& ctx) {
    co_return co_await awaited_action(
        ctx, hash_param(ctx), [](bs::Session& s, std::string h) { return bs::async_reannounce(s, std::move(h)); });
}

asio::awaitable<Response> get_magnet(RequestContext& ctx) {
    // Found through the list, byte for byte, so only the text the list shows names it.
    auto job = [state = ctx.env().state, hash = hash_param(ctx)]() -> std::expected<std::string, Response> {
        const auto summary = state->session ? state->session->torrent(hash) : std::nullopt;
        if (!summary) {
            return std::unexpected(no_torrent_response());
        }
        return json::Object().string("magnet", bs::magnet_uri(hash, summary->name)).text();
    };
    auto answer = co_await ctx.blocking(std::move(job));
    if (!answer) {
        co_return std::move(answer.error());
    }
    co_return json_result(std::move(*answer));
}

// --- Share limits and alternative speed

asio::awaitable<Response> set_limits(RequestContext& ctx) {
    auto hash = hash_param(ctx);
    auto body = json_input(ctx, &read_limits_request);
    if (!body) {
        co_return std::move(body.error());
    }
    auto job = [limits = *body](const AppState& state, const std::string& h) -> std::optional<Response> {
        if (limits.ratio && !state.session->set_ratio_limit(h, *limits.ratio)) {
            return text_response(500, "the ratio limit could not be stored");
        }
        if (limits.seed_minutes && !state.session->set_seed_time_limit(h, *limits.seed_minutes)) {
            return text_response(500, "the seeding time limit could not be stored");
        }
        return std::nullopt;
    };
    auto failed = co_await with_torrent(ctx, std::move(hash), std::move(job));
    if (!failed) {
        co_return std::move(failed.error());
    }
    if (*failed) {
        co_return std::move(**failed);
    }
    co_return empty_response(204);
}

asio::awaitable<Response> set_alt_speed(RequestContext& ctx) {
    auto body = json_input(ctx, &read_alt_speed_request);
    if (!body) {
        co_return std::move(body.error());
    }
    auto job = [state = ctx.env().state, enabled = body->enabled] {
        return state->config && core::settings::speed::alt_enabled.write(*state->config, enabled);
    };
    auto stored = co_await ctx.blocking(std::move(job));
    if (!stored) {
        co_return std::move(stored.error());
    }
    if (!*stored) {
        co_return text_response(500, "the setting could not be stored");
    }
    co_return empty_response(204);
}

}  // namespace webui
