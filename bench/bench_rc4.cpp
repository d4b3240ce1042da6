// The RC4 keystream of message stream encryption: our cipher in place and as a
// copy (the writer's path), over the sizes the peer streams hand it, next to
// OpenSSL's RC4 from its legacy provider when that provider loads.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "bittorrent/rc4.hpp"

namespace {

using bittorrent::mse::Rc4;

const std::vector<std::byte> key(20, std::byte{0x5A});

void sizes(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(16 * 1024)->Arg(256 * 1024); }

void BM_Rc4InPlace(benchmark::State& state) {
    Rc4 rc4(key);
    std::vector<std::byte> buffer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        rc4.apply(buffer);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Rc4InPlace)->Apply(sizes);

void BM_Rc4Copy(benchmark::State& state) {
    Rc4 rc4(key);
    const std::vector<std::byte> in(static_cast<std::size_t>(state.range(0)), std::byte{1});
    std::vector<std::byte> out(in.size());
    for (auto _ : state) {
        rc4.apply(in, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Rc4Copy)->Apply(sizes);

void BM_OpenSslRc4(benchmark::State& state) {
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
    EVP_CIPHER* cipher = legacy != nullptr ? EVP_CIPHER_fetch(nullptr, "RC4", nullptr) : nullptr;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const auto* raw_key = reinterpret_cast<const unsigned char*>(key.data());
    if (cipher == nullptr || ctx == nullptr || EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, 1, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) != 1 ||
        EVP_CipherInit_ex2(ctx, nullptr, raw_key, nullptr, 1, nullptr) != 1) {
        state.SkipWithError("OpenSSL's legacy provider offers no RC4 here");
    } else {
        std::vector<unsigned char> buffer(static_cast<std::size_t>(state.range(0)));
        for (auto _ : state) {
            int n = 0;
            EVP_CipherUpdate(ctx, buffer.data(), &n, buffer.data(), static_cast<int>(buffer.size()));
            benchmark::DoNotOptimize(buffer.data());
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(state.iterations() * state.range(0));
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    if (base != nullptr) {
        OSSL_PROVIDER_unload(base);
    }
    if (legacy != nullptr) {
        OSSL_PROVIDER_unload(legacy);
    }
}
BENCHMARK(BM_OpenSslRc4)->Apply(sizes);

}  // namespace
