// The web remote's handler conventions.
#include "webui/remote/remote.hpp"

#include "core/settings.hpp"
#include "swarmkeep/base/log.hpp"
#include "webui/server/detail/blocking.hpp"

namespace webui {

i18n::Translations user_language(const core::Configuration& config) {
    const std::string locale = core::settings::locale_name.get(config);
    return i18n::load_translations(i18n::default_lang_dir(), locale.empty() ? "en-US" : locale);
}

i18n::Translations user_language(const AppState& state) {
    return state.config ? user_language(*state.config) : i18n::load_translations(i18n::default_lang_dir(), "en-US");
}

namespace {

constexpr std::string_view k_target = "ferrowisp_gui::webui";

}  // namespace

Response no_torrent_response() { return text_response(404, std::string(k_no_torrent)); }

std::string hash_param(const RequestContext& ctx) { return std::string(ctx.param("hash")); }

std::expected<std::uint64_t, Response> index_param(const RequestContext& ctx, std::string_view name) {
    const std::string_view text = ctx.param(name);
    if (auto value = parse_unsigned(text)) {
        return *value;
    }
    return std::unexpected(text_response(404, "can not parse \"" + std::string(text) + "\" to a u64"));
}

Response refused_body(const RequestContext& ctx, Response refusal) {
    swarmkeep::log::debug(k_target, "refused the body of {}: {}", ctx.request().path, refusal.body);
    return refusal;
}

boost::asio::awaitable<std::expected<std::string, Response>> known_torrent(const RequestContext& ctx,
                                                                           std::string hash) {
    auto lookup = [](const AppState&, const std::string& h) { return h; };
    co_return co_await with_torrent(ctx, std::move(hash), std::move(lookup));
}

Response json_result(std::expected<std::string, Response> result) {
    if (!result) {
        return std::move(result.error());
    }
    return json_response(200, std::move(*result));
}

}  // namespace webui
