// The web interface's settings as the server and the command line read them,
// with their defaults and clamps applied.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/configuration.hpp"

namespace webui {

struct TlsMode {
    enum class Kind : unsigned char {
        Off,         // plain HTTP
        SelfSigned,  // a certificate the program makes for itself
        Custom,      // the user's certificate and key files
    };
    Kind kind = Kind::SelfSigned;
    std::filesystem::path cert;  // Custom only
    std::filesystem::path key;   // Custom only

    friend bool operator==(const TlsMode&, const TlsMode&) = default;
};

// The mode in its debug form: "Off", "SelfSigned", or
// "Custom { cert: \"...\", key: \"...\" }" with the paths quoted and escaped.
[[nodiscard]] std::string debug_text(const TlsMode& mode);

struct WebSettings {
    bool enabled = false;
    std::string bind_address;
    std::uint16_t port = 8443;
    std::string username;
    std::string password_hash;  // a PHC text; empty when no password is set
    TlsMode tls_mode;

    // Reads webui.*: enabled false when absent; bind address "127.0.0.1" and
    // user name "ferrowisp" when absent or empty; the port when in 1..65535,
    // else 8443; tls_mode "off" or "custom" (with the cert and key paths),
    // anything else self-signed. Never fails.
    static WebSettings load(const core::Configuration& config);
};

}  // namespace webui
