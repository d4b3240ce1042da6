// Announce tokens from a rotating secret.
#include "swarmkeep/dht/detail/tokens.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <stdexcept>

#include "swarmkeep/bencode/sha.hpp"

namespace swarmkeep_dht::detail {

TokenIssuer::TokenIssuer(TimePoint now) : m_current(fresh_secret()), m_previous(fresh_secret()), m_rotated(now) {}

TokenIssuer::Secret TokenIssuer::fresh_secret() {
    Secret s{};
    if (RAND_bytes(s.data(), static_cast<int>(s.size())) != 1) {
        throw std::runtime_error("the system random generator failed");
    }
    return s;
}

void TokenIssuer::rotate_until(TimePoint now) {
    if (now - m_rotated < token_rotation) {
        return;
    }
    if (now - m_rotated >= 2 * token_rotation) {
        // Two periods passed unseen: every token given out so far has expired.
        m_previous = fresh_secret();
    } else {
        m_previous = m_current;
    }
    m_current = fresh_secret();
    m_rotated = now;
}

std::string TokenIssuer::token_for(const Secret& secret, const IpAddr& ip) {
    swarmkeep_bencode::Sha1 sha;
    sha.update(swarmkeep_bencode::ByteView(reinterpret_cast<const std::byte*>(secret.data()), secret.size()));
    const std::size_t ip_size = ip.is_v4() ? 4 : 16;
    sha.update(swarmkeep_bencode::ByteView(reinterpret_cast<const std::byte*>(ip.bytes().data()), ip_size));
    const auto digest = sha.finish();
    return std::string(reinterpret_cast<const char*>(digest.bytes().data()), token_size);
}

std::string TokenIssuer::make(const IpAddr& ip, TimePoint now) {
    rotate_until(now);
    return token_for(m_current, ip);
}

bool TokenIssuer::check(std::string_view token, const IpAddr& ip, TimePoint now) {
    rotate_until(now);
    if (token.size() != token_size) {
        return false;
    }
    const auto equal = [&](const Secret& s) {
        const std::string expected = token_for(s, ip);
        return CRYPTO_memcmp(expected.data(), token.data(), token_size) == 0;
    };
    return equal(m_current) || equal(m_previous);
}

}  // namespace swarmkeep_dht::detail
