// Registration of the plugin API: which families a plugin gets, in the API's
// order of installation.
#include "plugins/api.hpp"
#include "plugins/log_text.hpp"

#include <limits>

#include "bittorrent/http_client.hpp"
#include "bittorrent/session.hpp"
#include "plugins/detail/api_families.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace plugins::api {

namespace detail {

void add(rhai::Engine& engine, std::string_view name, std::vector<rhai::Kind> kinds,
         std::function<rhai::Value(Args)> fn) {
    engine.register_fn(name, std::move(kinds),
                       [fn = std::move(fn)](Args args) -> rhai::NativeResult { return fn(args); });
}

void add_storing(rhai::Engine& engine, std::string_view name, std::vector<rhai::Kind> kinds,
                 std::function<swarmkeep::base::Status(Args)> fn) {
    engine.register_fn(name, std::move(kinds), [fn = std::move(fn)](Args args) -> rhai::NativeResult {
        if (auto done = fn(args); !done) {
            return std::unexpected(done.error().chain());
        }
        return rhai::Value();
    });
}

rhai::Value unsigned_value(std::uint64_t n) {
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return rhai::Value(static_cast<std::int64_t>(n));
    }
    return rhai::Value(static_cast<double>(n));
}

}  // namespace detail

void register_api(rhai::Engine& engine, const ApiInputs& in) {
    using P = Permission;
    const auto has = [&](P p) { return in.granted.contains(p); };
    detail::install_general(engine, in.config, in.strings, in.plugin);
    if (has(P::read)) {
        detail::install_read(engine, in.service, in.config);
    }
    if (has(P::control)) {
        detail::install_control(engine, in.service);
    }
    if (has(P::remove)) {
        detail::install_remove(engine, in.service);
    }
    if (has(P::control) && has(P::network)) {
        detail::install_trackers(engine, in.service);
    }
    if (has(P::storage)) {
        detail::install_storage(engine, in.service);
    }
    if (has(P::labels)) {
        detail::install_labels(engine, in.service);
    }
    if (has(P::add)) {
        detail::install_add(engine, in.service, in.config, in.plugin);
    }
    if (has(P::execute)) {
        detail::install_execute(engine, in.plugin);
    }
    if (has(P::notify)) {
        detail::install_notify(engine);
    }
    // Built for every plugin, so that a proxy that cannot be used is reported
    // whatever the plugin was granted.
    auto client = bittorrent::session::build_http_client(in.config, in.service->runtime().executor());
    if (!client) {
        swarmkeep::log::error(log_target, "plugin {}: no HTTP client ({}); network is unavailable", log_text(in.plugin),
                              client.error().chain());
    } else {
        if (has(P::network)) {
            detail::install_http_get(engine, in.service, *client);
        }
        if (has(P::network) && has(P::add)) {
            detail::install_add_torrent_url(engine, in.service, *client, in.config, in.plugin);
        }
    }
    if (has(P::data)) {
        detail::install_data(engine, in.config, in.plugin);
    }
    if (has(P::ui)) {
        detail::install_ui(engine, in.plugin);
    }
    detail::install_always(engine, in.plugin);
}

std::string map_string(const rhai::Map& map, std::string_view key) {
    const rhai::Value* v = map.get(key);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace plugins::api
