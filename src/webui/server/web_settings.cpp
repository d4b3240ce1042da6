// Reading the web interface's settings.
#include "webui/server/web_settings.hpp"

#include "core/settings.hpp"
#include "swarmkeep/base/quote.hpp"

namespace webui {

namespace webui_settings = core::settings::webui;

std::string debug_text(const TlsMode& mode) {
    switch (mode.kind) {
    case TlsMode::Kind::Off:
        return "Off";
    case TlsMode::Kind::SelfSigned:
        return "SelfSigned";
    case TlsMode::Kind::Custom:
        break;
    }
    return "Custom { cert: " + swarmkeep::base::debug_quoted_path(mode.cert) +
           ", key: " + swarmkeep::base::debug_quoted_path(mode.key) + " }";
}

WebSettings WebSettings::load(const core::Configuration& config) {
    WebSettings s;
    const auto mode = webui_settings::tls_mode.get(config);
    if (mode == "off") {
        s.tls.kind = TlsMode::Kind::Off;
    } else if (mode == "custom") {
        s.tls.kind = TlsMode::Kind::Custom;
        s.tls.cert = webui_settings::tls_cert_path.get(config);
        s.tls.key = webui_settings::tls_key_path.get(config);
    }
    s.enabled = webui_settings::enabled.get(config);
    s.bind_address = webui_settings::bind_address.get_non_empty(config);
    s.port = static_cast<std::uint16_t>(webui_settings::port.get_in_range(config));
    s.username = webui_settings::username.get_non_empty(config);
    s.password_hash = webui_settings::password_hash.read(config);
    s.auth_max_failures = static_cast<std::uint32_t>(webui_settings::auth_max_failures.get_clamped(config));
    s.auth_window = std::chrono::seconds(webui_settings::auth_window.get_clamped(config));
    s.auth_block = std::chrono::seconds(webui_settings::auth_block.get_clamped(config));
    s.qbittorrent_api = webui_settings::qbittorrent_api.get(config);
    return s;
}

}  // namespace webui
