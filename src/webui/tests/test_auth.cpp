// Web passwords are kept as salted Argon2id hashes in PHC form.
#include "webui/auth.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

namespace {

TEST(HashPassword, VerifiesWithArgon2id) {
    const std::string password = "correct horse \xC3\xA4";
    const auto hash = webui::auth::hash_password(password);
    ASSERT_TRUE(hash.has_value()) << hash.error().chain();
    EXPECT_TRUE(hash->starts_with("$argon2id$v=19$m=65536,t=3,p=4$")) << *hash;
    EXPECT_EQ(argon2id_verify(hash->c_str(), password.data(), password.size()), ARGON2_OK);
    EXPECT_EQ(argon2id_verify(hash->c_str(), "correct horse", 13), ARGON2_VERIFY_MISMATCH);
}

TEST(HashPassword, FreshSaltEachTime) {
    const auto a = webui::auth::hash_password("same password");
    const auto b = webui::auth::hash_password("same password");
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_NE(*a, *b);
    // "$argon2id$v=19$m=65536,t=3,p=4$" + 22 base64 characters of a 16-byte salt + "$" + 43 of a 32-byte tag.
    const auto salt = a->substr(a->rfind('$', a->rfind('$') - 1) + 1);
    EXPECT_EQ(salt.size(), 22u + 1u + 43u);
}

}  // namespace
