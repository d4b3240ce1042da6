// Argon2id password hashing in the PHC string form.
#include "webui/auth.hpp"

#include <array>
#include <cstdint>
#include <string>

#include <argon2.h>
#include <openssl/rand.h>

namespace webui::auth {

namespace {

// RFC 9106, section 4, second recommended option (for settings where 2 GiB per
// hash is too much): Argon2id, t = 3, m = 64 MiB, p = 4, 128-bit salt, 256-bit tag.
constexpr std::uint32_t time_cost = 3;
constexpr std::uint32_t memory_kib = 65536;
constexpr std::uint32_t lanes = 4;
constexpr std::size_t salt_length = 16;
constexpr std::size_t tag_length = 32;

}  // namespace

core::Result<std::string> hash_password(std::string_view password) {
    std::array<unsigned char, salt_length> salt{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
        return core::fail("could not draw a random salt");
    }
    std::string encoded(argon2_encodedlen(time_cost, memory_kib, lanes, salt_length, tag_length, Argon2_id), '\0');
    const int rc = argon2id_hash_encoded(time_cost, memory_kib, lanes, password.data(), password.size(), salt.data(),
                                         salt.size(), tag_length, encoded.data(), encoded.size());
    if (rc != ARGON2_OK) {
        return core::fail(argon2_error_message(rc));
    }
    encoded.resize(encoded.find('\0'));
    return encoded;
}

}  // namespace webui::auth
