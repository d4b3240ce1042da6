// Reading the web interface's settings.
#include "webui/web_settings.hpp"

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
    s.enabled = configuration::get_bool(config, "webui.enabled").value_or(false);
    s.bind_address = non_empty_or(configuration::get_string(config, "webui.bind_address"), "127.0.0.1");
    if (const auto port = configuration::get_i64(config, "webui.port"); port && *port >= 1 && *port <= 65535) {
        s.port = static_cast<std::uint16_t>(*port);
    }
    s.username = non_empty_or(configuration::get_string(config, "webui.username"), "ferrowisp");
    s.password_hash = configuration::get_string(config, "webui.password_hash").value_or("");
    const auto mode = configuration::get_string(config, "webui.tls_mode");
    if (mode == "off") {
        s.tls_mode.kind = TlsMode::Kind::Off;
    } else if (mode == "custom") {
        s.tls_mode.kind = TlsMode::Kind::Custom;
        s.tls_mode.cert = configuration::get_string(config, "webui.tls_cert_path").value_or("");
        s.tls_mode.key = configuration::get_string(config, "webui.tls_key_path").value_or("");
    }
    return s;
}

}  // namespace webui
