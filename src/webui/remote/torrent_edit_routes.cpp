// Peers, trackers, location, rename and tags of one torrent.
#include "webui/remote/torrent_edit_routes.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include "bittorrent/session.hpp"
#include "bittorrent/session_async.hpp"
#include "core/configuration.hpp"
#include "core/detail/database_text.hpp"
#include "core/records.hpp"
#include "core/torrent_records.hpp"
#include "webui/remote/detail_documents.hpp"
#include "webui/remote/records.hpp"
#include "webui/remote/remote.hpp"
#include "webui/remote/settings_routes.hpp"
#include "webui/server/json_write.hpp"

namespace webui {

namespace asio = boost::asio;
namespace database = core::database;

namespace {

constexpr std::string_view k_unusable_tracker = "not a usable tracker URL for that torrent";

template <class T>
std::string json_rows(const std::vector<T>& rows) {
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        out.push_back(to_json(row));
    }
    return json::array(out);
}

std::string trimmed(std::string_view text) { return std::string(core::detail::trim_whitespace(text)); }

// Add and edit answer one refusal for every way they can fail, an unknown
// torrent included, so the job only says whether the change was made.
asio::awaitable<Response> tracker_change(RequestContext& ctx, std::function<bool(const AppState&)> change) {
    auto state = ctx.env().state;
    auto job = [state, change = std::move(change)] { return change(*state); };
    auto changed = co_await ctx.blocking(std::move(job));
    if (!changed) {
        co_return std::move(changed.error());
    }
    if (!*changed) {
        co_return text_response(400, std::string(k_unusable_tracker));
    }
    co_return empty_response(204);
}

// Makes the torrent carry exactly these tags. Every step runs even after one
// failed, so that as much as can be stored is; the first failure is the answer.
std::optional<std::string> replace_tags(const core::Configuration& config, const std::string& hash,
                                        const std::vector<std::string>& wanted) {
    std::optional<std::string> failure;
    const auto note = [&failure, &hash](const core::AppError& error) {
        core::log_write_failure("torrent_tag", hash, error);
        if (!failure) {
            failure = "could not store the tags: " + error.chain();
        }
    };
    const auto& db = config.database();
    auto current = database::torrent_tags(db, hash);
    if (!current) {
        note(current.error());
    } else {
        for (const auto& tag : *current) {
            if (std::ranges::find(wanted, tag.name) == wanted.end()) {
                if (auto removed = database::untag_torrent(db, hash, tag.id); !removed) {
                    note(removed.error());
                }
            }
        }
    }
    for (const auto& name : wanted) {
        auto id = database::tag_id_for_name(db, name);
        if (!id) {
            note(id.error());
            continue;
        }
        if (auto tagged = database::tag_torrent(db, hash, *id); !tagged) {
            note(tagged.error());
        }
    }
    return failure;
}

std::vector<std::string> tag_names(core::Result<std::vector<core::Tag>> tags) {
    std::vector<std::string> names;
    if (tags) {
        for (auto& tag : *tags) {
            names.push_back(std::move(tag.name));
        }
    }
    return names;
}

}  // namespace

std::vector<std::string> normalised_tags(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& name : names) {
        std::string t = trimmed(name);
        if (!t.empty()) {
            out.push_back(std::move(t));
        }
    }
    return out;
}

// --- Peers and trackers

asio::awaitable<Response> get_peers(RequestContext& ctx) {
    std::string target_hash = hash_param(ctx);
    auto job = [](const AppState& state, const std::string& hash) { return json_rows(state.session->peers(hash)); };
    co_return json_result(co_await with_torrent(ctx, std::move(target_hash), std::move(job)));
}

asio::awaitable<Response> get_trackers(RequestContext& ctx) {
    std::string target_hash = hash_param(ctx);
    auto job = [](const AppState& state, const std::string& hash) {
        return json_rows(state.session->tracker_rows(hash, user_language(*state.config)));
    };
    co_return json_result(co_await with_torrent(ctx, std::move(target_hash), std::move(job)));
}

asio::awaitable<Response> add_tracker(RequestContext& ctx) {
    std::string hash = hash_param(ctx);
    auto request = json_input(ctx, &read_tracker_request);
    if (!request) {
        co_return std::move(request.error());
    }
    auto job = [hash = std::move(hash), url = trimmed(request->url), tier = request->tier](const AppState& state) {
        return state.session->contains(hash) &&
               state.session->add_tracker(
                   hash, url,
                   static_cast<std::size_t>(std::min<std::uint64_t>(tier, std::numeric_limits<std::size_t>::max())));
    };
    co_return co_await tracker_change(ctx, std::move(job));
}

asio::awaitable<Response> edit_tracker(RequestContext& ctx) {
    std::string hash = hash_param(ctx);
    auto request = json_input(ctx, &read_tracker_request);
    if (!request) {
        co_return std::move(request.error());
    }
    if (!request->from) {
        co_return text_response(400, "`from` is required when editing a tracker");
    }
    auto job = [hash = std::move(hash), from = std::move(*request->from),
                url = trimmed(request->url)](const AppState& state) {
        return state.session->contains(hash) && state.session->edit_tracker(hash, from, url);
    };
    co_return co_await tracker_change(ctx, std::move(job));
}

asio::awaitable<Response> remove_tracker(RequestContext& ctx) {
    std::string hash = hash_param(ctx);
    auto request = json_input(ctx, &read_tracker_request);
    if (!request) {
        co_return std::move(request.error());
    }
    auto job = [url = std::move(request->url)](const AppState& state, const std::string& h) {
        state.session->remove_tracker(h, url);
    };
    co_return co_await torrent_action(ctx, std::move(hash), std::move(job));
}

// --- Location and rename

asio::awaitable<Response> set_location(RequestContext& ctx) {
    std::string hash = hash_param(ctx);
    auto request = json_input(ctx, &read_location_request);
    if (!request) {
        co_return std::move(request.error());
    }
    // The file system would end the folder at the NUL and look somewhere else.
    if (request->path.find('\0') != std::string::npos) {
        co_return text_response(400, "path must not contain a NUL character");
    }
    // Absolute by the rules of the file system the service runs on.
    if (request->path.empty() || !std::filesystem::path(request->path).is_absolute()) {
        co_return text_response(400, "path must be absolute");
    }
    auto job = [path = std::move(request->path)](const AppState& state, const std::string& h) {
        state.session->set_location(h, path);
    };
    co_return co_await torrent_action(ctx, std::move(hash), std::move(job));
}

asio::awaitable<Response> get_rename(RequestContext& ctx) {
    std::string target_hash = hash_param(ctx);
    auto job = [](const AppState& state, const std::string& hash) {
        return json::Object().boolean("folder", state.session->own_folder(hash).has_value()).text();
    };
    co_return json_result(co_await with_torrent(ctx, std::move(target_hash), std::move(job)));
}

asio::awaitable<Response> rename_torrent(RequestContext& ctx) {
    std::string hash = hash_param(ctx);
    auto request = json_input(ctx, &read_rename_request);
    if (!request) {
        co_return std::move(request.error());
    }
    if (auto refused = check_folder_name(request->name, request->folder)) {
        co_return text_response(400, std::move(*refused));
    }
    // The folder first, then the name in every case: a folder that kept its
    // name (taken, gone, a failed move) still leaves the torrent the name the
    // user typed, and the reply says why, so that the page can offer to go back.
    // The folder's rename waits for the engine: awaited, between the lookup and
    // the job that stores the name.
    auto known = co_await known_torrent(ctx, std::move(hash));
    if (!known) {
        co_return std::move(known.error());
    }
    std::optional<std::string> folder_error;
    if (request->folder) {
        auto rename = bittorrent::session::async_rename_folder(*ctx.state().session, *known, request->name);
        if (auto renamed = co_await std::move(rename); !renamed) {
            folder_error = std::move(renamed.error());
        }
    }
    auto job = [name = std::move(request->name), folder_error](
                   const AppState& state, const std::string& h) -> std::expected<std::string, Response> {
        if (!state.session->set_display_name(h, name)) {
            return std::unexpected(text_response(500, "the name could not be stored"));
        }
        return json::Object().optional_string("folder_error", folder_error).text();
    };
    auto done = co_await with_torrent(ctx, std::move(*known), std::move(job));
    if (!done) {
        co_return std::move(done.error());
    }
    co_return json_result(std::move(*done));
}

// --- Tags

asio::awaitable<Response> get_tags(RequestContext& ctx) {
    std::string target_hash = hash_param(ctx);
    auto job = [](const AppState& state, const std::string& hash) {
        const auto& db = state.config->database();
        TorrentTagsAndLimits reply;
        if (auto limits = database::torrent_share_limits(db, hash)) {
            reply.ratio_limit = limits->ratio_limit;
            reply.seed_time_limit = limits->seed_time_limit;
        }
        reply.all = tag_names(database::list_tags(db));
        reply.on = tag_names(database::torrent_tags(db, hash));
        return to_json(reply);
    };
    co_return json_result(co_await with_torrent(ctx, std::move(target_hash), std::move(job)));
}

asio::awaitable<Response> set_tags(RequestContext& ctx) {
    std::string hash = hash_param(ctx);
    auto request = json_input(ctx, &read_tags_request);
    if (!request) {
        co_return std::move(request.error());
    }
    auto job = [names = normalised_tags(request->tags)](const AppState& state, const std::string& h) {
        return replace_tags(*state.config, h, names);
    };
    auto failed = co_await with_torrent(ctx, std::move(hash), std::move(job));
    if (!failed) {
        co_return std::move(failed.error());
    }
    if (*failed) {
        co_return text_response(500, std::move(**failed));
    }
    co_return empty_response(204);
}

}  // namespace webui
