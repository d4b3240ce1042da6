// Peer wire frames from a peer: decoding must never crash, an incomplete or
// split frame must decode once made whole and contiguous, and what decodes must
// encode and decode to the same bytes again.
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

void round_trip(const pp::Message& m) {
    (void)m.to_string();
    std::vector<std::byte> out(70000);
    auto n = m.serialize(out, ours);
    if (!n) {
        return;  // e.g. an extended handshake without both ids cannot be written back
    }
    auto again = pp::Message::deserialize(std::span<const std::byte>(out.data(), *n));
    check(again.has_value());
    check(again->len == *n);
    std::vector<std::byte> out2(70000);
    auto n2 = again->value.serialize(out2, ours);
    check(n2.has_value() && *n2 == *n && std::memcmp(out.data(), out2.data(), *n) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    // The first byte chooses where the ring buffer wraps.
    const std::size_t split = size > 1 ? data[0] % size : 0;
    const std::vector<std::byte> all(reinterpret_cast<const std::byte*>(data) + 1,
                                     reinterpret_cast<const std::byte*>(data) + size);
    const std::size_t k = std::min(split, all.size());
    // Separate allocations so that a read past either part is caught.
    const std::vector<std::byte> first(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k));
    const std::vector<std::byte> second(all.begin() + static_cast<std::ptrdiff_t>(k), all.end());

    (void)pp::Handshake::deserialize(all);

    auto split_result = pp::Message::deserialize(first, second, 32768);
    auto whole = pp::Message::deserialize(all, {}, 32768);
    // With everything in one part the reader never asks for contiguous input.
    check(whole.has_value() || !whole.error().is<pp::MessageDeserializeError::NeedContiguous>());
    if (split_result) {
        check(split_result->len <= all.size());
        check(whole.has_value() && whole->len == split_result->len);
        round_trip(split_result->value);
    } else if (const auto* e = split_result.error().get_if<pp::MessageDeserializeError::NotEnoughData>()) {
        check(e->needed > 0);
        check(!whole.has_value() && whole.error().is<pp::MessageDeserializeError::NotEnoughData>());
    } else {
        (void)split_result.error().to_string();
    }
    if (whole) {
        round_trip(whole->value);
    }
    return 0;
}
