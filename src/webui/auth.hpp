// Passwords of the web interface: only their salted Argon2 hash is ever kept.
#pragma once

#include <string>
#include <string_view>

#include "core/app_error.hpp"

namespace webui::auth {

// The PHC text ("$argon2id$v=19$m=...,t=...,p=...$salt$hash") of an Argon2id
// hash of the password, with the RFC 9106 memory-constrained parameters (64 MiB,
// 3 passes, 4 lanes, a 32-byte tag) and a fresh random salt of 16 bytes.
// Error: the hasher's error text.
core::Result<std::string> hash_password(std::string_view password);

}  // namespace webui::auth
