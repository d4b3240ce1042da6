// The web interface's settings as the server and the command line read them,
// with their defaults and clamps applied.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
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
    std::string bind_address = "127.0.0.1";
    std::uint16_t port = 8443;
    std::string username = "ferrowisp";
    // The stored PHC text, unchecked; none when no password is stored.
    std::optional<std::string> password_hash;
    TlsMode tls;
    // Failed logins counted over this window (1 s .. 1 day) lock the client out
    // for auth_block (1 s .. 1 week) once there are auth_max_failures (0 .. 1000;
    // 0 switches the lockout off).
    std::chrono::seconds auth_window{60};
    std::chrono::seconds auth_block{3600};
    std::uint32_t auth_max_failures = 5;
    // Also answer the compatibility API under "/api/v2".
    bool qbittorrent_api = false;

    // Reads webui.*: enabled false when absent; bind address "127.0.0.1" and
    // user name "ferrowisp" when absent or empty; the port when in 1..65535,
    // else 8443; tls "off" or "custom" (with the cert and key paths), anything
    // else self-signed; the lockout numbers clamped into their ranges. Never
    // fails.
    static WebSettings load(const core::Configuration& config);

    friend bool operator==(const WebSettings&, const WebSettings&) = default;
};

}  // namespace webui
