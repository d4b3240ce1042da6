#include "bittorrent/rc4.hpp"

#include <bit>
#include <cstring>
#include <utility>

namespace bittorrent::mse {

namespace {

// The cipher's state while one call runs: the permutation in a local array and
// the indices in registers. Writes through the callers' byte pointers may alias
// anything, so a loop over the members would reload them after every byte.
struct State {
    std::uint8_t s[256];
    unsigned i;
    unsigned j;

    // The next keystream byte.
    std::uint8_t next() noexcept {
        i = (i + 1) & 0xFF;
        const std::uint8_t a = s[i];
        j = (j + a) & 0xFF;
        const std::uint8_t b = s[j];
        s[i] = b;
        s[j] = a;
        return s[(a + b) & 0xFF];
    }

    // Eight keystream bytes, the first in the lowest byte: their order in memory
    // on a little-endian machine.
    std::uint64_t next8() noexcept {
        std::uint64_t k = 0;
        for (unsigned n = 0; n < 8; ++n) {
            k |= std::uint64_t{next()} << (8 * n);
        }
        return k;
    }
};

State load(const std::array<std::uint8_t, 256>& s, std::uint8_t i, std::uint8_t j) noexcept {
    State st{{}, i, j};
    std::memcpy(st.s, s.data(), sizeof st.s);
    return st;
}

void store(const State& st, std::array<std::uint8_t, 256>& s, std::uint8_t& i, std::uint8_t& j) noexcept {
    std::memcpy(s.data(), st.s, sizeof st.s);
    i = static_cast<std::uint8_t>(st.i);
    j = static_cast<std::uint8_t>(st.j);
}

// out = in ^ keystream, or the keystream alone without input.
template <bool WithInput>
void crypt(State& st, const std::byte* in, std::byte* out, std::size_t n) noexcept {
    std::size_t done = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Eight bytes of data per load and store instead of one.
        for (; done + 8 <= n; done += 8) {
            std::uint64_t word = st.next8();
            if constexpr (WithInput) {
                std::uint64_t data = 0;
                std::memcpy(&data, in + done, 8);
                word ^= data;
            }
            std::memcpy(out + done, &word, 8);
        }
    }
    for (; done < n; ++done) {
        const std::byte k{st.next()};
        if constexpr (WithInput) {
            out[done] = in[done] ^ k;
        } else {
            out[done] = k;
        }
    }
}

}  // namespace

Rc4::Rc4(std::span<const std::byte> key) noexcept {
    for (std::size_t i = 0; i < 256; ++i) {
        m_s[i] = static_cast<std::uint8_t>(i);
    }
    if (key.empty()) {
        return;
    }
    std::uint8_t j = 0;
    for (std::size_t i = 0; i < 256; ++i) {
        j = static_cast<std::uint8_t>(j + m_s[i] + static_cast<std::uint8_t>(key[i % key.size()]));
        std::swap(m_s[i], m_s[j]);
    }
}

void Rc4::apply(std::span<std::byte> bytes) noexcept { apply(bytes, bytes); }

void Rc4::apply(std::span<const std::byte> in, std::span<std::byte> out) noexcept {
    if (in.empty()) {
        return;
    }
    State st = load(m_s, m_i, m_j);
    crypt<true>(st, in.data(), out.data(), in.size());
    store(st, m_s, m_i, m_j);
}

void Rc4::keystream(std::span<std::byte> out) noexcept {
    if (out.empty()) {
        return;
    }
    State st = load(m_s, m_i, m_j);
    crypt<false>(st, nullptr, out.data(), out.size());
    store(st, m_s, m_i, m_j);
}

void Rc4::discard(std::size_t n) noexcept {
    State st = load(m_s, m_i, m_j);
    for (std::size_t k = 0; k < n; ++k) {
        (void)st.next();
    }
    store(st, m_s, m_i, m_j);
}

}  // namespace bittorrent::mse
