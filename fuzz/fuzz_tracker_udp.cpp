// UDP tracker datagrams: the first byte picks IPv4 or IPv6 peer entries, the rest is
// the datagram. Reading never crashes, a datagram of eight bytes or more always
// yields its transaction id, and every response has a debug text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "swarmkeep/tracker/udp_wire.hpp"

using namespace swarmkeep_tracker_comms::tracker_comms_udp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool ipv6 = (data[0] & 1) != 0;
    const ByteView datagram(reinterpret_cast<const std::byte*>(data + 1), size - 1);
    auto parsed = parse_response(datagram, ipv6);
    if (parsed.has_value() != (datagram.size() >= 8)) {
        std::abort();
    }
    if (parsed) {
        (void)debug_string(parsed->second);
    }
    return 0;
}
