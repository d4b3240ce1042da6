// Local service discovery announces come from any host on the LAN: the reader never
// crashes, and whatever it accepts is within its bounds and reads back the same
// once written by our own writer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "swarmkeep/lsd/message.hpp"

using namespace swarmkeep::lsd;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto announce = parse_announce(std::span(reinterpret_cast<const std::byte*>(data), size));
    if (!announce) {
        return 0;
    }
    if (size > k_max_announce_bytes || announce->port == 0 || announce->info_hashes.empty() ||
        announce->info_hashes.size() > k_max_info_hashes) {
        std::abort();
    }
    const std::string again =
        format_announce("239.192.152.143:6771", announce->port, announce->info_hashes.front(), "x");
    const auto reread = parse_announce(std::as_bytes(std::span(again)));
    if (!reread || reread->port != announce->port || reread->info_hashes.front() != announce->info_hashes.front()) {
        std::abort();
    }
    return 0;
}
