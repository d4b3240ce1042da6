// Extension protocol payloads from a peer (extended handshake, ut_metadata,
// ut_pex, unknown extensions): no crash, and what decodes writes back into a
// payload that decodes and writes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "swarmkeep/peer_protocol/peer_protocol.hpp"

namespace pp = swarmkeep_peer_protocol;

namespace {

std::optional<pp::ExtendedMessageIds> ours() { return pp::ExtendedMessageIds::ours(); }

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

void round_trip(const pp::ExtendedMessage& m) {
    (void)m.to_string();
    if (const auto* pex = m.get_if<pp::UtPex>()) {
        (void)pex->added_peers();
        (void)pex->dropped_peers();
    }
    std::vector<std::byte> out(70000);
    auto n = m.serialize(out, ours);
    if (!n) {
        return;
    }
    auto again = pp::ExtendedMessage::deserialize(pp::SplitBytes(std::span<const std::byte>(out.data(), *n)));
    check(again.has_value());
    std::vector<std::byte> out2(70000);
    auto n2 = again->serialize(out2, ours);
    check(n2.has_value() && *n2 == *n && std::memcmp(out.data(), out2.data(), *n) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::size_t split = size > 1 ? data[0] % size : 0;
    const std::vector<std::byte> all(reinterpret_cast<const std::byte*>(data) + 1,
                                     reinterpret_cast<const std::byte*>(data) + size);
    const std::size_t k = std::min(split, all.size());
    const std::vector<std::byte> first(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k));
    const std::vector<std::byte> second(all.begin() + static_cast<std::ptrdiff_t>(k), all.end());

    auto split_result = pp::ExtendedMessage::deserialize(pp::SplitBytes(first, second));
    auto whole = pp::ExtendedMessage::deserialize(pp::SplitBytes(all));
    check(whole.has_value() || !whole.error().is<pp::MessageDeserializeError::NeedContiguous>());
    if (split_result) {
        check(whole.has_value());
        round_trip(*split_result);
    }
    if (whole) {
        round_trip(*whole);
    }
    if (!all.empty()) {
        const auto body = std::span<const std::byte>(all).subspan(1);
        (void)pp::ExtendedHandshake::deserialize(body);
        (void)pp::UtPex::deserialize(body);
    }
    return 0;
}
