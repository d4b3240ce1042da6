// uTP header decoder: any input either fails cleanly or decodes to a packet whose
// re-encoded header decodes to the same fields and selective ack.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "swarmkeep/utp/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace utp = swarmkeep_utp;
    const std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data), size);
    const auto p = utp::decode_packet(input);
    if (utp::looks_like_utp(input) != p.has_value()) {
        std::abort();
    }
    if (!p) {
        (void)utp::describe(p.error());
        return 0;
    }
    // A selective ack holds at least one byte and at most what its length byte says.
    if (p->payload.size() > size || p->sack.size() > 255 || (p->sack.empty() && input[1] == std::byte{1})) {
        std::abort();
    }
    std::array<std::byte, utp::header_len + 2 + 255> buf{};
    const std::size_t n = utp::encode_header(p->header, p->sack, buf);
    const auto again = utp::decode_packet(std::span(buf).first(n));
    if (!again || !(again->header == p->header) || again->sack.size() != p->sack.size() || !again->payload.empty()) {
        std::abort();
    }
    for (std::size_t i = 0; i < p->sack.size(); ++i) {
        if (again->sack[i] != p->sack[i]) {
            std::abort();
        }
    }
    return 0;
}
