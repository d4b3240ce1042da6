// The optional per-torrent answerer of peers' BitTorrent v2 hash requests
// (BEP 52). Its presence also tells the engine to announce v2 support in the
// handshake's reserved bits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace swarmkeep {

using Hash32 = std::array<std::byte, 32>;

// The fields of a hash request (the 48-byte header of messages 21, 22 and 23).
struct HashRequestFields {
    Hash32 pieces_root{};
    std::uint32_t base_layer = 0;
    std::uint32_t index = 0;
    std::uint32_t length = 0;
    std::uint32_t proof_layers = 0;
};

// Shared read-only between the connections of a torrent; hashes() must be safe
// to call from several threads.
class V2HashSource {
public:
    virtual ~V2HashSource() = default;

    [[nodiscard]] virtual std::string debug_text() const = 0;

    // The hashes to send for a request: the requested run of the base layer, then
    // the proof from the bottom up. Nothing when the request cannot be answered;
    // the engine then sends a hash reject.
    [[nodiscard]] virtual std::optional<std::vector<Hash32>> hashes(const HashRequestFields& request) const = 0;
};

}  // namespace swarmkeep
