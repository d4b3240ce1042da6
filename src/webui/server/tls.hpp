// The web interface's TLS material: a self-signed certificate made once and kept
// in the profile folder, or the user's own certificate and key, turned into a
// ready server configuration (TLS 1.2 and 1.3, no client certificates, the
// application protocol "http/1.1" only).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/app_error.hpp"

namespace webui::tls {

// A built TLS server configuration; shared by the server's workers.
class ServerConfig;
using ServerConfigPtr = std::shared_ptr<ServerConfig>;

inline constexpr std::string_view k_cert_file = "webui-cert.pem";
inline constexpr std::string_view k_key_file = "webui-key.pem";

// The profile folder's webui-cert.pem and webui-key.pem, generated first when
// either is missing, and generated again (with the warning "cached web
// certificate unusable (...) - regenerating") when they do not load.
core::Result<ServerConfigPtr> load_or_generate(const std::filesystem::path& profile_folder);

// The user's PEM files: every certificate of the certificate file, in order,
// as the chain, and the first private key (PKCS#8, PKCS#1 RSA or SEC1 EC) of the
// key file. Errors, checked in this order: "cannot read certificate {path}",
// "cannot read private key {path}" (with the file error), "certificate file
// contains no valid PEM certificate" (with the PEM error), "certificate file
// contains no certificate", "private key file contains no private key",
// "private key file is not valid PEM" (with the PEM error), "certificate and
// private key do not match" (with the library's error).
core::Result<ServerConfigPtr> load_custom(const std::filesystem::path& cert, const std::filesystem::path& key);

// A new ECDSA P-256 key and a certificate for "localhost", 127.0.0.1, ::1 and the
// machine name, valid from 1975 to 4096, written as PEM: the certificate to
// `cert`, then the key (owner-only) to `key`, each through a temporary file
// and a rename so that a failed write leaves the old file whole. Errors: "failed
// to generate a self-signed certificate", "cannot write certificate to {path}",
// "cannot write private key to {path}", each with its cause.
core::Status generate_self_signed(const std::filesystem::path& cert, const std::filesystem::path& key);

// COMPUTERNAME when set and UTF-8, else HOSTNAME likewise; "ferrowisp" when the
// chosen value is empty or neither is usable.
[[nodiscard]] std::string machine_name();

}  // namespace webui::tls

namespace webui {

// The SHA-256 of the first certificate in a PEM file, as 32 upper-case hex pairs
// joined by ":"; none when the file cannot be read or holds no certificate
// before its first malformed section.
[[nodiscard]] std::optional<std::string> certificate_fingerprint(const std::filesystem::path& pem_file);

}  // namespace webui
