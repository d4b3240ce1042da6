// A pair of byte rates, the unit of every rate limit the engine applies.
#pragma once

#include <cstdint>

namespace swarmkeep::limits {

// The configured rates in bytes per second; 0 means no limit.
struct ByteRates {
    std::uint32_t download_bps = 0;
    std::uint32_t upload_bps = 0;

    friend bool operator==(const ByteRates&, const ByteRates&) = default;
};

}  // namespace swarmkeep::limits
