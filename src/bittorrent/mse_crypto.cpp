// The number work of message stream encryption: key pairs and the shared secret
// over the MSE prime (OpenSSL BIGNUM), the keyed hashes and the RC4 keys.
#include <openssl/bn.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "bittorrent/mse.hpp"
#include "swarmkeep/bencode/sha.hpp"

namespace bittorrent::mse {

using swarmkeep::base::Error;
using swarmkeep::base::fail;

namespace {

struct BnFree {
    void operator()(BIGNUM* n) const noexcept { BN_clear_free(n); }
};
struct CtxFree {
    void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;

Bn from_bytes(ByteView bytes) {
    return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

const BIGNUM* prime() {
    // Built once; BIGNUMs are safe to read from several threads.
    static const Bn p = [] {
        BIGNUM* n = nullptr;
        BN_hex2bn(&n, std::string(P_HEX).c_str());
        return Bn(n);
    }();
    return p.get();
}

Key96 to_key(const BIGNUM* n) {
    Key96 out{};
    if (BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size())) < 0) {
        // Longer than 96 bytes cannot happen below P; keep the low bytes as to_96_bytes does.
        std::vector<std::byte> all(static_cast<std::size_t>(BN_num_bytes(n)));
        BN_bn2bin(n, reinterpret_cast<unsigned char*>(all.data()));
        return to_96_bytes(all);
    }
    return out;
}

// base^exponent mod P.
Result<Key96> mod_exp(const BIGNUM* base, ByteView exponent) {
    Ctx ctx(BN_CTX_new());
    const Bn x = from_bytes(exponent);
    Bn r(BN_new());
    if (!ctx || !x || !r || BN_mod_exp(r.get(), base, x.get(), prime(), ctx.get()) != 1) {
        return fail("Diffie-Hellman computation failed");
    }
    return to_key(r.get());
}

}  // namespace

Key96 to_96_bytes(ByteView big_endian) noexcept {
    Key96 out{};
    if (big_endian.size() >= out.size()) {
        std::memcpy(out.data(), big_endian.data() + (big_endian.size() - out.size()), out.size());
    } else if (!big_endian.empty()) {
        std::memcpy(out.data() + (out.size() - big_endian.size()), big_endian.data(), big_endian.size());
    }
    return out;
}

Result<KeyPair> keypair_from_private(std::span<const std::byte, 20> private_key) {
    KeyPair pair;
    std::memcpy(pair.private_key.data(), private_key.data(), private_key.size());
    const Bn g(BN_new());
    if (!g || BN_set_word(g.get(), 2) != 1) {
        return fail("Diffie-Hellman computation failed");
    }
    auto y = mod_exp(g.get(), pair.private_key);
    if (!y) {
        return std::unexpected(std::move(y.error()));
    }
    pair.public_key = *y;
    return pair;
}

Result<KeyPair> generate_keypair() {
    std::array<std::byte, 20> x{};
    if (RAND_bytes(reinterpret_cast<unsigned char*>(x.data()), static_cast<int>(x.size())) != 1) {
        return fail("the secure random generator failed");
    }
    return keypair_from_private(x);
}

Result<Key96> shared_secret(const Key96& peer_public, const KeyPair& own) {
    const Bn y = from_bytes(peer_public);
    Bn p_minus_1(BN_dup(prime()));
    if (!y || !p_minus_1 || BN_sub_word(p_minus_1.get(), 1) != 1) {
        return fail("Diffie-Hellman computation failed");
    }
    // 0, 1 and P - 1 give a secret of 0 or +-1; P and above are not residues at all.
    if (BN_cmp(y.get(), BN_value_one()) <= 0 || BN_cmp(y.get(), p_minus_1.get()) >= 0) {
        return fail("peer DH public key out of range");
    }
    return mod_exp(y.get(), own.private_key);
}

swarmkeep_bencode::Id20 sha1_of(std::initializer_list<ByteView> parts) {
    swarmkeep_bencode::Sha1 hasher;
    for (const ByteView part : parts) {
        hasher.update(part);
    }
    return hasher.finish();
}

Rc4 rc4_for(std::string_view name, const Key96& secret, ByteView skey) {
    const auto key = sha1_of({swarmkeep_bencode::as_bytes(name), secret, skey});
    Rc4 rc4(key.bytes());
    rc4.discard(1024);
    return rc4;
}

bool is_public_address(const swarmkeep_dualstack_sockets::IpAddr& ip) noexcept {
    if (ip.is_v4()) {
        const auto o = ip.v4_octets();
        const auto in = [&](unsigned bits, std::array<std::uint8_t, 4> net) {
            const std::uint32_t addr =
                (std::uint32_t{o[0]} << 24) | (std::uint32_t{o[1]} << 16) | (std::uint32_t{o[2]} << 8) | o[3];
            const std::uint32_t base =
                (std::uint32_t{net[0]} << 24) | (std::uint32_t{net[1]} << 16) | (std::uint32_t{net[2]} << 8) | net[3];
            const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
            return (addr & mask) == (base & mask);
        };
        if (in(8, {10, 0, 0, 0}) || in(8, {127, 0, 0, 0}) || in(12, {172, 16, 0, 0}) || in(16, {192, 168, 0, 0}) ||
            in(16, {169, 254, 0, 0}) || in(24, {192, 0, 2, 0}) || in(24, {198, 51, 100, 0}) ||
            in(24, {203, 0, 113, 0}) || in(10, {100, 64, 0, 0}) || in(8, {0, 0, 0, 0}) ||
            in(32, {255, 255, 255, 255})) {
            return false;
        }
        return true;
    }
    const auto& b = ip.bytes();
    bool all_zero = true;
    for (std::size_t i = 0; i < 15; ++i) {
        all_zero = all_zero && b[i] == 0;
    }
    if (all_zero && (b[15] == 0 || b[15] == 1)) {
        return false;  // :: and ::1
    }
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) {
        return false;  // fe80::/10
    }
    if ((b[0] & 0xFE) == 0xFC) {
        return false;  // fc00::/7
    }
    return true;
}

}  // namespace bittorrent::mse
