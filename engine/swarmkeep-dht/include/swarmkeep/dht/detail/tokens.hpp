// Announce tokens (BEP 5): a token handed out with get_peers is the SHA-1 of a
// secret and the asker's IP address, cut to token_size bytes. The secret changes
// every rotation period and the previous one is still accepted, so a token stays
// valid for between one and two periods, and only from the address it was given to.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "swarmkeep/dht/node_id.hpp"

namespace swarmkeep_dht::detail {

inline constexpr std::size_t token_size = 8;
inline constexpr std::chrono::minutes token_rotation{5};

class TokenIssuer {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit TokenIssuer(TimePoint now);

    [[nodiscard]] std::string make(const IpAddr& ip, TimePoint now);
    [[nodiscard]] bool check(std::string_view token, const IpAddr& ip, TimePoint now);

private:
    using Secret = std::array<unsigned char, 20>;

    void rotate_until(TimePoint now);
    [[nodiscard]] static std::string token_for(const Secret& secret, const IpAddr& ip);
    static Secret fresh_secret();

    Secret m_current;
    Secret m_previous;
    TimePoint m_rotated;
};

}  // namespace swarmkeep_dht::detail
