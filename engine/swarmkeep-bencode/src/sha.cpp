// Digests over OpenSSL's EVP interface. The algorithms are fetched once per
// process; OpenSSL failures here can only mean memory exhaustion or a broken
// installation, which no caller could handle, so they end the process.
#include "swarmkeep/bencode/sha.hpp"

#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>

namespace swarmkeep_bencode {

namespace {

[[noreturn]] void digest_failure() {
    std::fputs("fatal: OpenSSL digest failed\n", stderr);
    std::abort();
}

template <class Digest>
const EVP_MD* algorithm() {
    static const EVP_MD* const md = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, Digest::size == 20 ? "SHA1" : "SHA256", nullptr);
        if (fetched == nullptr) {
            digest_failure();
        }
        return fetched;
    }();
    return md;
}

template <class Digest>
Digest one_shot(ByteView data) {
    Digest out;
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, algorithm<Digest>(),
                   nullptr) != 1 ||
        len != Digest::size) {
        digest_failure();
    }
    return out;
}

}  // namespace

Id20 sha1(ByteView data) { return one_shot<Id20>(data); }
Id32 sha256(ByteView data) { return one_shot<Id32>(data); }

template <class Digest>
struct Hasher<Digest>::Context {
    EVP_MD_CTX* ctx = nullptr;
    ~Context() { EVP_MD_CTX_free(ctx); }
};

template <class Digest>
Hasher<Digest>::Hasher() : m_ctx(std::make_unique<Context>()) {
    m_ctx->ctx = EVP_MD_CTX_new();
    if (m_ctx->ctx == nullptr || EVP_DigestInit_ex2(m_ctx->ctx, algorithm<Digest>(), nullptr) != 1) {
        digest_failure();
    }
}

template <class Digest>
Hasher<Digest>::~Hasher() = default;
template <class Digest>
Hasher<Digest>::Hasher(Hasher&&) noexcept = default;
template <class Digest>
Hasher<Digest>& Hasher<Digest>::operator=(Hasher&&) noexcept = default;

template <class Digest>
void Hasher<Digest>::update(ByteView data) {
    if (!data.empty() && EVP_DigestUpdate(m_ctx->ctx, data.data(), data.size()) != 1) {
        digest_failure();
    }
}

template <class Digest>
Digest Hasher<Digest>::finish() {
    Digest out;
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(m_ctx->ctx, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
        len != Digest::size || EVP_DigestInit_ex2(m_ctx->ctx, nullptr, nullptr) != 1) {
        digest_failure();
    }
    return out;
}

template class Hasher<Id20>;
template class Hasher<Id32>;

}  // namespace swarmkeep_bencode
