// Reading integer fields of bencoded bodies into fixed-width fields: a value
// outside the field's range refuses the body rather than being cut down.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/core.h>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/bencode/errc.hpp"

namespace swarmkeep_peer_protocol::detail {

template <class T>
constexpr std::string_view int_kind() noexcept {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
        return "an unsigned 8-bit integer";
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return "an unsigned 32-bit integer";
    } else {
        return "a signed 32-bit integer";
    }
}

template <class T>
swarmkeep::base::Result<T> narrow(std::string_view key, std::int64_t value) {
    if (value < std::int64_t{std::numeric_limits<T>::min()} || value > std::int64_t{std::numeric_limits<T>::max()}) {
        return std::unexpected(swarmkeep_bencode::make_error(
            swarmkeep_bencode::Errc::wrong_type,
            fmt::format("\"{}\": integer {} out of range, expected {}", key, value, int_kind<T>())));
    }
    return static_cast<T>(value);
}

template <class T>
swarmkeep::base::Result<std::optional<T>> narrow(std::string_view key, std::optional<std::int64_t> value) {
    if (!value) {
        return std::optional<T>{};
    }
    auto v = narrow<T>(key, *value);
    if (!v) {
        return std::unexpected(std::move(v.error()));
    }
    return std::optional<T>{*v};
}

}  // namespace swarmkeep_peer_protocol::detail
