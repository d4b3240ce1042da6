// The RC4 stream cipher, as message stream encryption uses it (one state per
// direction). Written here because OpenSSL 3 keeps RC4 only in its legacy provider.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace bittorrent::mse {

class Rc4 {
public:
    // The standard key schedule over a key of 1 to 256 bytes.
    explicit Rc4(std::span<const std::byte> key) noexcept;

    // XORs the keystream into the bytes (encrypts or decrypts in place).
    void apply(std::span<std::byte> bytes) noexcept;
    // Writes each byte of in, XORed with the keystream, to out, which is at least
    // as long. The two may be the same bytes but must not overlap otherwise. It
    // costs what the in-place form costs: a copy that is encrypted anyway comes free.
    void apply(std::span<const std::byte> in, std::span<std::byte> out) noexcept;
    // Writes the next out.size() keystream bytes themselves.
    void keystream(std::span<std::byte> out) noexcept;
    // Advances the keystream by n bytes without using them.
    void discard(std::size_t n) noexcept;

private:
    std::array<std::uint8_t, 256> m_s{};
    std::uint8_t m_i = 0;
    std::uint8_t m_j = 0;
};

}  // namespace bittorrent::mse
