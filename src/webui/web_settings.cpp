// Reading the web interface's settings.
#include "webui/web_settings.hpp"

#include <algorithm>

#include "core/debug_text.hpp"

namespace webui {

namespace configuration = core::configuration;

namespace {

std::string non_empty_or(std::optional<std::string> value, std::string_view fallback) {
    if (!value || value->empty()) {
        return std::string(fallback);
    }
    return std::move(*value);
}

std::int64_t clamped(std::optional<std::int64_t> value, std::int64_t fallback, std::int64_t low, std::int64_t high) {
    return std::clamp(value.value_or(fallback), low, high);
}

}  // namespace

std::string debug_text(const TlsMode& mode) {
    switch (mode.kind) {
        case TlsMode::Kind::Off:
            return "Off";
        case TlsMode::Kind::SelfSigned:
            return "SelfSigned";
        case TlsMode::Kind::Custom:
            break;
    }
    return "Custom { cert: " + core::debug_quoted(mode.cert.string()) +
           ", key: " + core::debug_quoted(mode.key.string()) + " }";
}

WebSettings WebSettings::load(const core::Configuration& config) {
    WebSettings s;
    const auto mode = configuration::get_string(config, "webui.tls_mode");
    if (mode == "off") {
        s.tls.kind = TlsMode::Kind::Off;
    } else if (mode == "custom") {
        s.tls.kind = TlsMode::Kind::Custom;
        s.tls.cert = configuration::get_string(config, "webui.tls_cert_path").value_or("");
        s.tls.key = configuration::get_string(config, "webui.tls_key_path").value_or("");
    }
    s.enabled = configuration::get_bool(config, "webui.enabled").value_or(false);
    s.bind_address = non_empty_or(configuration::get_string(config, "webui.bind_address"), "127.0.0.1");
    if (const auto port = configuration::get_i64(config, "webui.port"); port && *port >= 1 && *port <= 65535) {
        s.port = static_cast<std::uint16_t>(*port);
    }
    s.username = non_empty_or(configuration::get_string(config, "webui.username"), "ferrowisp");
    s.password_hash = configuration::get_string(config, "webui.password_hash");
    s.auth_max_failures =
        static_cast<std::uint32_t>(clamped(configuration::get_i64(config, "webui.auth_max_failures"), 5, 0, 1000));
    s.auth_window = std::chrono::seconds(clamped(configuration::get_i64(config, "webui.auth_window"), 60, 1, 86400));
    s.auth_block = std::chrono::seconds(clamped(configuration::get_i64(config, "webui.auth_block"), 3600, 1, 604800));
    s.qbittorrent_api = configuration::get_bool(config, "webui.qbittorrent_api").value_or(false);
    return s;
}

}  // namespace webui
