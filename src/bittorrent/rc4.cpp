#include "bittorrent/rc4.hpp"

#include <utility>

namespace bittorrent::mse {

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

std::uint8_t Rc4::next() noexcept {
    m_i = static_cast<std::uint8_t>(m_i + 1);
    m_j = static_cast<std::uint8_t>(m_j + m_s[m_i]);
    std::swap(m_s[m_i], m_s[m_j]);
    return m_s[static_cast<std::uint8_t>(m_s[m_i] + m_s[m_j])];
}

void Rc4::apply(std::span<std::byte> bytes) noexcept {
    for (std::byte& b : bytes) {
        b ^= std::byte{next()};
    }
}

void Rc4::discard(std::size_t n) noexcept {
    for (std::size_t k = 0; k < n; ++k) {
        (void)next();
    }
}

}  // namespace bittorrent::mse
