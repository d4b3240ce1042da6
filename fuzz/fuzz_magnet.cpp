// Magnet reader: never crashes, and what it accepts survives writing and reading.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "swarmkeep/bencode/magnet.hpp"

using namespace swarmkeep_bencode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto magnet = parse_magnet(text);
    if (!magnet) {
        return 0;
    }
    if (!magnet->info_hash_v1 && !magnet->info_hash_v2) {
        std::abort();
    }
    auto again = parse_magnet(to_magnet_link(*magnet));
    if (!again || again->info_hash_v1 != magnet->info_hash_v1 || again->info_hash_v2 != magnet->info_hash_v2 ||
        again->name != magnet->name || again->trackers != magnet->trackers || again->web_seeds != magnet->web_seeds ||
        again->peers != magnet->peers || again->select_only != magnet->select_only) {
        std::abort();
    }
    return 0;
}
